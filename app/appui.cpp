#include "app/appui.h"

namespace {

AppUI* currentUI = nullptr;

} // namespace

AppUI::AppUI() {
    if (!currentUI) currentUI = this;
}

AppUI::~AppUI() {
    if (currentUI == this) currentUI = nullptr;
}

AppUI* AppUI::current() { return currentUI; }

void AppUI::setCurrent(AppUI* ui) { currentUI = ui; }

// Least form: no log file is ever set yet, so every logged line is dropped.
void AppUI::log(const char*, ...) {}
