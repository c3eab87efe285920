// UserCommand: one typed command line, split into its command word and a
// cursor over the rest, with readers for words (a double-quoted word may
// hold blanks), the rest of the line, decimal integers, floating-point
// numbers and dotted IPv4 addresses. Readers past the end answer null or
// false and never fail; every command reads its arguments through them.
//
// The line may carry a secret (the password of "pass"): the line, the
// scratch buffer and every word handed out are wiped when the command is
// destroyed. Built and used by one thread (the task thread) at a time.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "zumin/string/zustring.h"

class Servant;

// Where a command line came from. Only a line typed at the console may
// wait for an answer typed at the console.
enum class CommandSource { console, commandLine, remote, program };

class UserCommand {
public:
    explicit UserCommand(const char* line, CommandSource source = CommandSource::program,
                         Servant* servant = nullptr);
    UserCommand(const UserCommand&) = delete;
    UserCommand& operator=(const UserCommand&) = delete;
    virtual ~UserCommand();

    // The first token (blank, comma, tab, newline and double quote separate
    // it); empty when the line holds separators only.
    const zu_str& word() const { return word_; }
    const zu_str& line() const { return line_; }
    CommandSource source() const { return source_; }
    // The interpreter running the line; null when it runs outside one.
    Servant* servant() const { return servant_; }

    // The next word, or null. A word that starts with a double quote runs
    // to the next double quote (or the end of the line) and loses its
    // quotes. Valid until the command is destroyed.
    const char* nextWord();
    // The unread rest of the line from its first non-separator, or null;
    // the cursor stays. Points into the line.
    const char* restOfLine();
    // The next word read as a decimal number (strtol: an optional sign, then
    // digits up to the first other character). False when nothing is left,
    // no digit could be read, or the value does not fit 32 bits (out is then
    // untouched, and *tooLarge, when given, tells the last case apart); the
    // word is used up either way.
    bool nextInt(int32_t* out, bool* tooLarge = nullptr);
    // As nextInt with strtod (a comma belongs to the number's word); false
    // also for a value that is not finite.
    bool nextDouble(double* out);
    // The next word as a.b.c.d, four decimal numbers up to 255: out = a |
    // b << 8 | c << 16 | d << 24 (the address bytes in wire order in
    // memory). False, with out untouched, for anything else.
    bool nextIPv4(uint32_t* out);

private:
    // Reads a token from the cursor into the scratch buffer; the cursor
    // becomes the tokeniser's answer. Answers where the token starts in
    // the line, -1 for none.
    int readToken(const char* separators);
    // The next token, kept with the argument copies; null when nothing is
    // left or the token is empty.
    const char* takeToken(const char* separators);

    char* scratch_;       // as long as the line plus one
    int scratchSize_;
    // Above 0: the index of the separator that ended the last token; -1: the
    // last token ran to the end of the line; 0: nothing is left.
    int32_t cursor_;
    zu_str word_;
    zu_secureStr line_;
    LL args_;             // zu_secureStr*, owned: the words handed out
    CommandSource source_;
    Servant* servant_;
};
