// Upload slots: the places in which one upload runs each; their number
// bounds how many peers this client serves at once. UploadSlotInterface is
// the face the upload pool, the console and the remote front end see.
//
// So far an UploadSlot is always empty: uploads, their start and end, horde
// sources and the slot manager come with the uploads.
//
// Threads: the slots live in the upload pool's list, used on the task
// thread; every query takes the slot's mutex, since the console and the
// front end read slots while uploads run.
#pragma once

#include <cstdint>

#include "base/refcounter.h"
#include "zumin/threads/linux/mutex.h"

class Hash128;
class Upload;
class UserMeta;
class zu_str;

class UploadSlotInterface : public RefCounter {
public:
    // Virtual operations in the system's order, after RefCounter's.
    // Bytes per millisecond; 0 when empty.
    virtual double speed() = 0;
    // Copies the current upload's peer record; false when empty.
    virtual bool copyPeer(UserMeta* out) = 0;
    // The current upload's file name into out, "" when empty; answers out's
    // text.
    virtual const char* fileName(zu_str* out) = 0;
    // The current upload's file hash; null when empty.
    virtual const Hash128* fileHash() = 0;
    // -30000 when empty.
    virtual double score() = 0;
    // The current upload's bytes sent; 0 when empty.
    virtual uint32_t sentBytes() = 0;
    // The upload ended; the slot lets it go when it is its own.
    virtual void uploadEnded(Upload* upload) = 0;
};

class UploadSlot : public UploadSlotInterface {
public:
    static constexpr double kEmptyScore = -30000;

    UploadSlot() = default;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;

    double speed() override;
    bool copyPeer(UserMeta* out) override;
    const char* fileName(zu_str* out) override;
    const Hash128* fileHash() override;
    double score() override;
    uint32_t sentBytes() override;
    void uploadEnded(Upload* upload) override;

private:
    zu_mutex mutex_;
    Upload* upload_ = nullptr;  // one reference; guarded by mutex_; none yet
};
