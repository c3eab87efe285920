// Console output of the whole client goes through the current AppUI. Any
// thread may write through it; it takes no lock.
#pragma once

#include "zumin/error.h"

class AppUI {
public:
    // The first AppUI built becomes the current one.
    AppUI();
    virtual ~AppUI();
    AppUI(const AppUI&) = delete;
    AppUI& operator=(const AppUI&) = delete;

    // A line for the log file; dropped while no log file is set.
    virtual void log(const char* format, ...) ZU_PRINTF(2, 3);

    static AppUI* current();
    static void setCurrent(AppUI* ui);
};
