// Errors of the base library and the one place its messages are printed.
//
// Every failure is raised as zu_error_at(source, line)(format, ...): the
// (source, line) pair is kept per thread and the formatted text (at most 499
// characters) goes to the error handler, which by default throws a zu_err by
// value. Readers of files and packets catch zu_err& and return false.
// The handlers and the print target are set once before main and not
// changed afterwards, so they need no lock.
#pragma once

#include "zumin/string/zustring.h"

class zu_file;

#define ZU_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// The exception of the base library; thrown by value, caught by reference.
class zu_err {
public:
    explicit zu_err(const char* text) : message(text) {}
    zu_str message;
};

using zu_message_handler = void (*)(const zu_str& message);
using zu_warning_handler = int (*)(const char* text);
using zu_error_handler = void (*)(const char* text);

// The object zu_error_at gives back: call it with the message's format.
// It never returns: when a replaced handler returns, a zu_err is thrown
// anyway, so no caller ever runs on after a raise.
struct zu_error_reporter {
    [[noreturn]] void operator()(const char* format, ...) const ZU_PRINTF(2, 3);
};
struct zu_warning_reporter {
    int operator()(const char* format, ...) const ZU_PRINTF(2, 3);
};

zu_error_reporter zu_error_at(const char* file, int line);
[[noreturn]] void zu_report_error(const char* format, ...) ZU_PRINTF(1, 2);
zu_warning_reporter zu_warning_at(const char* file, int line);
int zu_report_warning(const char* format, ...) ZU_PRINTF(1, 2);
void zu_message(const char* format, ...) ZU_PRINTF(1, 2);

void zu_set_message_handler(zu_message_handler fn);
void zu_set_warning_handler(zu_warning_handler fn);
void zu_set_error_handler(zu_error_handler fn);
zu_warning_handler zu_get_warning_handler();

// The calling thread's location of its last raise; null and 0 before any.
void zu_set_error_location(const char* file, int line);
void zu_get_error_location(const char** file, int* line);

// The default handlers.
void zu_print_message(const zu_str& message);
int zu_print_warning(const char* text);
void zu_throw_error(const char* text);

// Where base-library messages go: by default the console stream.
extern zu_file* zu_print_target;
zu_file* zu_console_stream();

// The base-library printf onto the print target. Returns the number of bytes
// written as the target's position difference (0 for the console stream).
int zu_printf(const char* format, ...) ZU_PRINTF(1, 2);
