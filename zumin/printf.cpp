#include "zumin/printf.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

constexpr int kMaxDirective = 31;

// One parsed directive: the C-format pieces that apply to it.
struct Directive {
    char flags[8] = {};
    int flag_count = 0;
    bool has_width = false;
    bool width_arg = false;      // '*': the width is the next int argument
    int width = 0;
    bool has_precision = false;
    bool precision_arg = false;  // '.*': the precision is the next int argument
    int precision = 0;
    char length[3] = {};  // "", "h", "hh", "l", "ll", "z", "j", "t", "L"
    char conversion = 0;
    bool too_long = false;  // longer than kMaxDirective characters

    // "%<flags><width>.<precision><tail>"
    std::string c_format(const char* tail) const {
        std::string s = "%";
        s.append(flags, static_cast<size_t>(flag_count));
        if (has_width) s += std::to_string(width);
        if (has_precision) s += "." + std::to_string(precision);
        s += tail;
        return s;
    }
};

void put(zu_file* f, const char* p, size_t n) {
    while (n > 0) {
        unsigned piece = n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n);
        int w = f->write(p, piece);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Formats one value with the C library and writes it; the result may be
// longer than any fixed area, so it is sized first.
template <typename T>
void put_c(zu_file* f, const std::string& format, T value) {
    char area[112];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(area, sizeof area, format.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof area) {
        put(f, area, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), format.c_str(), value);
#pragma GCC diagnostic pop
    put(f, big.data(), static_cast<size_t>(n));
    // The text may be a secret on its way into a wiping string.
    volatile char* p = &big[0];
    for (size_t i = 0; i < big.size(); ++i) p[i] = 0;
}

long long signed_arg(const Directive& d, va_list& args) {
    const char* l = d.length;
    if (!strcmp(l, "hh")) return static_cast<signed char>(va_arg(args, int));
    if (!strcmp(l, "h")) return static_cast<short>(va_arg(args, int));
    if (!strcmp(l, "l")) return va_arg(args, long);
    if (!strcmp(l, "ll") || !strcmp(l, "L")) return va_arg(args, long long);
    if (!strcmp(l, "z")) return static_cast<long long>(va_arg(args, ptrdiff_t));
    if (!strcmp(l, "j")) return static_cast<long long>(va_arg(args, intmax_t));
    if (!strcmp(l, "t")) return static_cast<long long>(va_arg(args, ptrdiff_t));
    return va_arg(args, int);
}

unsigned long long unsigned_arg(const Directive& d, va_list& args) {
    const char* l = d.length;
    if (!strcmp(l, "hh")) return static_cast<unsigned char>(va_arg(args, unsigned));
    if (!strcmp(l, "h")) return static_cast<unsigned short>(va_arg(args, unsigned));
    if (!strcmp(l, "l")) return va_arg(args, unsigned long);
    if (!strcmp(l, "ll") || !strcmp(l, "L")) return va_arg(args, unsigned long long);
    if (!strcmp(l, "z")) return va_arg(args, size_t);
    if (!strcmp(l, "j")) return static_cast<unsigned long long>(va_arg(args, uintmax_t));
    if (!strcmp(l, "t")) return static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
    return va_arg(args, unsigned);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Parses the directive after '%' without taking any argument. Returns the
// characters it took, or 0 when the text ends before its final character.
int parse(const char* p, Directive& d) {
    const char* start = p;
    while (*p && strchr("-+ #0'", *p)) {
        if (d.flag_count < 7 && *p != '\'') d.flags[d.flag_count++] = *p;
        ++p;
    }
    if (*p == '*') {
        d.has_width = true;
        d.width_arg = true;
        ++p;
    } else {
        while (*p >= '0' && *p <= '9') {
            d.has_width = true;
            if (d.width < 100000000) d.width = d.width * 10 + (*p - '0');
            ++p;
        }
    }
    if (*p == '.') {
        ++p;
        d.has_precision = true;
        if (*p == '*') {
            d.precision_arg = true;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (d.precision < 100000000) d.precision = d.precision * 10 + (*p - '0');
                ++p;
            }
        }
    }
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
        d.length[0] = p[0];
        d.length[1] = p[1];
        p += 2;
    } else if (*p && strchr("hlzjtLq", *p)) {
        d.length[0] = *p == 'q' ? 'l' : *p;
        if (*p == 'q') d.length[1] = 'l';
        ++p;
    }
    // Anything else up to the final letter or '%' is skipped.
    while (*p && !is_letter(*p) && *p != '%') ++p;
    if (!*p) return 0;
    d.conversion = *p;
    d.too_long = p - start + 1 > kMaxDirective;
    return static_cast<int>(p - start) + 1;
}

// Takes the '*' width and precision, in that order.
void take_star_arguments(Directive& d, va_list& args) {
    if (d.width_arg) {
        d.width = va_arg(args, int);
        if (d.width < 0) {  // a negative width is a '-' flag, as in C
            if (d.flag_count < 7) d.flags[d.flag_count++] = '-';
            d.width = -d.width;
        }
    }
    if (d.precision_arg) {
        d.precision = va_arg(args, int);
        if (d.precision < 0) d.has_precision = false;
    }
}

