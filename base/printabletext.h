// The one filter for text that someone else chose (peer, server and node
// names, folder and file names, descriptions) before it reaches the
// console or a front end: control characters are removed, so that a name
// cannot move the cursor, clear the screen, fake further lines or send the
// terminal an escape sequence.
//
// Removed: C0 (0x00-0x1F, tab and line breaks included), DEL (0x7F), C1 as
// UTF-8 (U+0080-U+009F, the bytes C2 80 to C2 9F), the bidirectional
// controls U+202A-U+202E and U+2066-U+2069 (a name that reverses the rest
// of its line could disguise a file's type or fake a column), and the single bytes
// 0x80-0x9F that are not part of a well-formed UTF-8 character (an 8-bit
// terminal takes them as C1). Every other byte stays as it is: well-formed
// UTF-8, and bytes of other 8-bit encodings from 0xA0 up.
//
// No state: any thread.
#pragma once

#include <cstddef>

#include "zumin/string/zustring.h"

// The filtered text in out; answers its characters. Null gives "".
const char* printableText(const char* text, zu_str* out);
zu_str printableText(const char* text);

// Where to cut a text of length bytes (NUL-terminated) to at most limit
// bytes without splitting a character: the cut backs off over the start of
// a well-formed UTF-8 character that it would split, and over nothing else,
// so bytes of 8-bit encodings (Latin-1) are cut where they stand.
size_t utf8Cut(const char* text, size_t length, size_t limit);
