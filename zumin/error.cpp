/*
 * Turns formatted text into thrown errors, warnings and printed messages, and supplies the console
 * stream that warnings and messages go to by default. zu_error_at and zu_warning_at store the
 * source location for the calling thread and return a reporter, which formats the text and passes
 * it to the handler in force. Messages carry no location and reach zu_printf through a handler of
 * their own.
 */
#include "zumin/error.h"

#include <unistd.h>

#include <cstdio>

#include "zumin/file/file.h"
#include "zumin/printf.h"

namespace {

// The console: reads standard input, writes standard output, and has no
// position, so printing onto it reports 0 bytes.
class zu_debug_file_class : public zu_file {
public:
    int read(void* buf, unsigned n) override {
        ssize_t r = ::read(0, buf, n);
        return r < 0 ? -1 : static_cast<int>(r);
    }
    int write(const void* buf, unsigned n) override {
        const char* p = static_cast<const char*>(buf);
        unsigned left = n;
        // A short write is continued from where it stopped. The answer is -1 only when the first
        // write fails: if 60 of 100 bytes go out before a failure, it is 60.
        while (left > 0) {
            ssize_t w = ::write(1, p, left);
            if (w <= 0) return w < 0 && left == n ? -1 : static_cast<int>(n - left);
            p += w;
            left -= static_cast<unsigned>(w);
        }
        return static_cast<int>(n);
    }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }
};

zu_debug_file_class& console() {
    // Built on the first call, so an initializer in another file that asks for the console gets a
    // finished object.
    static zu_debug_file_class stream;
    return stream;
}

zu_message_handler message_handler = zu_print_message;
zu_warning_handler warning_handler = zu_print_warning;
zu_error_handler error_handler = zu_throw_error;

// The location of the calling thread's last raise. The pointer is the
// caller's constant text; it is not copied.
thread_local const char* location_file = nullptr;
thread_local int location_line = 0;

constexpr int kMessageArea = 500;

} // namespace

zu_file* zu_print_target = zu_console_stream();

zu_file* zu_console_stream() { return &console(); }

void zu_set_error_location(const char* file, int line) {
    location_file = file;
    location_line = line;
}

void zu_get_error_location(const char** file, int* line) {
    if (file) *file = location_file;
    if (line) *line = location_line;
}

[[noreturn]] static void raise_text(const char* text) {
    error_handler(text);
    // A replaced handler that returns does not make the raise return.
    throw zu_err(text);
}

zu_error_reporter zu_error_at(const char* file, int line) {
    // A null file leaves the thread's earlier location in place.
    if (file) zu_set_error_location(file, line);
    return {};
}

void zu_error_reporter::operator()(const char* format, ...) const {
    char text[kMessageArea];
    va_list args;
    va_start(args, format);
    zu_vsnprintf(text, sizeof text, format, args);
    // raise_text leaves by an exception, so the argument list must be ended before it is called.
    va_end(args);
    raise_text(text);
}

void zu_report_error(const char* format, ...) {
    char text[kMessageArea];
    va_list args;
    va_start(args, format);
    zu_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    raise_text(text);
}

static int warn_text(const char* format, va_list args) {
    char text[kMessageArea];
    zu_vsnprintf(text, sizeof text, format, args);
    return warning_handler(text);
}

zu_warning_reporter zu_warning_at(const char* file, int line) {
    if (file) zu_set_error_location(file, line);
    return {};
}

int zu_warning_reporter::operator()(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    int r = warn_text(format, args);
    va_end(args);
    return r;
}

int zu_report_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = warn_text(format, args);
    va_end(args);
    return r;
}

void zu_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text;
    // The text is built in a zu_str here, so kMessageArea does not bound it.
    text.vformat(format, args);
    va_end(args);
    message_handler(text);
}

void zu_set_message_handler(zu_message_handler fn) { message_handler = fn; }
void zu_set_warning_handler(zu_warning_handler fn) { warning_handler = fn; }
void zu_set_error_handler(zu_error_handler fn) { error_handler = fn; }
zu_warning_handler zu_get_warning_handler() { return warning_handler; }

// The finished text goes in as an argument, so a percent sign in it is not read as a format.
void zu_print_message(const zu_str& message) { zu_printf("%s", message.c_str()); }

int zu_print_warning(const char* text) {
    const char* file = nullptr;
    int line = 0;
    // zu_report_warning sets no location, so its text appears under whatever this thread stored
    // last, or without a location when there is none.
    zu_get_error_location(&file, &line);
    if (!zu_print_target) return 0;
    if (file)
        zu_fprintf(zu_print_target, "Warning (%s:%d) : %s\n", file, line, text);
    else
        zu_fprintf(zu_print_target, "Warning %s\n", text);
    return 0;
}

void zu_throw_error(const char* text) { throw zu_err(text ? text : ""); }

int zu_printf(const char* format, ...) {
    // The target may still be null while globals are being initialized, or be set to null later;
    // the text is then dropped and 0 returned.
    if (!zu_print_target) return 0;
    va_list args;
    va_start(args, format);
    int n = zu_vfprintf(zu_print_target, format, args);
    va_end(args);
    return n;
}
