/*
 * Keeps text in an owned, NUL-terminated heap buffer with a recorded room and a cached length, and
 * supplies the C-string, token and line helpers around it. Edits that need another buffer mostly
 * build it first and pass it to adopt, which installs it and only then gives the old one to the
 * virtual release_buffer; the secure string overrides that hook to zero the bytes before they are
 * freed. Appends and a few edits work in place when the room allows. Comparisons come down to
 * compare and substring searches to find, so null handling and case folding are settled there.
 */
#include "zumin/string/zustring.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/memory/memory.h"
#include "zumin/printf.h"

namespace {

const char kSource[] = "zumin/string/zustring";

// A buffer for n characters and the NUL.
char* alloc_text(size_t n) {
    // The limit keeps n + 1 within int for the cast: the longest text accepted is 0x7FFFFFFE
    // characters, which asks for 0x7FFFFFFF bytes.
    if (n >= 0x7FFFFFFF) zu_error_at("zumin/memory/malloc4", 22)("out of memory");
    return static_cast<char*>(zu_malloc(static_cast<int>(n + 1)));
}

// The source may lie inside the string being changed, because the copy is complete before adopt
// releases the old buffer. Exactly n bytes are read, so p needs no NUL of its own.
char* copy_text(const char* p, size_t n) {
    char* t = alloc_text(n);
    if (n) memcpy(t, p, n);
    t[n] = 0;
    return t;
}

// Zeros that the compiler may not drop although the block is freed next.
void wipe_bytes(char* p, size_t n) {
    if (!p || !n) return;
    memset(p, 0, n);
    // The empty assembly statement takes p as input and claims to touch memory, so the compiler
    // must assume the zeros are read and keep the memset.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool in_set(char c, const char* set) {
    // A NUL never counts as a member, which is what makes the token loops stop at the end of the
    // text instead of stepping over it.
    if (!c || !set) return false;
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

// Only ASCII letters fold, whatever the locale; bytes from 0x80 up pass through unchanged.
int upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One step of the signed byte order: -1, 0 or 1 for the characters x and y
// (already folded), where a NUL (the end of a proper prefix) sorts first.
int order(int x, int y) {
    if (x == y) return 0;
    // The two NUL tests must come before the signed comparison: byte 0xE9 is -23 as a signed char
    // and would otherwise sort before the end of a shorter string.
    if (x == 0) return -1;
    if (y == 0) return 1;
    return static_cast<signed char>(x) < static_cast<signed char>(y) ? -1 : 1;
}

// n < 0: the shorter of the two lengths.
int compare(const char* a, const char* b, long n, bool fold) {
    // Two null pointers are equal, and a null sorts before any string, even an empty one.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    // With a negative n only the common length counts, so "ab" and "abc" compare equal.
    if (n < 0) n = static_cast<long>(std::min(strlen(a), strlen(b)));
    for (long i = 0; i < n; ++i) {
        int x = fold ? upper(a[i]) : a[i];
        int y = fold ? upper(b[i]) : b[i];
        int r = order(x, y);
        // Stops at the first difference, or at a NUL reached in both strings, so a large n never
        // reads past the terminators.
        if (r || !x) return r;
    }
    return 0;
}

// Plain search from each start position, with separate folding for text and pattern. An empty text
// or a null argument finds nothing; an empty pattern matches at the start of a non-empty text.
const char* find(const char* text, const char* pattern, char (*fold_text)(char),
                 char (*fold_pattern)(char)) {
    if (!text || !pattern || !*text) return nullptr;
    for (const char* t = text; *t; ++t) {
        const char* a = t;
        const char* b = pattern;
        while (*b && *a && fold_text(*a) == fold_pattern(*b)) ++a, ++b;
        if (!*b) return t;
        // The text ran out in the middle of a match, so a later start has even fewer characters
        // left and cannot match either.
        if (!*a) return nullptr;
    }
    return nullptr;
}

char same(char c) { return c; }

// Reads an optional '-' and then digits up to the first other character; leading spaces or a '+'
// give 0. The sum is kept in the unsigned type so that overflow wraps instead of being undefined:
// as a 32-bit int, "4294967297" gives 1.
template <typename T>
T parse_decimal(const char* p) {
    using U = typename std::make_unsigned<T>::type;
    if (!p) return 0;
    bool negative = *p == '-';
    if (negative) ++p;
    U v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = static_cast<U>(v * 10u + static_cast<U>(*p - '0'));
    if (negative) v = static_cast<U>(0u - v);
    return static_cast<T>(v);
}

// The temporary area vformat prints into. It grows in 512-byte steps like
// a RAM file, but hands each area it outgrows to the string's release hook,
// so that a secure string can wipe every copy its text went through.
class format_area : public zu_ram_file_class {
public:
    static constexpr unsigned kStep = 512;
    using release_fn = void (*)(zu_str* owner, char* old, unsigned n);

    format_area(zu_str* owner, release_fn release)
        : zu_ram_file_class(static_cast<char*>(zu_malloc(kStep)), kStep, kStep),
          owner_(owner), release_(release) {}
    // Releases the last area through the owner's hook too, so the owner must outlive this object;
    // vformat ensures that by keeping the area local.
    ~format_area() override { release_(owner_, buffer_, position_); }
    format_area(const format_area&) = delete;
    format_area& operator=(const format_area&) = delete;

    // Makes room before the base class writes, since growth must go through the release hook. The
    // shortfall is rounded up to whole steps: with 500 of 512 bytes used, 600 more are 588 short,
    // which takes 2 steps and gives 1536.
    int write(const void* buf, unsigned n) override {
        unsigned room = capacity_ - position_;
        if (room < n) {
            uint64_t steps = (static_cast<uint64_t>(n - room) + kStep - 1) / kStep;
            uint64_t grown = capacity_ + steps * kStep;
            if (grown >= 0x7FFFFFFF) zu_error_at("zumin/memory/malloc4", 22)("out of memory");
            char* fresh = static_cast<char*>(zu_malloc(static_cast<int>(grown)));
            memcpy(fresh, buffer_, position_);
            char* old = buffer_;
            buffer_ = fresh;
            capacity_ = static_cast<unsigned>(grown);
            length_ = position_;
            release_(owner_, old, position_);
        }
        return zu_ram_file_class::write(buf, n);
    }

private:
    zu_str* owner_;
    release_fn release_;
};

} // namespace

// ---- construction ----

zu_str::zu_str() : text_(nullptr) { adopt(copy_text("", 0), 0); }

zu_str::zu_str(const char* text) : text_(nullptr) {
    size_t n = text ? strlen(text) : 0;
    adopt(copy_text(text ? text : "", n), n);
}

zu_str::zu_str(char c) : text_(nullptr) { adopt(copy_text(&c, c ? 1 : 0), c ? 1 : 0); }

// Takes at most n characters and stops at an earlier NUL, so text needs no terminator within the
// first n bytes. A null text or an n of 0 or less gives an empty string.
zu_str::zu_str(const char* text, int n) : text_(nullptr) {
    size_t len = text && n > 0 ? strnlen(text, static_cast<size_t>(n)) : 0;
    adopt(copy_text(text ? text : "", len), len);
}

zu_str::zu_str(const zu_str& other) : text_(nullptr) {
    size_t n = other.text_length();
    adopt(copy_text(other.text_, n), n);
}

zu_str::zu_str(zu_file* f) : text_(nullptr) {
    if (!f) zu_error_at(kSource, 33)("empty fp sent to zustr");
    unsigned n = f->read_16();
    if (n == 0xFFFF) zu_error_at(kSource, 46)("read string error");
    char* t = alloc_text(n);
    // The destructor does not run for an object whose constructor throws, so the block has to be
    // freed here before the exception goes on.
    try {
        f->readAll(t, n);
    } catch (...) {
        zu_free(t);
        throw;
    }
    t[n] = 0;
    adopt(t, n);
}

// Reads a stored string but keeps no more than max characters. A field of 3000 with max 100 keeps
// 100 and drops 2900 in pieces of 1024, 1024 and 852.
zu_str::zu_str(unsigned max, zu_file* f) : text_(nullptr) {
    if (!f) zu_error_at(kSource, 54)("empty fp sent to zustr");
    unsigned n = f->read_16();
    if (n == 0xFFFF) zu_error_at(kSource, 76)("read string error");
    unsigned keep = n < (max & 0xFFFF) ? n : (max & 0xFFFF);
    char* t = alloc_text(keep);
    try {
        f->readAll(t, keep);
        // The rest of the field is read and dropped, so that the stream
        // stands after it.
        char drop[1024];
        for (unsigned rest = n - keep; rest > 0;) {
            unsigned piece = rest < sizeof drop ? rest : static_cast<unsigned>(sizeof drop);
            f->readAll(drop, piece);
            rest -= piece;
        }
    } catch (...) {
        zu_free(t);
        throw;
    }
    t[keep] = 0;
    adopt(t, keep);
}

// Reads exactly n raw bytes with no length field in front; a short read is an error, not a shorter
// string.
zu_str::zu_str(zu_file* f, int n) : text_(nullptr) {
    if (!f) zu_error_at(kSource, 84)("empty fp sent to zustr");
    if (n < 0) zu_error_at(kSource, 101)("read string error");
    char* t = alloc_text(static_cast<size_t>(n));
    int got = n ? f->read(t, static_cast<unsigned>(n)) : 0;
    if (got != n) {
        zu_free(t);
        zu_error_at(kSource, 101)("read string error");
    }
    t[n] = 0;
    adopt(t, static_cast<size_t>(n));
}

zu_str::~zu_str() { zu_free(text_); }

void zu_str::release_buffer(char* old, unsigned) { zu_free(old); }

// Takes ownership of fresh, which must hold room + 1 bytes and a NUL at room at the latest. The
// members are switched before the old buffer is released. During construction text_ is still null,
// so the virtual hook is not called then.
void zu_str::adopt(char* fresh, size_t room) {
    char* old = text_;
    size_t old_room = capacity_;
    text_ = fresh;
    capacity_ = room;
    // Bytes from outside (a stream, a caller's buffer) may hold a NUL
    // before room.
    length_ = strnlen(fresh, room);
    if (old) release_buffer(old, static_cast<unsigned>(old_room));
}

// Measures the text again only after buffer() has marked the length unknown; otherwise the cached
// value is returned.
size_t zu_str::text_length() const {
    if (length_ == kUnknown) length_ = strlen(text_);
    return length_;
}

// ---- assignment and access ----

zu_str& zu_str::assign(const zu_str& o) {
    // Self-assignment is skipped; otherwise this goes through the virtual-free path of copying
    // first and releasing second.
    if (&o != this) assign_cstr(o.text_);
    return *this;
}

zu_str& zu_str::assign_cstr(const char* p) {
    if (p == text_) return *this;
    // p may point into the text: it is copied before the old buffer goes.
    size_t n = p ? strlen(p) : 0;
    adopt(copy_text(p ? p : "", n), n);
    return *this;
}

// Ensures room for n characters and never shortens the text. The bytes after the text are zeroed
// up to and including the one at n, so a caller filling the buffer through buffer() finds a NUL
// behind whatever it writes within that range.
void zu_str::reserve(int n) {
    size_t len = text_length();
    if (n <= 0 || len >= static_cast<size_t>(n)) return;
    size_t room = static_cast<size_t>(n);
    if (room <= capacity_) {
        memset(text_ + len, 0, room - len + 1);
        return;
    }
    char* t = alloc_text(room);
    memcpy(t, text_, len);
    memset(t + len, 0, room - len + 1);
    adopt(t, room);
}

const char* zu_str::c_str() const { return text_; }

// The next length query caches a length again, so a caller that kept the pointer and writes
// through it after such a query must call buffer() once more.
char* zu_str::buffer() {
    // The caller may write a text of another length through it.
    length_ = kUnknown;
    return text_;
}

char zu_str::char_at(unsigned pos) const {
    return pos < text_length() ? text_[pos] : 0;
}

bool zu_str::equals(const zu_str& o) const { return zu_strcmp(text_, o.text_) == 0; }
// A null p is unequal even to an empty string, because compare ranks null below every string.
bool zu_str::equals_cstr(const char* p) const { return zu_strcmp(text_, p) == 0; }
bool zu_str::differs(const zu_str& o) const { return zu_strcmp(text_, o.text_) != 0; }
bool zu_str::differs_cstr(const char* p) const { return zu_strcmp(text_, p) != 0; }
bool zu_str::less_than(const zu_str& o) const { return zu_strcmp(text_, o.text_) < 0; }
bool zu_str::less_than_cstr(const char* p) const { return zu_strcmp(text_, p) < 0; }

// ---- concatenation and formatting ----

zu_str zu_str::concat(const zu_str& o) const {
    zu_str r(*this);
    r.append(o.text_);
    return r;
}

zu_str zu_str::concat_cstr(const char* p) const {
    zu_str r(*this);
    r.append(p);
    return r;
}

zu_str zu_str::concat_char(char c) const {
    zu_str r(*this);
    r.append_char(c);
    return r;
}

void zu_str::append(const char* p) {
    if (p) append_n(p, static_cast<int>(strnlen(p, 0x7FFFFFFF)));
}

void zu_str::append_char(char c) {
    if (c) append_n(&c, 1);
}

// Appends up to n characters, growing if needed. p may point into this string's own text, as in
// s.append(s.c_str()), and each path below has to keep that working.
void zu_str::append_n(const char* p, int n) {
    if (!p || n <= 0) return;
    size_t len = text_length();
    // The text ends at the first NUL of the piece, as it would when read.
    size_t add = strnlen(p, static_cast<size_t>(n));
    if (add == 0) return;
    constexpr size_t kLimit = 0x7FFFFFFE;  // the longest text
    if (len + add > kLimit) zu_error_at("zumin/memory/malloc4", 34)("out of memory");
    if (len + add > capacity_) {
        // Half again at least, so that appends cost linear time overall.
        size_t room = capacity_ + capacity_ / 2;
        if (room < len + add) room = len + add;
        if (room < 15) room = 15;
        if (room > kLimit) room = kLimit;
        // The addresses are saved as integers before realloc can move the block, since the old
        // pointers may not be used afterwards; p is then rebuilt from its offset.
        uintptr_t from = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(text_);
        bool inside = from >= begin && from <= begin + capacity_;
        // The exact type is tested, so every derived class takes the other branch, where its
        // release_buffer sees the old block. Realloc could free a moved block without that call.
        if (typeid(*this) == typeid(zu_str)) {
            // Nothing watches a plain string's old buffers: it grows
            // through realloc, often in place.
            text_ = static_cast<char*>(zu_realloc(text_, static_cast<int>(room + 1)));
            if (inside) p = text_ + (from - begin);
        } else {
            char* t = alloc_text(room);
            memcpy(t, text_, len);
            // p may point into the old text, which is still alive here.
            memcpy(t + len, p, add);
            t[len + add] = 0;
            char* old = text_;
            size_t old_room = capacity_;
            text_ = t;
            capacity_ = room;
            length_ = len + add;
            release_buffer(old, static_cast<unsigned>(old_room));
            return;
        }
        capacity_ = room;
    }
    memmove(text_ + len, p, add);
    text_[len + add] = 0;
    length_ = len + add;
}

zu_str& zu_str::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
    return *this;
}

