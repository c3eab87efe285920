// The UI string table: every user-visible text of the client has a key and
// a built-in English text, which a skin ("ui.xml") may replace by key.
//
// Two kinds of access:
// - indexed texts: 90 numbered entries (download and source states, common
//   error lines, column titles), read by number with get();
// - keyed texts: text(key) answers the skin's label for the key, else the
//   key's built-in text; callers that hold their own built-in text use
//   assignIfPresent or lookup. Three keys ("STRINGS_INVALID_ARGUMENTS",
//   "STRINGS_NONE", "STRINGS_UNKNOWN_COMMAND") are keys of indexed entries
//   as well; a keyed lookup of them looks at the skin's labels and the keyed
//   built-in texts, never at the entry.
// Callers print a text as the argument of "%s", never as a format.
//
// One process-wide table, built before main. A skin is taken only when its
// root carries the version 6; labels of any other version never enter the
// table. The table lock guards the string tree and the entries: copies
// (text, lookupString, assignIfPresent) are taken under it; the pointers
// that get and lookup answer stay valid until the next skin load, which in
// this client happens, if at all, before other threads print.
#pragma once

#include "base/xml.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class zu_file;

class XMLStringTable {
public:
    static constexpr unsigned kEntryCount = 90;
    // The root attribute "version" a skin must carry.
    static constexpr int kSkinVersion = 6;

    XMLStringTable();
    virtual ~XMLStringTable();
    XMLStringTable(const XMLStringTable&) = delete;
    XMLStringTable& operator=(const XMLStringTable&) = delete;

    static XMLStringTable& instance();

    // The entry's text for 1 to 89; null for 0 and above 89.
    const char* get(unsigned index) const;
    // When the skin has a label for the key, text becomes it; otherwise
    // text (pre-filled by the caller with its built-in text) stays.
    void assignIfPresent(const char* key, zu_str& text) const;
    // The label of the key, or def.
    const char* lookup(const char* key, const char* def) const;
    // The label of the key, or "".
    zu_str lookupString(const char* key) const;
    // The label of the key, or its built-in text ("" for a key without one).
    zu_str text(const char* key) const;

    // Parses the rest of the file as a skin. A file that yields nothing, is
    // not well-formed or whose root does not carry the version 6 changes
    // nothing and answers false. Otherwise the string tree becomes the
    // file's content and every entry is refilled (its label, else its
    // built-in text).
    bool load(zu_file* f);
    // The same for a parsed skin; the tree is copied.
    bool loadTree(const XMLNode& root);

    // The built-in text of a keyed text; null for an unknown key.
    static const char* builtIn(const char* key);
    // The key and built-in text of an entry; null above 89.
    static const char* entryKey(unsigned index);
    static const char* entryBuiltIn(unsigned index);
    // Whether a skin root carries the version 6 ("version" read as a
    // decimal integer).
    static bool hasSkinVersion(const XMLNode& root);

    // Priority display names, 0 (low) to 3 (highest); null outside.
    const char* priorityName(int priority) const;

private:
    friend void refreshDisplayNames();
    // The label of the key in the tree, or null; lock_ held.
    const char* labelLocked(const char* key) const;

    mutable zu_mutex lock_;
    zu_str entries_[kEntryCount];  // guarded by lock_
    XMLNode tree_;                 // guarded by lock_
    zu_str priorityNames_[4];      // guarded by lock_
};

// The label or built-in text of a key, from the process-wide table.
inline zu_str uiText(const char* key) { return XMLStringTable::instance().text(key); }

// Copies texts of the table where the client shows them: entries 52 to 62
// into the display names of special tags 1-5, 11, 15-17, 19 and 21, the
// priority names (keys "low", "normal", "high", "highest"), and the names
// of the metadata name map. Run once after the client has loaded, and after
// a skin change.
void refreshDisplayNames();
