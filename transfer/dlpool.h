// DLPool: the one owner of every running download. So far only what the
// shared-file store and the transfer settings ask of it; the pool itself
// (adding, driving, saving and removing downloads) comes with the
// downloads.
//
// One process-wide instance, built before main. The download list is an
// LLsafe holding one reference per download; walkers hold its mutex across
// the whole walk.
#pragma once

#include "base/hash128.h"
#include "base/list.h"

class Download;

class DLPool {
public:
    DLPool() = default;
    DLPool(const DLPool&) = delete;
    DLPool& operator=(const DLPool&) = delete;

    static DLPool& instance();

    // The running downloads (Download*, one reference each).
    LLsafe& downloads() { return downloads_; }
    // The running download of the file, with a reference taken that the
    // caller releases; null for none and for an all-zero hash. No download
    // runs yet: always null.
    Download* findDownload(const Hash128& hash);
    // Every partial file that had announced itself to the store announces
    // again. No download runs yet: nothing.
    void reannounceAll();

private:
    LLsafe downloads_;
};