// Takes the value a directive's conversion stands for, unprinted.
void skip_value(const Directive& d, va_list& args) {
    switch (d.conversion) {
    case 'c':
        (void)va_arg(args, int);
        break;
    case 'd':
    case 'i':
        (void)signed_arg(d, args);
        break;
    case 'u':
    case 'o':
    case 'x':
        (void)unsigned_arg(d, args);
        break;
    case 'X':
        (void)va_arg(args, unsigned long long);
        break;
    case 'p':
    case 's':
    case 'S':
    case 'I':
    case 'n':
        (void)va_arg(args, void*);
        break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (d.length[0] == 'L')
            (void)va_arg(args, long double);
        else
            (void)va_arg(args, double);
        break;
    default:
        break;
    }
}

void put_text(zu_file* f, const Directive& d, const char* text) {
    if (!d.has_width && !d.has_precision)
        put(f, text, strlen(text));
    else
        put_c(f, d.c_format("s"), text);
}

} // namespace

void zu_print_number64(zu_file* f, uint64_t v, unsigned base, bool is_signed) {
    static const char digits[] = "0123456789abcdef";
    if (base < 2 || base > 16) base = 10;
    char area[72];
    char* p = area + sizeof area;
    bool negative = is_signed && static_cast<int64_t>(v) < 0;
    uint64_t magnitude = negative ? 0 - v : v;
    do {
        *--p = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    if (negative) *--p = '-';
    put(f, p, static_cast<size_t>(area + sizeof area - p));
}

void zu_print_number(zu_file* f, unsigned v, unsigned base, bool is_signed) {
    uint64_t wide = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int>(v))) : v;
    zu_print_number64(f, wide, base, is_signed);
}

int zu_vfprintf(zu_file* f, const char* format, va_list args) {
    if (!f || !format) return 0;
    unsigned before = f->tell();
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    while (*p) {
        const char* run = p;
        while (*p && *p != '%') ++p;
        if (p > run) put(f, run, static_cast<size_t>(p - run));
        if (!*p) break;
        ++p;  // past '%'
        Directive d;
        int used = parse(p, d);
        if (used == 0) {
            // A '%' whose directive has no final character prints the rest
            // as text (nothing for a '%' at the very end), taking nothing.
            if (*p) put(f, p - 1, 1);
            continue;
        }
        take_star_arguments(d, ap);
        if (d.too_long) {
            // Past its limit a directive is printed as it stands; its
            // arguments are still taken, so that later ones stay in place.
            skip_value(d, ap);
            put(f, p - 1, static_cast<size_t>(used) + 1);
            p += used;
            continue;
        }
        p += used;
        switch (d.conversion) {
        case '%':
            put(f, "%", 1);
            break;
        case 'c':
            put_c(f, d.c_format("c"), va_arg(ap, int));
            break;
        case 'd':
        case 'i':
            put_c(f, d.c_format("lld"), signed_arg(d, ap));
            break;
        case 'u':
            put_c(f, d.c_format("llu"), unsigned_arg(d, ap));
            break;
        case 'o':
            put_c(f, d.c_format("llo"), unsigned_arg(d, ap));
            break;
        case 'x':
            put_c(f, d.c_format("llx"), unsigned_arg(d, ap));
            break;
        case 'X':  // the system's own: always a 64-bit value, lower-case digits
            put_c(f, d.c_format("llx"), va_arg(ap, unsigned long long));
            break;
        case 'p': {
            auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            put_c(f, d.c_format("llx"), static_cast<unsigned long long>(v));
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s) put_text(f, d, s);
            break;
        }
        case 'S': {
            const zu_str* s = va_arg(ap, const zu_str*);
            if (s) put_text(f, d, s->c_str());
            break;
        }
        case 'I': {
            zu_printable* o = va_arg(ap, zu_printable*);
            if (o)
                o->print(f);
            else
                put(f, "NULL", 4);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const char tail[3] = {d.length[0] == 'L' ? 'L' : d.conversion,
                                  d.length[0] == 'L' ? d.conversion : '\0', '\0'};
            if (d.length[0] == 'L')
                put_c(f, d.c_format(tail), va_arg(ap, long double));
            else
                put_c(f, d.c_format(tail), va_arg(ap, double));
            break;
        }
        case 'n':
            // Writing through an argument is never done; the pointer is
            // taken so that later arguments stay in place.
            (void)va_arg(ap, void*);
            break;
        default:
            break;  // unknown letters print nothing and take nothing
        }
    }
    va_end(ap);
    return static_cast<int>(f->tell() - before);
}

int zu_fprintf(zu_file* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = zu_vfprintf(f, format, args);
    va_end(args);
    return n;
}

char* zu_vsnprintf(char* buf, int size, const char* format, va_list args) {
    if (!buf || size < 1) return buf;
    zu_ram_file_class area(buf, static_cast<unsigned>(size - 1), 0);
    area.seek(0);
    zu_vfprintf(&area, format, args);
    buf[area.tell()] = 0;
    return buf;
}

char* zu_snprintf(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_vsnprintf(buf, size, format, args);
    va_end(args);
    return buf;
}

char* zu_sprintf(char* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_ram_file_class area(buf, 0x7FFFFFFF, 0);
    zu_vfprintf(&area, format, args);
    buf[area.tell()] = 0;
    va_end(args);
    return buf;
}
