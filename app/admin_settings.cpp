#include "app/admin_settings.h"

AdminSettings& AdminSettings::instance() {
    static AdminSettings settings;
    return settings;
}

// Least form: the three keys live in the options tree, which comes with the
// XML reader; until then the built-in values hold.
void AdminSettings::load() {}

void AdminSettings::save() {}
