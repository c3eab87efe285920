/*
 * Parses an INI text into a chain of sections with their entries and answers lookups on it. The
 * IniFile is itself the first section of the chain, so reading starts with it as the current
 * section and searching starts at this. read() loads the whole text, clears the old contents and
 * then appends line by line. The typed getters go through find(), and the overloads with an index
 * build a name and call the plain ones.
 */
#include "base/inifile.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/textfile.h"

IniSection::IniSection(const char* name) : name_(name) {
    // An empty ring is the sentinel linked to itself, so adding and walking need no null checks.
    sentinel_.prev = &sentinel_;
    sentinel_.next = &sentinel_;
}

IniSection::~IniSection() { clear(); }

void IniSection::addEntry(const char* key, const char* value) {
    IniEntry* entry = new IniEntry;
    entry->key = key;
    entry->value = value;
    // With no entries yet, sentinel_.prev is the sentinel itself, and the same four links make the
    // new entry both first and last.
    entry->prev = sentinel_.prev;
    entry->next = &sentinel_;
    sentinel_.prev->next = entry;
    sentinel_.prev = entry;
}

const IniEntry* IniSection::findEntry(const char* key) const {
    for (const IniEntry* e = sentinel_.next; e != &sentinel_; e = e->next) {
        if (zu_stricmp(e->key.c_str(), key) == 0) return e;
    }
    return nullptr;
}

void IniSection::clear() {
    IniEntry* e = sentinel_.next;
    while (e != &sentinel_) {
        // The link is saved first because the entry holding it is about to be deleted.
        IniEntry* following = e->next;
        delete e;
        e = following;
    }
    // Closing the ring again makes the section usable after clear() and makes a second clear()
    // harmless, as when ~IniSection runs after ~IniFile.
    sentinel_.prev = &sentinel_;
    sentinel_.next = &sentinel_;
}

IniFile::~IniFile() { clearAll(); }

void IniFile::clearAll() {
    // The root is skipped here, since it is this object and must not be deleted; its entries go
    // through clear() below.
    IniSection* s = next;
    while (s) {
        IniSection* following = s->next;
        s->prev = nullptr;
        s->next = nullptr;
        delete s;
        s = following;
    }
    next = nullptr;
    clear();
}

bool IniFile::read(const char* path) {
    std::string text;
    if (!readWholeFile(path, &text)) return false;
    // Comes after the load, so a file that can't be read leaves the old contents in place.
    clearAll();

    IniSection* current = this;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // A line is a C text: it ends at its first '\r' or NUL.
        std::string line = text.substr(start, end - start);
        line.resize(strlen(line.c_str()));
        size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        // For a last line without '\n', end is the text's size, so start passes it and the loop
        // ends.
        start = end + 1;

        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // The last ']' closes the header, so a name may contain brackets: "[Server[3]]" has it
            // at index 10 and gives "Server[3]". Text after it is dropped. A header without ']' is
            // skipped, and the entries below it go to the section before.
            size_t close = line.rfind(']');
            if (close == std::string::npos) continue;
            // A repeated name opens another section of that name; the two aren't merged.
            IniSection* section = new IniSection(line.substr(1, close - 1).c_str());
            section->prev = current;
            section->next = current->next;
            if (current->next) current->next->prev = section;
            current->next = section;
            current = section;
            continue;
        }
        size_t eq = line.find('=');
        // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
        if (eq == std::string::npos) continue;
        current->addEntry(line.substr(0, eq).c_str(), line.c_str() + eq + 1);
    }
    return true;
}

const char* IniFile::find(const char* section, const char* key) const {
    if (!section) section = "";
    if (!key) key = "";
    for (const IniSection* s = this; s; s = s->next) {
        if (zu_stricmp(s->name(), section) != 0) continue;
        const IniEntry* e = s->findEntry(key);
        // The first section of that name settles the search, even when a later one of the same
        // name has the key. The pointer belongs to the entry and is invalid once read() replaces
        // the contents.
        return e ? e->value.c_str() : nullptr;
    }
    return nullptr;
}

bool IniFile::getString(const char* section, const char* key, zu_str* out) const {
    const char* value = find(section, key);
    if (!value) return false;
    if (out) *out = value;
    return true;
}

bool IniFile::getInt(const char* section, const char* key, int* out) const {
    const char* value = find(section, key);
    if (!value) return false;
    // Text without a leading number gives 0 and still counts as found. 3000000000 is held to
    // 2147483647 before the cast could change it.
    long long n = strtoll(value, nullptr, 10);
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    if (out) *out = static_cast<int>(n);
    return true;
}

bool IniFile::getBool(const char* section, const char* key, bool* out) const {
    const char* value = find(section, key);
    if (!value) return false;
    // Any other value, such as "1" or " true" with its blank, stores false, yet the result is true
    // because the entry exists.
    if (out) *out = zu_stricmp(value, "true") == 0;
    return true;
}

namespace {

zu_str indexed(const char* base, int index) {
    zu_str name;
    // "Server" and 3 give "Server[3]". A null base gives "[3]", not the root's empty name that
    // find() takes for a null section.
    name.format("%s[%d]", base ? base : "", index);
    return name;
}

}  // namespace

bool IniFile::getString(const char* section, int sectionIndex, const char* key, zu_str* out) const {
    // The temporary name lives until the full expression ends, so its c_str() holds throughout the
    // call.
    return getString(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getString(const char* section, const char* key, int keyIndex, zu_str* out) const {
    return getString(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getString(const char* section, int sectionIndex, const char* key, int keyIndex,
                        zu_str* out) const {
    return getString(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getInt(const char* section, int sectionIndex, const char* key, int* out) const {
    return getInt(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getInt(const char* section, const char* key, int keyIndex, int* out) const {
    return getInt(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getInt(const char* section, int sectionIndex, const char* key, int keyIndex,
                     int* out) const {
    return getInt(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getBool(const char* section, int sectionIndex, const char* key, bool* out) const {
    return getBool(indexed(section, sectionIndex).c_str(), key, out);
}

bool IniFile::getBool(const char* section, const char* key, int keyIndex, bool* out) const {
    return getBool(section, indexed(key, keyIndex).c_str(), out);
}

bool IniFile::getBool(const char* section, int sectionIndex, const char* key, int keyIndex,
                      bool* out) const {
    return getBool(indexed(section, sectionIndex).c_str(), indexed(key, keyIndex).c_str(), out);
}
