// The base library's printf engine. It prints onto any zu_file, and through
// a RAM file into caller buffers and strings. Standard directives behave as
// C's printf (flags, width, precision, the length modifiers h, hh, l, ll, z);
// the system adds %S (a zu_str*), %I (a zu_printable*) and %X (a 64-bit
// value in lower-case hex). %s of a null text prints nothing. Outside text
// is only ever an argument of "%s", never a format.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "zumin/error.h"

class zu_file;

// An object that can print itself onto a stream (%I).
class zu_printable {
public:
    virtual void print(zu_file* f) = 0;
    virtual ~zu_printable() = default;
};

int zu_vfprintf(zu_file* f, const char* format, va_list args) ZU_PRINTF(2, 0);
int zu_fprintf(zu_file* f, const char* format, ...) ZU_PRINTF(2, 3);
// No bound: buf must be large enough. Never used with outside text.
char* zu_sprintf(char* buf, const char* format, ...) ZU_PRINTF(2, 3);
char* zu_snprintf(char* buf, int size, const char* format, ...) ZU_PRINTF(3, 4);
char* zu_vsnprintf(char* buf, int size, const char* format, va_list args) ZU_PRINTF(3, 0);
void zu_print_number(zu_file* f, unsigned v, unsigned base, bool is_signed);
void zu_print_number64(zu_file* f, uint64_t v, unsigned base, bool is_signed);