zu_str& zu_str::vformat(const char* fmt, va_list args) {
    format_area area(this, [](zu_str* owner, char* old, unsigned n) {
        owner->release_buffer(old, n);
    });
    zu_vfprintf(&area, fmt, args);
    // The NUL is written explicitly because assign_cstr measures the area as a C string. The text
    // is replaced only after printing has finished, so an argument may point into this same
    // string.
    area.write("", 1);
    assign_cstr(area.memory_at(0));
    return *this;
}

// ---- editing ----

void zu_str::to_lower() { zu_strlwr(text_); }

// Copies the shorter text instead of writing a NUL in place, so the cut characters leave with the
// old buffer through the release hook. A pos at or past the end changes nothing.
void zu_str::truncate(unsigned pos) {
    if (pos < text_length()) adopt(copy_text(text_, pos), pos);
}

void zu_str::keep_last(unsigned n) {
    size_t len = text_length();
    if (n < len) adopt(copy_text(text_ + len - n, n), n);
}

// Removes n characters from one end; an n beyond the length empties the string. Cutting 2 from the
// front of "abcdef" leaves "cdef".
void zu_str::cut(int n, bool from_front) {
    size_t len = text_length();
    if (n <= 0) return;
    size_t drop = static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len;
    adopt(from_front ? copy_text(text_ + drop, len - drop) : copy_text(text_, len - drop), len - drop);
}

