// FilterMaster: the user's word filter for search results. "filters.txt" in
// the settings folder holds one unwanted word per line; a result with a
// string tag that contains one of the words (ASCII letters compared without
// case) is dropped before it reaches a result list. The words are kept as
// one search expression, OR(... OR(OR(w1, w2), w3) ...) of SN_FindStr nodes,
// so that filtering matches exactly as searches do.
//
// "filters.txt": plain text; a line ends at CR, LF or the end of the text,
// a NUL byte ends the text; empty lines give no word; every other line is
// one word as it stands, blanks included. A line longer than kMaxWord
// characters is cut to its first kMaxWord characters and the reading goes
// on with the next line.
//
// One process-wide instance, built before main and gone at exit. Loaded on
// the main thread when the network gateways initialise; consulted on the
// task thread (server results) and by the UI's serverless result callback.
// The recursive mutex is held for the whole of every operation, so that a
// reload never exposes a half-built expression.
#pragma once

#include <vector>

#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class FileList;
class Meta;
class Search;

class FilterMaster {
public:
    // The longest word a line of "filters.txt" gives, in characters.
    static constexpr int kMaxWord = 255;

    // No words and an empty expression.
    FilterMaster();
    // Drops the words and releases the expression.
    ~FilterMaster();
    FilterMaster(const FilterMaster&) = delete;
    FilterMaster& operator=(const FilterMaster&) = delete;

    static FilterMaster& instance();

    // Replaces the words by those of "filters.txt" in the settings folder.
    // False, with no words, when there is no options object or the file
    // cannot be opened or read.
    bool load();
    // Whether some string tag of the record contains a word; false without
    // words and for null.
    bool matches(const Meta* record);
    // Removes from the list and deletes every record that matches. Nothing
    // without words.
    void filterList(FileList& list);
    // Appends a copy of the text to the words and its lower-cased node to
    // the expression. Null and empty texts are ignored.
    void addWord(const char* text);
    // No words, an empty keyword and no root.
    void clear();
    // Writes the text as the whole file at the path of the last load
    // (replaced whole: a failed write leaves the old file); false when it
    // cannot be written.
    // Nothing in the client calls it.
    bool saveText(const char* text);
    // The words, each followed by "\r\n". Nothing in the client calls it.
    void getText(zu_str& out);

    // For tests and displays: the words in file order, and the expression
    // (the filter keeps its reference). Callers hold no lock: use them only
    // while nothing reloads the filter.
    const std::vector<zu_str>& words() const { return words_; }
    Search* expression() const { return expression_; }
    const zu_str& path() const { return path_; }

private:
    zu_mutex mutex_;
    std::vector<zu_str> words_;  // guarded by mutex_
    zu_str path_;                // guarded by mutex_; set by load
    Search* expression_;         // one reference held; guarded by mutex_
};
