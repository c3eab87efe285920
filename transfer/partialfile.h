// PartialFile: a download's file while it is being downloaded, shared by
// the download, its uploads, the hash thread and messages through its
// reference count (deleted when the last reference is released). Its second
// base is the gap list of the bytes still missing.
//
// So far only what the hash thread and the download's progress table need:
// the verification of every part and crumb against its hash, which the hash
// thread runs after a partial download was loaded, and the record, size,
// part count, gaps and owning download that the progress table reads. The
// downloads bring the data file and the parts.
#pragma once

#include <cstdint>

#include "base/refcounter.h"
#include "meta/filemeta.h"
#include "transfer/gaplist.h"

class Download;

class PartialFile : public RefCounter, public GapList {
public:
    // download: the owner (not owned); none for a file checked on its own.
    explicit PartialFile(Download* download = nullptr) : download_(download) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Takes a copy of the record and its size and part count. The gaps are
    // left as they are.
    virtual void setupFromMeta(FileMeta* meta);
    // Checks the parts and crumbs held so far; true when the hashes could
    // be used. Runs on the hash thread. Nothing to check yet: true.
    virtual bool verifyParts();

    FileMeta* meta() { return &meta_; }
    const FileMeta* meta() const { return &meta_; }
    Download* download() const { return download_; }
    uint32_t size() const { return size_; }  // bytes
    int partCount() const { return partCount_; }

protected:
    ~PartialFile() override = default;

private:
    FileMeta meta_;
    Download* download_;
    uint32_t size_ = 0;
    int partCount_ = 0;
};