// Removes one trailing c, or the whole run with repeat, and returns how many went. A NUL for c
// matches nothing.
int zu_str::strip_trailing(char c, bool repeat) {
    size_t len = text_length();
    size_t keep = len;
    while (keep > 0 && c && text_[keep - 1] == c && (repeat || keep == len)) --keep;
    if (keep == len) return 0;
    adopt(copy_text(text_, keep), keep);
    return static_cast<int>(len - keep);
}

bool zu_str::ensure_trailing(char c) {
    size_t len = text_length();
    if (!c || (len > 0 && text_[len - 1] == c)) return false;
    append_char(c);
    return true;
}

int zu_str::strip_leading(char c, bool repeat) {
    size_t len = text_length();
    size_t drop = 0;
    while (drop < len && c && text_[drop] == c && (repeat || drop == 0)) ++drop;
    if (drop == 0) return 0;
    adopt(copy_text(text_ + drop, len - drop), len - drop);
    return static_cast<int>(drop);
}

int zu_str::replace_char(char c, char by) {
    // A NUL either way would cut the text in place.
    if (!c || !by) return 0;
    int count = 0;
    for (char* p = text_; *p; ++p)
        if (*p == c) {
            *p = by;
            ++count;
        }
    return count;
}

// Replaces matches from left to right without overlap and does not search the inserted text again.
// Counting first gives the exact size: "aXbX" with "X" replaced by "yz" needs 4 - 2 + 4 = 6
// characters. Both arguments may point into this string, since the old buffer stays until adopt.
int zu_str::replace_all(const char* pattern, const char* by) {
    if (!pattern || !*pattern) return 0;
    if (!by) by = "";
    size_t plen = strlen(pattern), blen = strlen(by), len = text_length();
    int count = 0;
    for (const char* p = strstr(text_, pattern); p; p = strstr(p + plen, pattern)) ++count;
    if (!count) return 0;
    size_t out_len = len - count * plen + count * blen;
    char* t = alloc_text(out_len);
    char* w = t;
    const char* r = text_;
    for (const char* p = strstr(r, pattern); p; p = strstr(r, pattern)) {
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, by, blen);
        w += blen;
        r = p + plen;
    }
    size_t rest = strlen(r);
    memcpy(w, r, rest + 1);
    adopt(t, out_len);
    return count;
}

