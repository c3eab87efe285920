// UploadQueue: the peers waiting for an upload, one first-in, first-out
// group per requested file. It gives a joining peer its rank, hands the
// upload pool the next peer to invite, and survives restarts in
// "uploadq.dat" (ignored once it is 12 hours old).
//
// "uploadq.dat" (little-endian):
//   i64 save time (seconds since 1970), i32 L = groups + 1, then L lists,
//   each u32 count and count entries of a 16-byte file hash and a peer
//   record in UserMeta disk form. List 0 holds the upload slots' current
//   uploads (a zero hash and an empty record for an empty slot); list i the
//   first peers of group i. The whole file holds at most bound entries
//   (served peers x 12 / hours running, at least 500).
//
// Only files this client shares or downloads get a group; a group is
// servable while its file is shared or downloading. At most kMaxWaiting
// peers wait at once.
//
// A member of the upload pool; task thread only (and the main thread while
// the transfer state loads); no lock.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"

class ConnectionInterface;
class UserMeta;

class UploadQueue {
public:
    // The threshold before any group was made and when nothing is servable.
    static constexpr int kNoThreshold = -30000;
    static constexpr int kNothingServable = -29999;
    // Waiting peers held in memory at most.
    static constexpr int kMaxWaiting = 5000;
    // A saved queue this old or older (seconds) is not loaded.
    static constexpr int64_t kMaxAgeSeconds = 43200;
    // Entries a save writes at least.
    static constexpr int kMinSaved = 500;
    // add: not queued (the queue is full or the file has no group).
    static constexpr int kNotQueued = -1;

    UploadQueue() = default;
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;
    ~UploadQueue();

    // Whether a group holds the peer, or failing that the upload pool
    // serves or invites it.
    bool find(const UserMeta* peer);
    // Appends a copy of the peer to the file's group; answers the group's
    // rank counter. 0 when the peer waits already or is served or invited;
    // kNotQueued when the queue is full or the file is neither shared nor
    // downloading.
    int add(const UserMeta* peer, const Hash128& hash);
    // A copy of the peer at the front of the file's group (a peer whose
    // slot or invitation went away); nothing for null, a known peer, a full
    // queue or a file without a group.
    void putBack(const UserMeta* peer, const Hash128& hash);
    // The connection's peer added for the file; its rank (position x
    // groups) queued in the upload pool for 0x5C. A file without a group is
    // answered 0x48 and gets no rank; a peer not queued gets none either.
    void join(ConnectionInterface* connection, const Hash128& hash);
    void setGroupPriority(const Hash128& hash, int priority);
    // The next peer to invite (owned by the caller) and its file, or null.
    // The servable groups are served in turn.
    UserMeta* next(Hash128* hash);
    // Every group and peer deleted, the counts 0.
    void clear();

    // Writes "uploadq.dat" through the crash-safe file; msRunning is the
    // time since the application started, nowSeconds the system clock.
    // False (with "UQnotSaved" printed) when it could not be written whole.
    bool save(const char* path);
    bool save(const char* path, int64_t msRunning, int64_t nowSeconds);
    // Reads "uploadq.dat" (see the top); a missing file is no news. Answers
    // the entries queued.
    int load(const char* path);
    int load(const char* path, int64_t nowSeconds);

    int threshold() const { return threshold_; }
    int groupCount() const { return groups_.count(); }
    int waitingCount() const { return waiting_; }
    int servedCount() const { return served_; }
    // The peers of the file's group, in queue order; 0 when it has none.
    int groupSize(const Hash128& hash);
    // The group's priority; 0 when it has none.
    int groupPriority(const Hash128& hash);

private:
    struct Group;
    Group* findGroup(const Hash128& hash);
    // The file's group, made (appended) when missing and the file is shared
    // or downloading; else null.
    Group* groupFor(const Hash128& hash);
    bool servable(const Group* group);

    int threshold_ = kNoThreshold;
    LL groups_;  // Group*, owned
    int waiting_ = 0;
    int served_ = 0;
};
