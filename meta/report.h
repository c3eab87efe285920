// Where the metadata readers and writers report: the error and verbose
// outputs of the current AppUI; nothing while there is none (before the
// console exists, and in tools that build no UI). Any thread.
#pragma once

#include "app/appui.h"

#define META_PRINT_ERROR(...)                                  \
    do {                                                       \
        if (AppUI* meta_ui_ = AppUI::current()) meta_ui_->printError(__VA_ARGS__); \
    } while (0)

#define META_PRINT_VERBOSE(...)                                \
    do {                                                       \
        if (AppUI* meta_ui_ = AppUI::current()) meta_ui_->printVerbose(__VA_ARGS__); \
    } while (0)

#define META_PRINT(...)                                        \
    do {                                                       \
        if (AppUI* meta_ui_ = AppUI::current()) meta_ui_->print(__VA_ARGS__); \
    } while (0)