bool zu_str::is_empty() const { return *text_ == 0; }

int zu_str::length() const { return static_cast<int>(text_length()); }

void zu_str::trim() {
    size_t len = text_length();
    size_t first = 0;
    while (first < len && zu_is_space(static_cast<unsigned char>(text_[first]))) ++first;
    size_t end = len;
    while (end > first && zu_is_space(static_cast<unsigned char>(text_[end - 1]))) --end;
    // Cutting the front needs a new buffer: "  ab " has first 2 and end 4, so 2 characters are
    // copied. A cut at the end alone keeps the buffer and its room.
    if (first > 0) {
        adopt(copy_text(text_ + first, end - first), end - first);
    } else if (end < len) {
        // Trailing white space is cut in place; the cut bytes are zeroed so
        // that the whole buffer stays the text and its NULs.
        memset(text_ + end, 0, len - end);
        length_ = end;
    }
}

// ---- splitting ----

namespace {

// Sets head and tail to pieces of a text that one of them may own. The
// pieces are copied into strings that wipe, since the text may be secret.
void set_pieces(zu_str* head, const char* hp, size_t hn, zu_str* tail, const char* tp,
                size_t tn) {
    zu_secureStr h, t;
    h.append_n(hp, static_cast<int>(hn));
    t.append_n(tp, static_cast<int>(tn));
    if (head) head->assign(h);
    if (tail) tail->assign(t);
}

} // namespace

