// Upload slots: the places in which one upload runs each; their number
// bounds how many peers this client serves at once. UploadSlotInterface is
// the face the upload pool, the console and the remote front end see.
//
// A peer taken from the upload queue is first invited: an AcceptedEntry
// connects to it and sends 0x55; when the peer answers with a part request
// the entry picks a slot and createUpload makes the upload that goes in.
// Invitation timeline (ms): a live connection gets 0x55 at once and
// kInviteMs to ask; one that must be connected first gets it when the
// connection comes up and then kInviteMs - kConnectedTimerMs; with the
// connection service full the invitation is retried every
// kInviteMs - kRetryTimerMs.
//
// Ownership: a slot holds one reference on its upload; an entry one on the
// connection it invited on, given back when it finishes or goes.
// Threads: the task thread; every slot query takes the slot's mutex, since
// the console and the front end read slots while uploads run.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/refcounter.h"
#include "meta/usermeta.h"
#include "zumin/threads/linux/mutex.h"

class ConnectionInterface;
class FileSourceInterface;
class IProtocolHandler;
class Upload;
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
    // Added to a horde partner's source score.
    static constexpr double kHordeScore = 30000;

    // Empty; the transfer user interface is told.
    UploadSlot();
    // With an upload whose connection is still there, the peer goes back to
    // the front of its file's group and is sent 0x57 and rank 1.
    ~UploadSlot() override;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;

    double speed() override;
    bool copyPeer(UserMeta* out) override;
    const char* fileName(zu_str* out) override;
    const Hash128* fileHash() override;
    double score() override;
    uint32_t sentBytes() override;
    void uploadEnded(Upload* upload) override;

    // The upload (a reference taken) becomes current; an old one ends and
    // its peer joins the queue again. Nothing for null.
    void start(Upload* upload, FileSourceInterface* hordeSource);
    // A part request on the current upload's connection: the same file
    // adds the ranges, another replaces the upload. False when the slot is
    // empty or the upload uses another connection.
    bool takeRequest(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                     ConnectionInterface* connection);
    // Ends the upload when it used this connection.
    bool endIfConnectionLost(ConnectionInterface* connection);
    void tickUpload(int elapsedMs);
    void pauseUpload();
    void resumeUpload();
    // The current upload's peer name, or null.
    const char* peerName();

    // The current upload (no reference), or null; task thread.
    Upload* upload() { return upload_; }
    FileSourceInterface* hordeSource() { return hordeSource_; }
    void setHordeSource(FileSourceInterface* source) { hordeSource_ = source; }

private:
    zu_mutex mutex_;
    Upload* upload_ = nullptr;  // one reference; guarded by mutex_
    FileSourceInterface* hordeSource_ = nullptr;
};

// One invited peer, owned by the upload pool's list.
class AcceptedEntry {
public:
    // Time a peer has to send its part request after 0x55.
    static constexpr int kInviteMs = 90000;
    // The timer after a late connection: 15000 ms are left.
    static constexpr int kConnectedTimerMs = 75000;
    // The timer after a full connection service: retried 60000 ms later.
    static constexpr int kRetryTimerMs = 30000;

    // Copies them and invites at once.
    AcceptedEntry(const UserMeta& peer, const Hash128& hash, FileSourceInterface* hordeSource);
    // Not finished: the peer goes back to the front of its file's group.
    // The connection reference, if any, is given back.
    ~AcceptedEntry();
    AcceptedEntry(const AcceptedEntry&) = delete;
    AcceptedEntry& operator=(const AcceptedEntry&) = delete;

    void invite();
    // The entry's peer came up on this connection: 0x55 and 15000 ms.
    bool connected(ConnectionInterface* connection);
    // Whether the entry stays.
    bool tick(int elapsedMs);
    // A part request of the entry's peer: a slot is picked and the upload
    // made. False when the connection is not the peer's.
    bool serve(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
               ConnectionInterface* connection, IProtocolHandler* handler, const char* handlerText);
    bool markFinishedIfPeer(const UserMeta* peer);
    // live false: the connection is being destroyed; the entry forgets it
    // without giving its reference back.
    bool markFinishedIfPeer(ConnectionInterface* connection, bool live = true);

    bool finished() const { return finished_; }
    bool retry() const { return retry_; }
    int timer() const { return timer_; }
    const Hash128& fileHash() const { return hash_; }
    const UserMeta& peer() const { return peer_; }
    FileSourceInterface* hordeSource() const { return hordeSource_; }
    void setHordeSource(FileSourceInterface* source) { hordeSource_ = source; }

private:
    // Holds the connection (one reference, taken once) and sends 0x55.
    void accept(ConnectionInterface* connection);
    void finish();

    bool finished_ = false;
    bool retry_ = false;
    Hash128 hash_;
    UserMeta peer_;
    int timer_ = 0;
    FileSourceInterface* hordeSource_;
    ConnectionInterface* connection_ = nullptr;  // one reference, or null
};

// The upload factory: the upload for a part request of a file this client
// shares (a complete file, opened here) or downloads (its partial file),
// with its first two blocks sent; null when there is none, the file cannot
// be read, or the first blocks end it. A complete file that cannot be
// opened, or whose size or date changed since it was hashed, is answered
// 0x48.
Upload* createUpload(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                     ConnectionInterface* connection, IProtocolHandler* handler, const char* handlerText);
