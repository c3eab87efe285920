#include "base/printabletext.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 character at p (2 to 4), or 0 when
// p does not start one. Overlong forms and surrogates are not well-formed.
int utf8Length(const uint8_t* p) {
    const uint8_t b = p[0];
    auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return cont(p[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
        const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// C1 (U+0080-U+009F) and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069), which reorder what follows on
// the line, given the well-formed character of n bytes at p.
bool isHiddenControl(const uint8_t* p, int n) {
    if (n == 2) return p[0] == 0xC2 && p[1] <= 0x9F;
    if (n != 3 || p[0] != 0xE2) return false;
    if (p[1] == 0x80) return p[2] >= 0xAA && p[2] <= 0xAE;
    if (p[1] == 0x81) return p[2] >= 0xA6 && p[2] <= 0xA9;
    return false;
}

} // namespace

const char* printableText(const char* text, zu_str* out) {
    zu_str kept;
    if (text) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
        while (*p) {
            if (*p < 0x80) {
                if (*p >= 0x20 && *p != 0x7F) kept.append_char(static_cast<char>(*p));
                ++p;
                continue;
            }
            // A terminator ends every sequence early, so the reads stay in
            // the text.
            if (int n = utf8Length(p)) {
                if (!isHiddenControl(p, n)) kept.append_n(reinterpret_cast<const char*>(p), n);
                p += n;
                continue;
            }
            if (*p >= 0xA0) kept.append_char(static_cast<char>(*p));
            ++p;
        }
    }
    *out = kept;
    return out->c_str();
}

size_t utf8Cut(const char* text, size_t length, size_t limit) {
    if (!text || length <= limit) return length;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // A character is at most 4 bytes: its lead lies at most 3 before the cut.
    for (size_t back = 1; back <= 3 && back <= limit; ++back) {
        const uint8_t b = p[limit - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation: look further back
        if (b < 0xC0) break;
        // A lead: back off only when its whole character is well-formed and
        // reaches past the cut.
        const int n = utf8Length(p + limit - back);
        return n > 0 && size_t(n) > back ? limit - back : limit;
    }
    return limit;
}

zu_str printableText(const char* text) {
    zu_str out;
    printableText(text, &out);
    return out;
}