// Splits at the first sep; without one, head gets the whole text and tail becomes empty. With
// skip_leading a single leading separator is passed over, so "/a/b" gives "a" and "b", but "//a"
// gives an empty head and "a".
void zu_str::split_first(const char* sep, zu_str* head, zu_str* tail, bool skip_leading) const {
    const char* start = text_;
    const char* pos = zu_strstr(start, sep);
    size_t slen = zu_strlen(sep);
    if (skip_leading && pos == start && pos) {
        start += slen;
        pos = zu_strstr(start, sep);
    }
    if (pos)
        set_pieces(head, start, static_cast<size_t>(pos - start), tail, pos + slen,
                   strlen(pos + slen));
    else
        set_pieces(head, start, strlen(start), tail, "", 0);
}

// Passing the string itself as tail takes one field off per call: "a,b,c" returns "a" and becomes
// "b,c". This works because split_first copies both pieces before assigning either.
zu_str zu_str::head_before_first(const char* sep, zu_str* tail, bool skip_leading) {
    zu_str head;
    split_first(sep, &head, tail, skip_leading);
    return head;
}

// Splits at the last c; without one, head is empty and tail gets the text, the reverse of
// split_first. With ignore_trailing a final c is neither a split point nor part of the tail:
// "a/b/" gives "a" and "b".
void zu_str::split_at_last(char c, zu_str* head, zu_str* tail, bool ignore_trailing) const {
    size_t len = text_length();
    bool trailing = ignore_trailing && len > 0 && text_[len - 1] == c;
    size_t scan = trailing ? len - 1 : len;
    const char* found = nullptr;
    for (size_t i = scan; i > 0; --i)
        if (text_[i - 1] == c) {
            found = text_ + i - 1;
            break;
        }
    const char* tp = found ? found + 1 : text_;
    size_t tn = static_cast<size_t>(text_ + len - tp);
    if (trailing && tn > 0) --tn;
    if (found)
        set_pieces(head, text_, static_cast<size_t>(found - text_), tail, tp, tn);
    else
        set_pieces(head, "", 0, tail, tp, tn);
}

