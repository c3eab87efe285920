// PartialFile: a download's file while it is being downloaded, shared by
// the download, its uploads, the hash thread and messages through its
// reference count (deleted when the last reference is released).
//
// So far only what the hash thread needs: the verification of every part
// and crumb against its hash, which it runs after a partial download was
// loaded. The downloads bring the data file, the parts and the gap list.
#pragma once

#include "base/refcounter.h"

class PartialFile : public RefCounter {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Checks the parts and crumbs held so far; true when the hashes could
    // be used. Runs on the hash thread. Nothing to check yet: true.
    virtual bool verifyParts();

protected:
    ~PartialFile() override = default;
};
