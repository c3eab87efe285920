// FileList: a MetaList of file records (meta/filemeta.h): the known and
// shared files, search results, a friend's shared folders. Lookups by file
// hash, by size, date and name, and by name; the files a search expression
// matches; and the form in which the shared files are offered to a server:
//
//   server   u32 count, then each file's server form (FileMeta::toServer)
//
// The count is always the number of records that follow it.
//
// The list does not own its records (MetaList::deleteAll deletes them),
// except that dropMissing deletes what it drops.
//
// Lookups by hash and by size, date and name go through an index (hash
// tables of the records, first in list order), so that a pass over a large
// library is linear in its files: the index follows the list's own
// operations (add and addOrMerge keep it in step), is rebuilt after any
// other change of the elements (MetaList::changes), and a record whose
// hash, size, date or name is changed from outside is reported with
// keysChanged. A hit is checked against the record before it is answered.
//
// No lock: one thread uses a list at a time, or the lock of its owner
// guards it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/hash128.h"
#include "meta/filemeta.h"
#include "meta/metalist.h"

class Search;
class zu_file;

class FileList : public MetaList {
public:
    FileList();
    ~FileList() override;

    // Virtual operations in the system's order, after MetaList's.
    // A new empty FileMeta.
    Meta* newElement() override;
    // Appends; the index takes the record in as it is.
    void add(Meta* element) override;
    // As MetaList's, but a last record whose crumb set the input cut off
    // fails the read: a list file read whole never ends inside a record.
    bool fromDisk(zu_file* f) override;
    // The listed file with the same file hash, adding nothing; else appends
    // file and answers null (the caller keeps a file that was not added).
    virtual FileMeta* addIfNew(FileMeta* file);
    virtual FileMeta* findByHash(const Hash128& hash);
    // The first file for which FileMeta::matches(size, date, name) holds.
    virtual FileMeta* findMatching(uint32_t size, uint32_t date, const char* name);
    // The first file whose fileName() equals name bytewise (a file without a
    // Name tag gets "????" on the way).
    virtual FileMeta* findByName(const char* name);

    // Appends to target, in list order, every file the search's root matches
    // (every file when it has no root), at most maxCount of them; 0 or less
    // is no limit. Nothing for a null search or target.
    void collectMatches(Search* search, MetaList* target, int maxCount);
    // The server form. The files go out in list order up to the first one
    // whose server form fails ("ERROR: FileMeta::toServer()\n" on the error
    // output, result false); the count says how many went out. Each file's
    // tags are compacted in place.
    bool toServer(zu_file* f);
    // Unlinks (does not delete) the listed file with the same file hash.
    void removeByHash(const FileMeta* file);
    // Removes and deletes every file whose path is empty or does not exist.
    void dropMissing();
    // A copy (FileMeta copy constructor) of every file of source, appended;
    // with unique through addIfNew, a copy whose hash is listed discarded.
    // Answers the number of copies added.
    int addCopies(FileList* source, bool unique);
    // The listed file with the same file hash takes over file's content
    // (FileMeta::copyFrom); else a copy of file is appended. The caller
    // keeps file. Nothing for null.
    void addOrMerge(FileMeta* file);
    // A listed record's hash, size, date or name changed (copyFrom, say):
    // the index moves it under its new keys. Nothing for an unlisted one.
    void keysChanged(FileMeta* file);

private:
    struct Index;
    // In step with the list, rebuilt when it is not.
    Index& index();

    std::unique_ptr<Index> index_;
};
