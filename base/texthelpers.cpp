/*
 * Turns bytes, numbers and URL text into their written forms and back. hexDigit() and hexValue()
 * serve the hex conversions, and hexValue() also urlUnescape(). The two parsers read a double with
 * strtod() and pass it through clampToInt64(), so that no oversized number reaches an integer
 * cast. urlEscape() and urlUnescape() build their result in a local string and assign it last,
 * which lets in and out be the same string.
 */
#include "base/texthelpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Case-insensitive search of one ASCII letter.
bool hasLetter(const char* text, char lower) {
    for (const char* p = text; *p; ++p)
        if (*p == lower || *p == lower - 'a' + 'A') return true;
    return false;
}

// A double cut to the range of an int64_t (NaN gives 0): strtod reads
// "inf" and "nan" too.
int64_t clampToInt64(double v) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // The constant has no exact double and rounds up to 2^63, so >= also catches the first value
    // that an int64_t cannot hold.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

} // namespace

int hexDigit(unsigned n) {
    if (n > 15) return -1;
    return n < 10 ? '0' + static_cast<int>(n) : 'A' + static_cast<int>(n) - 10;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hexToBytes(const char* text, uint8_t* out) {
    if (!text) return 0;
    // p[0] is tested first, so p[1] is never read beyond the terminator. "1F" gives 1 * 16 + 15 =
    // 31.
    for (const char* p = text; p[0] && p[1]; p += 2)
        *out++ = static_cast<uint8_t>(hexValue(p[0]) * 16 + hexValue(p[1]));
    return 0;
}

char* bytesToHex(const void* bytes, unsigned n, zu_str* out) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    std::string text(2 * static_cast<size_t>(n), '0');
    // Byte i fills the places 2i and 2i + 1: 0x3C gives '3' and 'C'.
    for (unsigned i = 0; i < n; ++i) {
        text[2 * i] = static_cast<char>(hexDigit(b[i] >> 4));
        text[2 * i + 1] = static_cast<char>(hexDigit(b[i] & 15));
    }
    out->assign_cstr(text.c_str());
    return out->buffer();
}

void urlUnescapeInPlace(char* text) {
    if (!text) return;
    // Plus signs go first: a '+' that comes out of "%2B" is decoded later and stays a plus.
    for (char* p = text; *p; ++p)
        if (*p == '+') *p = ' ';
    char* p = text;
    while ((p = strchr(p, '%')) != nullptr) {
        if (p[1] == 0 || p[2] == 0) return;
        char pair[3] = {p[1], p[2], 0};
        *p = static_cast<char>(strtol(pair, nullptr, 16) & 0xFF);
        // The decoded 0 has already ended the text, so the rest need not move up.
        if (*p == 0) return;
        // The tail moves up two places together with its terminator (the + 1); the regions
        // overlap, hence memmove.
        memmove(p + 1, p + 3, strlen(p + 3) + 1);
        ++p;  // past the decoded byte: a decoded '%' is never decoded again
    }
}

void urlEscape(const zu_str& in, zu_str* out) {
    static const char lower[] = "0123456789abcdef";
    std::string text;
    for (const char* p = in.c_str(); *p; ++p) {
        // Unsigned, because c >> 4 indexes the digit table and a negative char would give a
        // negative index.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ') {
            text += '+';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDecimal(static_cast<char>(c)) ||
                   c == '-' || c == '.' || c == '_') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += lower[c >> 4];
            text += lower[c & 15];
        }
    }
    out->assign_cstr(text.c_str());
}

void urlUnescape(const zu_str& in, zu_str* out) {
    std::string text;
    for (const char* p = in.c_str(); *p; ++p) {
        if (*p == '+') {
            text += ' ';
        } else if (*p == '%') {
            // An incomplete escape is dropped here, while urlUnescapeInPlace() leaves it in the
            // text: "ab%4" gives "ab".
            if (p[1] == 0 || p[2] == 0) break;
            text += static_cast<char>(hexValue(p[1]) * 16 + hexValue(p[2]));
            p += 2;
        } else {
            text += *p;
        }
    }
    out->assign_cstr(text.c_str());  // a decoded 0 ends the text
}