// ---- the secure string ----

// Nothing to wipe first: the old buffer is wiped as it is released, after
// the new text (which may lie inside it) has been copied.
zu_str& zu_secureStr::assign(const zu_str& o) { return zu_str::assign(o); }

zu_str& zu_secureStr::assign_cstr(const char* p) { return zu_str::assign_cstr(p); }

// The whole room: bytes past the text may hold what an earlier, longer
// text left there.
zu_secureStr::~zu_secureStr() { wipe_bytes(text_, capacity_); }

// Zeroes the full room, not just the current text, and keeps the buffer, so the string is empty
// and can be filled again.
void zu_secureStr::wipe() {
    wipe_bytes(text_, capacity_);
    length_ = 0;
}

// Called with the old room when a string changes buffers, and with the bytes written when vformat
// drops an area. The zeroing must come first, as the base version frees the block.
void zu_secureStr::release_buffer(char* old, unsigned old_length) {
    wipe_bytes(old, old_length);
    zu_str::release_buffer(old, old_length);
}

// ---- free functions on zu_str ----

zu_str zu_concat(const char* p, const zu_str& s) {
    zu_str r(p);
    r.append(s.c_str());
    return r;
}

zu_str zu_concat(char c, const zu_str& s) {
    zu_str r(c);
    r.append(s.c_str());
    return r;
}

