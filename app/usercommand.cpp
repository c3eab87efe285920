/*
 * Reads one command line from left to right through a single cursor, so arguments come out in line
 * order. The constructor takes the command word; after it, nextWord and takeToken cut a token into
 * the shared scratch buffer and keep a separate copy in args_, which is what the caller gets. The
 * integer and floating-point readers parse a takeToken copy, the address reader a nextWord one.
 */
#include "app/usercommand.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zumin/memory/memory.h"

namespace {

const char* const kWordSeparators = " ,\t\n";
const char* const kCommandSeparators = " ,\t\n\"";
const char* const kNumberSeparators = " \t\n";

bool isSeparator(char c, const char* set) { return c && strchr(set, c) != nullptr; }

// One decimal group of an IPv4 address: digits only, at most 255. Answers
// the character after it, or null.
const char* readOctet(const char* p, uint32_t* out) {
    uint32_t v = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        // Testing after each digit keeps v at 2559 or less, so a long run of digits cannot wrap
        // round to a small number.
        if (v > 255) return nullptr;
        ++p;
    }
    if (p == start) return nullptr;
    *out = v;
    return p;
}

} // namespace

UserCommand::UserCommand(const char* line, CommandSource source, Servant* servant)
    : line_(line), source_(source), servant_(servant) {
    // No token is longer than the line, so this size fits each one with its terminator.
    scratchSize_ = line_.length() + 1;
    scratch_ = static_cast<char*>(zu_malloc(scratchSize_));
    scratch_[0] = 0;
    cursor_ = zu_next_token(line_.c_str(), kCommandSeparators, 0, scratch_, scratchSize_, nullptr);
    if (cursor_ != 0) word_ = scratch_;
}

UserCommand::~UserCommand() {
    memset(scratch_, 0, static_cast<size_t>(scratchSize_));
    zu_free(scratch_);
    LLIterator it(&args_);
    while (it.hasNext()) delete static_cast<zu_secureStr*>(it.next());
    args_.clear();
}

int UserCommand::readToken(const char* separators) {
    const char* text = line_.c_str();
    const char* start = nullptr;
    cursor_ = zu_next_token(text, separators, cursor_, scratch_, scratchSize_, &start);
    return start ? static_cast<int>(start - text) : -1;
}

const char* UserCommand::nextWord() {
    // Position 0 is where the constructor starts, so tokenising from it here would hand out the
    // command word again.
    if (cursor_ <= 0) {
        cursor_ = 0;
        return nullptr;
    }
    const int at = readToken(kWordSeparators);
    if (cursor_ == 0) return nullptr;
    auto* word = new zu_secureStr();
    const char* text = line_.c_str();
    // The tokeniser stops at a blank even inside quotes, so a quoted word is cut again from the
    // line. In say "a b" c the quotes are at 4 and 8, and the cursor moves to 9, the blank before
    // c.
    if (at >= 0 && text[at] == '"') {
        // Separators inside the quotes belong to the word.
        const char* open = text + at + 1;
        const char* close = strchr(open, '"');
        if (close) {
            *word = zu_str(open, static_cast<int>(close - open));
            int after = static_cast<int>(close - text) + 1;
            cursor_ = after >= line_.length() ? -1 : after;
        } else {
            *word = open;
            cursor_ = -1;
        }
    } else {
        *word = scratch_;
    }
    args_.append(word);
    return word->c_str();
}

const char* UserCommand::restOfLine() {
    if (cursor_ <= 0) return nullptr;
    const char* p = line_.c_str() + cursor_;
    while (isSeparator(*p, kWordSeparators)) ++p;
    return *p ? p : nullptr;
}

const char* UserCommand::takeToken(const char* separators) {
    if (cursor_ <= 0) return nullptr;
    readToken(separators);
    if (cursor_ == 0 || !scratch_[0]) return nullptr;
    auto* copy = new zu_secureStr(scratch_);
    args_.append(copy);
    return copy->c_str();
}

bool UserCommand::nextInt(int32_t* out, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    const char* text = out ? takeToken(kCommandSeparators) : nullptr;
    if (!text) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE left in it would reject a good number.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text) return false;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        if (tooLarge) *tooLarge = true;
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool UserCommand::nextDouble(double* out) {
    const char* text = out ? takeToken(kNumberSeparators) : nullptr;
    if (!text) return false;
    char* end = nullptr;
    double v = strtod(text, &end);
    // strtod accepts "inf" and "nan" and turns 1e999 into infinity; all three are refused here.
    if (end == text || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool UserCommand::nextIPv4(uint32_t* out) {
    const char* word = nextWord();
    if (!out || !word) return false;
    uint32_t part[4];
    const char* p = word;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return false;
            ++p;
        }
        p = readOctet(p, &part[i]);
        if (!p) return false;
    }
    *out = part[0] | part[1] << 8 | part[2] << 16 | part[3] << 24;
    return true;
}
