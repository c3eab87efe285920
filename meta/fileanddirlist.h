// FileAndDirList: a folder's listing as file records and named folders
// below a root path, kept in an XML element (the files as the hex of their
// list's network form in the element's text, one child "Dir" per folder,
// the root in the child "Root"). Records merged in without a local path are
// marked remote (FileMeta::setRemote).
//
// The listing owns its file records and folder entries.
// No lock: one thread uses a listing at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "meta/filelist.h"
#include "zumin/string/zustring.h"

class FileMeta;
class XMLNode;

struct DirEntry {
    zu_str name;
    zu_str path;
    uint8_t flag = 0;
};

class FileAndDirList {
public:
    explicit FileAndDirList(const char* root);
    ~FileAndDirList();  // clear()
    FileAndDirList(const FileAndDirList&) = delete;
    FileAndDirList& operator=(const FileAndDirList&) = delete;

    // Back-slashes become '/', and the path ends with one '/'.
    void setRoot(const char* path);
    // The files into the element's text, a child "Dir" per folder (its text
    // the folder's name), the root into the text of the child "Root" (found
    // ignoring case, created when missing).
    void saveXml(XMLNode* element);
    // clear(), then the root, the files and the folders (empty path, flag
    // set) from an element saveXml wrote.
    void loadXml(XMLNode* element);
    // Merges a record into the files: a listed file of the same hash takes
    // over a path it lacks, is marked remote when the given one has no path,
    // and (unless noAvailable) gets the bool tag "Available" true; answers
    // it when any of this changed it, else null. An unlisted file is added
    // as a copy (remote when it has no path), which is answered.
    FileMeta* mergeFile(const FileMeta* file, bool noAvailable);
    // A listed entry of the same name (ASCII case folded) takes over a set
    // flag that differs and a path it lacks, and is answered when that
    // changed it, else null. An unlisted entry is appended as a copy, which
    // is answered.
    DirEntry* addDir(const DirEntry& entry);
    // Deletes every file and folder entry.
    void clear();
    // Deletes the files that are not remote and the folders whose flag is
    // clear; the others keep an empty path.
    void dropUnflagged();

    const zu_str& root() const { return root_; }
    FileList* files() { return &files_; }
    int dirCount() const { return static_cast<int>(dirs_.size()); }
    DirEntry* dir(int index) const;

private:
    zu_str root_;
    FileList files_;                               // owned records
    std::vector<std::unique_ptr<DirEntry>> dirs_;  // in insertion order
};