// The returned pointer belongs to s and holds only until s is changed or destroyed.
const char* zu_str_from_int(int v, zu_str* s) {
    s->format("%d", v);
    return s->c_str();
}

// Skips line ends before the text, so blank lines are never returned, and the LF of a CR LF pair
// is consumed by the next call. Returns the character that ended the line; a NUL byte ends it as
// well.
char zu_read_line(zu_str* out, zu_file* f) {
    out->assign_cstr("");
    char c = static_cast<char>(f->read_8());
    while (c == '\r' || c == '\n') c = static_cast<char>(f->read_8());
    while (c && c != '\r' && c != '\n') {
        out->append_char(c);
        c = static_cast<char>(f->read_8());
    }
    return c;
}

void zustrwrite(const char* text, zu_file* f) {
    if (!f) zu_error_at(kSource, 109)("empty fp sent to zustrwrite");
    size_t n = text ? strlen(text) : 0;
    // 0xFFFF is refused by every reader: longer texts have no stored form.
    if (n >= 0xFFFF) zu_error_at(kSource, 115)("write string error");
    // The length goes out low byte first whatever the machine's byte order: 300 is written as
    // 0x2C, 0x01. A null text is stored as length 0.
    const unsigned char length[2] = {static_cast<unsigned char>(n & 0xFF),
                                     static_cast<unsigned char>(n >> 8)};
    if (f->write(length, 2) != 2) zu_error_at(kSource, 115)("write string error");
    if (n && f->write(text, static_cast<unsigned>(n)) != static_cast<int>(n))
        zu_error_at(kSource, 115)("write string error");
}

// ---- C-string helpers ----

int zu_strlen(const char* p) { return p ? static_cast<int>(strnlen(p, 0x7FFFFFFF)) : 0; }

int zu_strcmp(const char* a, const char* b) { return compare(a, b, 0x7FFFFFFF, false); }

int zu_compare(const char* a, const char* b) { return zu_strcmp(a, b); }

int zu_strncmp(const char* a, const char* b, int n) { return compare(a, b, n, false); }

int zu_stricmp(const char* a, const char* b) { return compare(a, b, 0x7FFFFFFF, true); }

int zu_strnicmp(const char* a, const char* b, int n) { return compare(a, b, n, true); }

// The regions may overlap, because the length is taken before memmove runs. A null src stores an
// empty string; dst must have room for the text and its NUL.
char* zu_strcpy(char* dst, const char* src) {
    size_t n = src ? strlen(src) : 0;
    if (n) memmove(dst, src, n);
    dst[n] = 0;
    return dst;
}

// Unlike strncpy, this always ends the text with a NUL and adds no padding, so dst may need n + 1
// bytes.
char* zu_strncpy(char* dst, const char* src, int n) {
    size_t len = src && n > 0 ? strnlen(src, static_cast<size_t>(n)) : 0;
    if (len) memmove(dst, src, len);
    dst[len] = 0;
    return dst;
}

char* zu_strcat(char* dst, const char* src) {
    if (src) zu_strcpy(dst + strlen(dst), src);
    return dst;
}

// The copy comes from zu_malloc, so the caller must release it with zu_free. Null gives null.
char* zu_strdup(const char* p) { return p ? copy_text(p, strlen(p)) : nullptr; }

char* zu_strlwr(char* p) {
    for (char* q = p; q && *q; ++q) *q = lower(*q);
    return p;
}

const char* zu_strstr(const char* text, const char* pattern) {
    return find(text, pattern, same, same);
}

