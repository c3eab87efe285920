// zu_str: the string type of the whole system. It owns one heap buffer of
// bytes with a terminating NUL that is never null while the string lives.
// The string keeps its length, so appends never scan the text, and appends
// grow the buffer by half again at least, so a text built piece by piece
// costs time linear in its length; every other change of length
// reallocates to the exact size. zu_secureStr wipes every buffer it lets
// go, for pass phrases and key material.
//
// Beside it: the C-string helpers (ASCII-only case folding), the tokeniser
// and line reader, and string16, the stored form of a string in every file
// and packet: u16 little-endian length, then the bytes; 0xFFFF is refused.
// A string is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class zu_file;

// Also defined, identically, by zumin/error.h.
#ifndef ZU_PRINTF
#define ZU_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

class zu_str {
public:
    zu_str();
    zu_str(const char* text);  // null gives the empty text
    explicit zu_str(char c);   // 0 gives the empty text
    zu_str(const char* text, int n);
    zu_str(const zu_str& other);
    // string16 readers: all bytes; at most max bytes (the rest read and
    // dropped); exactly n raw bytes.
    explicit zu_str(zu_file* f);
    zu_str(unsigned max, zu_file* f);
    zu_str(zu_file* f, int n);

    zu_str& operator=(const zu_str& o) { return assign(o); }
    zu_str& operator=(const char* p) { return assign_cstr(p); }

    // Virtual operations in slot order.
    virtual zu_str& assign(const zu_str& o);
    virtual zu_str& assign_cstr(const char* p);
    virtual void reserve(int n);
    virtual const char* c_str() const;
    // Writable; what is written through it (up to the room reserve gave)
    // must be written before the next operation on the string.
    virtual char* buffer();
    virtual char char_at(unsigned pos) const;
    virtual bool equals(const zu_str& o) const;
    virtual bool equals_cstr(const char* p) const;
    virtual bool differs(const zu_str& o) const;
    virtual bool differs_cstr(const char* p) const;
    virtual bool less_than(const zu_str& o) const;
    virtual bool less_than_cstr(const char* p) const;
    virtual zu_str concat(const zu_str& o) const;
    virtual zu_str concat_cstr(const char* p) const;
    virtual zu_str concat_char(char c) const;
    virtual void append(const char* p);
    virtual void append_char(char c);
    virtual zu_str& format(const char* fmt, ...) ZU_PRINTF(2, 3);
    virtual zu_str& vformat(const char* fmt, va_list args) ZU_PRINTF(2, 0);
    virtual void to_lower();
    virtual void truncate(unsigned pos);
    virtual void keep_last(unsigned n);
    virtual void cut(int n, bool from_front);
    // Remove one c (every c in a row with repeat) at the end or the front;
    // answer how many were removed.
    virtual int strip_trailing(char c, bool repeat);
    virtual bool ensure_trailing(char c);
    virtual int strip_leading(char c, bool repeat);
    virtual int replace_char(char c, char by);
    virtual int replace_all(const char* pattern, const char* by);
    virtual bool is_empty() const;
    virtual int length() const;
    virtual void append_n(const char* p, int n);
    virtual void trim();
    virtual void split_first(const char* sep, zu_str* head, zu_str* tail, bool skip_leading) const;
    virtual zu_str head_before_first(const char* sep, zu_str* tail, bool skip_leading);
    virtual void split_at_last(char c, zu_str* head, zu_str* tail, bool ignore_trailing) const;
    virtual ~zu_str();

protected:
    // Every buffer a subclass lets go passes here: its first old_length
    // bytes may hold text, which the subclass may wipe before it is freed.
    // (A plain zu_str may also grow its buffer in place through realloc.)
    virtual void release_buffer(char* old, unsigned old_length);
    // Makes fresh (from zu_malloc, with room for room characters and the
    // NUL, fresh[room] being 0) the text and releases the old buffer.
    void adopt(char* fresh, size_t room);
    // The text's length, from the kept count (strlen once after buffer()).
    size_t text_length() const;

    static constexpr size_t kUnknown = static_cast<size_t>(-1);

    char* text_;
    // Characters the buffer has room for before its NUL.
    size_t capacity_ = 0;
    // strlen of the text, or kUnknown once buffer() handed it out.
    mutable size_t length_ = 0;
};

// Wipes the characters of every buffer it drops or replaces, in every
// operation and in its destructor. What operations hand back by value
// (concat, head_before_first) are plain zu_str and are the caller's to keep
// in a zu_secureStr.
class zu_secureStr : public zu_str {
public:
    zu_secureStr() = default;
    zu_secureStr(const char* text) : zu_str(text) {}
    zu_secureStr(const zu_secureStr& other) : zu_str(other) {}
    zu_secureStr(const zu_str& other) : zu_str(other) {}

    zu_secureStr& operator=(const zu_secureStr& o) { assign(o); return *this; }
    zu_secureStr& operator=(const char* p) { assign_cstr(p); return *this; }

    zu_str& assign(const zu_str& o) override;
    zu_str& assign_cstr(const char* p) override;
    ~zu_secureStr() override;
    // Overwrites every character with zero; the string reads as empty.
    virtual void wipe();

protected:
    void release_buffer(char* old, unsigned old_length) override;
};

zu_str zu_concat(const char* p, const zu_str& s);
zu_str zu_concat(char c, const zu_str& s);
const char* zu_str_from_int(int v, zu_str* s);
char zu_read_line(zu_str* out, zu_file* f);

// Writes text as string16 (a null text as length 0). Refuses, before writing
// anything, a text of 65,535 bytes or more, which has no stored form.
void zustrwrite(const char* text, zu_file* f);

// C-string helpers. "Case-insensitive" folds only ASCII letters. Bytes are
// compared as signed 8-bit values; a proper prefix sorts first. A null text
// counts as empty; a null pattern matches nothing.
int zu_strlen(const char* p);
int zu_strcmp(const char* a, const char* b);
int zu_compare(const char* a, const char* b);
int zu_strncmp(const char* a, const char* b, int n);
int zu_stricmp(const char* a, const char* b);
int zu_strnicmp(const char* a, const char* b, int n);
char* zu_strcpy(char* dst, const char* src);
char* zu_strncpy(char* dst, const char* src, int n);
char* zu_strcat(char* dst, const char* src);
char* zu_strdup(const char* p);
char* zu_strlwr(char* p);
const char* zu_strstr(const char* text, const char* pattern);
const char* zu_stristr(const char* text, const char* pattern);
const char* zu_strstr_lower(const char* text, const char* pattern);
int zu_count_substr(const char* text, const char* pattern);
const char* zu_skip_chars(const char* text, const char* set);
// Optional '-', then decimal digits up to the first non-digit (no blanks,
// no '+'); overflow wraps.
int zu_atoi(const char* p);
int64_t zu_atoi64(const char* p);
bool zu_is_alnum(int c);
bool zu_is_digit(int c);
bool zu_is_space(int c);

// Tokeniser: answers the index of the separator after the token, -1 for the
// last token (or one cut to size - 1 characters), 0 when none is left.
int zu_next_token(const char* text, const char* separators, int start, char* buf, int size,
                  const char** token_start);
// Skips at most one separator; -2 when the token was cut to size - 1.
int zu_next_token_alt(const char* text, const char* separators, int start, char* buf, int size,
                      const char** token_start);
// Line reader: skips CR and LF from *pos, copies the line into buf (cut to
// size - 1 characters, always terminated), leaves *pos at the character that
// ended the line and answers the line's full length (0: no line left).
int zu_next_line(char* buf, int size, const char* text, int* pos);
