// A reader of INI-style text files: "[name]" lines open sections, ';' lines
// are comments, "key=value" lines are entries of the current section. Keys
// and values are kept exactly as written (blanks around '=' included).
// Entries before the first section header belong to the root, which is the
// IniFile itself and has the empty name.
//
// Sections form a doubly linked chain that starts at the root; each section
// holds a circular, doubly linked chain of entries through a sentinel. The
// IniFile owns every section and entry. One thread uses a file at a time.
#pragma once

#include "zumin/string/zustring.h"

struct IniEntry {
    IniEntry* prev = nullptr;
    IniEntry* next = nullptr;
    zu_str key;
    zu_str value;
};

class IniSection {
public:
    explicit IniSection(const char* name = nullptr);
    virtual ~IniSection();
    IniSection(const IniSection&) = delete;
    IniSection& operator=(const IniSection&) = delete;

    const char* name() const { return name_.c_str(); }
    // Adds an entry after the last one.
    void addEntry(const char* key, const char* value);
    // The first entry whose key equals key with ASCII letters folded, or null.
    const IniEntry* findEntry(const char* key) const;
    // Deletes every entry.
    void clear();

    IniSection* next = nullptr;
    IniSection* prev = nullptr;

private:
    IniEntry sentinel_;  // prev is the last entry, next the first
    zu_str name_;
};

class IniFile : public IniSection {
public:
    IniFile() = default;
    // Deletes every section with its entries, then the root's entries.
    ~IniFile() override;

    // Replaces the contents by the file's sections and entries; false, with
    // the contents unchanged, when the file cannot be opened or read.
    bool read(const char* path);

    // The value of the first entry named key in the first section named
    // section (both compared with ASCII letters folded; the root is ""), or
    // null.
    const char* find(const char* section, const char* key) const;

    // False, with out untouched, when there is no such entry.
    bool getString(const char* section, const char* key, zu_str* out) const;
    // The value read as a decimal number (leading blanks, a sign, the digits
    // up to the first other character), held to the range of an int.
    bool getInt(const char* section, const char* key, int* out) const;
    // true for the value "true" in any case, else false.
    bool getBool(const char* section, const char* key, bool* out) const;

    // The same with the section name, the key name or both built as
    // "%s[%d]" from a base name and an index.
    bool getString(const char* section, int sectionIndex, const char* key, zu_str* out) const;
    bool getString(const char* section, const char* key, int keyIndex, zu_str* out) const;
    bool getString(const char* section, int sectionIndex, const char* key, int keyIndex,
                   zu_str* out) const;
    bool getInt(const char* section, int sectionIndex, const char* key, int* out) const;
    bool getInt(const char* section, const char* key, int keyIndex, int* out) const;
    bool getInt(const char* section, int sectionIndex, const char* key, int keyIndex, int* out) const;
    bool getBool(const char* section, int sectionIndex, const char* key, bool* out) const;
    bool getBool(const char* section, const char* key, int keyIndex, bool* out) const;
    bool getBool(const char* section, int sectionIndex, const char* key, int keyIndex,
                 bool* out) const;

private:
    // Unlinks and deletes every section after the root, then the root's
    // entries.
    void clearAll();
};
