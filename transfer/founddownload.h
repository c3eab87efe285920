// FoundDownload: the running download of a file, looked up by its hash in
// the download pool, with the reference the lookup took given back when the
// holder goes. For the peer-message code, which acts on a download for the
// length of one message. Task thread.
#pragma once

#include "base/hash128.h"
#include "transfer/download.h"

class FoundDownload {
public:
    explicit FoundDownload(const Hash128& hash);
    // The reference given back.
    ~FoundDownload();
    FoundDownload(const FoundDownload&) = delete;
    FoundDownload& operator=(const FoundDownload&) = delete;

    Download* operator->() const { return download_; }
    explicit operator bool() const { return download_ != nullptr; }
    // Null when no download of the file runs.
    Download* get() const { return download_; }

private:
    Download* download_;  // one reference held
};
