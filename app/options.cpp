#include "app/options.h"

#include "zumin/file/filesystem.h"

namespace {

AppOptions* currentOptions = nullptr;

} // namespace

// The client's options object, built before main and gone after it.
static VandrelOptions vandrelOptions;

AppOptions::AppOptions() { currentOptions = this; }

AppOptions::~AppOptions() {
    if (currentOptions == this) currentOptions = nullptr;
}

AppOptions* AppOptions::current() { return currentOptions; }

void AppOptions::enterFolder(const char* path, bool create) {
    zu_str folder(path ? path : "");
    if (!zu_chdir(folder) && create && zu_mkdir(folder)) zu_chdir(folder);
    takeCurrentFolder();
}

void AppOptions::takeCurrentFolder() {
    zu_getcwd(&dataFolder_);
    dataFolder_.strip_trailing(zu_path_separator, false);
}

// Least form: the path is fixed; the tree is read once the XML reader
// exists, so every key takes its default meanwhile.
void AppOptions::load() {
    if (optionsPath_.is_empty())
        optionsPath_.format("%s%c%s", dataFolder_.c_str(), zu_path_separator, "pref.xml");
}

void VandrelOptions::load() { AppOptions::load(); }
