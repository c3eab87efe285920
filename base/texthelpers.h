// Text conversions shared by the whole system: hex digits and the hex text
// of byte strings, URL escaping, sizes and durations for people, and a few
// string predicates. Digests print in lower case (Hash128); stored byte
// blobs print in upper case here.
//
// No global state: every function may run on any thread.
#pragma once

#include <cstdint>

#include "zumin/string/zustring.h"

// '0'-'9', 'A'-'F' for 0..15; -1 above 15.
int hexDigit(unsigned n);
// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for any other character.
int hexValue(char c);
// Pairs of hex digits, high digit first and unchecked, until the
// terminator; a lone last digit makes no byte. out holds strlen(text) / 2
// bytes. Answers 0 (also for no text).
int hexToBytes(const char* text, uint8_t* out);
// 2n upper-case hex digits; answers the string's buffer.
char* bytesToHex(const void* bytes, unsigned n, zu_str* out);

// The file names of links: '+' and "%20" become blanks, "%xx" becomes its
// byte (never decoded twice); a '%' with fewer than two characters after
// it ends the decoding. A decoded 0 ends the text. Null is left alone.
void urlUnescapeInPlace(char* text);
// Letters, digits, '-', '.', '_' stay; blank is '+'; other bytes "%xx".
void urlEscape(const zu_str& in, zu_str* out);
void urlUnescape(const zu_str& in, zu_str* out);

// "1.5m" is 1.5 x 1024^2 bytes: the leading number scaled by the first of
// g, m, k (any case) found anywhere in the text; 0 for no text. Without
// allowNegative the number is taken as positive. Truncated to whole bytes.
int64_t parseSize(const char* text, bool allowNegative);
// The leading number, times 60 when the text has an 'h' and no 'm' (any
// case); 0 for no text. Truncated to whole minutes.
int parseMinutes(const char* text);

// "1d 1h 1m 1s": years (365 days), months (31 days), days, hours, minutes
// and seconds that fit, at most maxParts of them; empty below one second
// and for a negative count.
zu_str durationText(int64_t milliseconds, unsigned maxParts);
// "%.2fG", "%.2fM", "%.2fK" of bytes / 2^30, 2^20, 2^10 above 2^30, 2^20,
// 2^10 bytes (above 10^9, 10^6, 10^3 with decimalThresholds); else the
// plain count.
zu_str byteSizeText(int64_t bytes, bool decimalThresholds);

bool isAllZero(const void* bytes, unsigned n);
// Replaces each '.' that does not stand between two decimal digits by c;
// true when some '.' does.
bool replaceNonDecimalDots(zu_str* text, char c);
// The first and last characters are the same quote, ' or ".
bool isQuoted(const zu_str& text);
void stripQuotes(zu_str* text);
// Always true.
bool textHelpersAvailable();