int64_t parseSize(const char* text, bool allowNegative) {
    if (!text) return 0;
    double v = strtod(text, nullptr);
    if (!allowNegative) v = std::fabs(v);
    if (hasLetter(text, 'g'))
        v *= 1024.0 * 1024.0 * 1024.0;
    else if (hasLetter(text, 'm'))
        v *= 1024.0 * 1024.0;
    else if (hasLetter(text, 'k'))
        v *= 1024.0;
    // Clamped after the scaling, so that the product is held to the range: "9999999999g" gives
    // INT64_MAX.
    return clampToInt64(v);
}

int parseMinutes(const char* text) {
    if (!text) return 0;
    double v = strtod(text, nullptr);
    if (hasLetter(text, 'h') && !hasLetter(text, 'm')) v *= 60.0;
    // Two steps: the double is first cut to 64 bits, then compared as an integer with the range of
    // an int.
    int64_t minutes = clampToInt64(v);
    if (minutes > INT32_MAX) return INT32_MAX;
    if (minutes < INT32_MIN) return INT32_MIN;
    return static_cast<int>(minutes);
}

zu_str durationText(int64_t milliseconds, unsigned maxParts) {
    static const struct {
        int64_t ms;
        const char* format;
    } units[] = {
        {31536000000LL, "%dY"}, {2678400000LL, "%dM"}, {86400000LL, "%dd"},
        {3600000LL, "%dh"},     {60000LL, "%dm"},      {1000LL, "%ds"},
    };
    zu_str text;
    unsigned parts = 0;
    int64_t rest = milliseconds;
    for (const auto& unit : units) {
        if (rest < 0) break;
        // A unit that does not fit is left out, not printed as 0: 86,401,000 ms gives "1d 1s".
        if (rest < unit.ms) continue;
        zu_str part;
        // At most 292,471,208 years fit in the count, so every quotient is an int.
        part.format(unit.format, static_cast<int>(rest / unit.ms));
        if (parts > 0) text.append(" ");
        text.append(part.c_str());
        rest %= unit.ms;
        // What is left after the last part is cut, not rounded: 119,000 ms with maxParts 1 gives
        // "1m".
        if (++parts >= maxParts) break;
    }
    return text;
}

zu_str byteSizeText(int64_t bytes, bool decimalThresholds) {
    const int64_t g = decimalThresholds ? 1000000000LL : 1073741824LL;
    const int64_t m = decimalThresholds ? 1000000LL : 1048576LL;
    const int64_t k = decimalThresholds ? 1000LL : 1024LL;
    zu_str text;
    // A count equal to the threshold takes the smaller form: 1024 prints as "1024", 1025 as
    // "1.00K". The divisors stay binary with decimalThresholds, so 1,000,001 bytes print as
    // "0.95M".
    if (bytes > g)
        text.format("%.2fG", static_cast<double>(bytes) / 1073741824.0);
    else if (bytes > m)
        text.format("%.2fM", static_cast<double>(bytes) / 1048576.0);
    else if (bytes > k)
        text.format("%.2fK", static_cast<double>(bytes) / 1024.0);
    else
        text.format("%lld", static_cast<long long>(bytes));
    return text;
}

bool isAllZero(const void* bytes, unsigned n) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // No bytes at all count as all zero.
    for (unsigned i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

bool replaceNonDecimalDots(zu_str* text, char c) {
    // Neighbours are judged in the text as given, before any replacement.
    std::string s = text->c_str();
    // With '_' for c, "v1.2.x" becomes "v1.2_x" and the answer is true: the first dot stands
    // between 1 and 2, the second before an x.
    std::string result = s;
    bool decimal = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '.') continue;
        if (i > 0 && i + 1 < s.size() && isDecimal(s[i - 1]) && isDecimal(s[i + 1]))
            decimal = true;
        else
            result[i] = c;
    }
    text->assign_cstr(result.c_str());
    return decimal;
}

bool isQuoted(const zu_str& text) {
    int n = text.length();
    if (n < 1) return false;
    char first = text.c_str()[0];
    return (first == '\'' || first == '"') && text.c_str()[n - 1] == first;
}

void stripQuotes(zu_str* text) {
    if (!isQuoted(*text)) return;
    int n = text->length();
    // A lone quote is both the first and the last character.
    zu_str inner(n >= 2 ? text->c_str() + 1 : "", n >= 2 ? n - 2 : 0);
    text->assign(inner);
}

bool textHelpersAvailable() { return true; }