const char* zu_stristr(const char* text, const char* pattern) {
    return find(text, pattern, lower, lower);
}

// Folds only the text, so the pattern must already be in lower case: an upper-case letter in it
// can never match.
const char* zu_strstr_lower(const char* text, const char* pattern) {
    return find(text, pattern, lower, same);
}

int zu_count_substr(const char* text, const char* pattern) {
    int count = 0;
    // Advancing by one character counts overlapping matches: "aaa" holds "aa" twice, where
    // replace_all would replace it once.
    for (const char* p = zu_strstr(text, pattern); p; p = zu_strstr(p + 1, pattern)) ++count;
    return count;
}

// Returns null, not a pointer to the NUL, when nothing but characters of the set remains.
const char* zu_skip_chars(const char* text, const char* set) {
    if (!text || !set || !*text) return nullptr;
    const char* p = text;
    while (*p && in_set(*p, set)) ++p;
    return *p ? p : nullptr;
}

int zu_atoi(const char* p) { return parse_decimal<int>(p); }

int64_t zu_atoi64(const char* p) { return parse_decimal<int64_t>(p); }

bool zu_is_alnum(int c) { return zu_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool zu_is_digit(int c) { return c >= '0' && c <= '9'; }

bool zu_is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---- tokeniser and line reader ----

int zu_next_token(const char* text, const char* separators, int start, char* buf, int size,
                  const char** token_start) {
    if (!text || !buf || size < 1 || start < 0) return 0;
    const char* p = text + start;
    bool skipped = false;
    while (in_set(*p, separators)) {
        ++p;
        skipped = true;
    }
    if (skipped && !*p) return 0;
    if (token_start) *token_start = p;
    int n = 0;
    // The returned position is that of the separator, ready to be the next start. A result of -1
    // covers both the end of the text and a full buffer.
    while (*p && n < size - 1) {
        buf[n++] = *p++;
        if (in_set(*p, separators)) {
            buf[n] = 0;
            return static_cast<int>(p - text);
        }
    }
    buf[n] = 0;
    return -1;
}

// Skips at most one separator, so empty fields between separators survive: "a,,b" read from 0
// gives "a", then an empty token, then "b", with results 1, 2 and -1. A single separator left at
// the end gives 0 and no token.
int zu_next_token_alt(const char* text, const char* separators, int start, char* buf, int size,
                      const char** token_start) {
    if (!text || !buf || size < 1 || start < 0) return 0;
    const char* p = text + start;
    if (in_set(*p, separators)) {
        if (!p[1]) return 0;
        ++p;
    }
    if (token_start) *token_start = p;
    int n = 0;
    for (;; ++p) {
        if (!*p) {
            buf[n] = 0;
            return -1;
        }
        if (in_set(*p, separators)) {
            buf[n] = 0;
            return static_cast<int>(p - text);
        }
        // Tested only after the end and separator checks, so a token of exactly size - 1
        // characters still fits; -2 is for a longer one.
        if (n == size - 1) {
            buf[n] = 0;
            return -2;
        }
        buf[n++] = *p;
    }
}

// Skips line ends first, so blank lines are passed over and 0 means no line is left. The result is
// the full length even when buf holds less: a line of 10 with size 5 stores 4 characters, returns
// 10 and moves pos past the whole line. A null buf only measures.
int zu_next_line(char* buf, int size, const char* text, int* pos) {
    if (!text || !pos || *pos < 0) return 0;
    const char* p = text + *pos;
    while (*p == '\r' || *p == '\n') ++p;
    const char* line = p;
    while (*p && *p != '\r' && *p != '\n') ++p;
    long full = p - line;
    if (buf && size >= 1) {
        long keep = full < size - 1 ? full : size - 1;
        memcpy(buf, line, static_cast<size_t>(keep));
        buf[keep] = 0;
    }
    *pos = static_cast<int>(p - text);
    return static_cast<int>(full);
}
