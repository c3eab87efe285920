// SourceList: the peers whose upload queue this client has joined, shared
// by every download. The first source that starts waiting on a peer's queue
// sends the peer the upload request (0x54, and 0x65 to a peer that runs
// this client) for its own download's file; later sources of other
// downloads that wait on the same peer only count themselves in; an
// unasked source that finds the peer listed goes straight to waiting.
//
// An entry lives 1,200,000 ms from its creation: a lookup that finds it
// older deletes it. Times are milliseconds since the application started,
// as a u32 that wraps after about 49 days; ages are taken modulo 2^32, so
// the wrap does not keep an entry alive. Each entry has a generation
// number that join hands to the source and the source gives back to leave:
// a leave whose entry expired (and was perhaps made again) counts nothing.
//
// One process-wide list, built before main and emptied at exit. No lock:
// the task thread only.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"
#include "meta/usermeta.h"

class ConnectionInterface;
class FileSource;

struct SourceEntry {
    UserMeta peer;
    // The position in the peer's queue it last reported (0x5C); 0 at first.
    uint32_t rank = 0;
    // ms since the application started, when the entry was made.
    uint32_t created = 0;
    // Waiting sources counted in; 1 at first.
    uint32_t users = 1;
    // Never 0; unique for the life of the process.
    uint32_t generation = 0;
};

class SourceList {
public:
    // Milliseconds an entry lives.
    static constexpr uint32_t kEntryLifeMs = 1200000;
    using Clock = uint32_t (*)();

    SourceList() = default;
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;
    // Deletes every entry.
    virtual ~SourceList();

    static SourceList& instance();

    // The first entry of that peer (UserMeta::sameUser); an entry as old as
    // kEntryLifeMs or older is deleted and null answered.
    SourceEntry* find(const UserMeta* peer);
    // join for the source's peer, its connection and its download's file;
    // 0 for a null source.
    uint32_t join(FileSource* source);
    // A listed peer counts one user more, and nothing is sent. Otherwise,
    // only with a connection, the upload request for the file goes out
    // (with the source announce to a peer that runs this client) and a new
    // entry is made. The entry's generation; 0 when nothing was joined.
    uint32_t join(const UserMeta& peer, ConnectionInterface* connection, const Hash128& fileHash);
    // The peer's entry of that generation (no age check) loses one user and
    // is deleted at 0. The users left, 0 when it was deleted, -1 when there
    // was no such entry.
    int leave(const UserMeta* peer, uint32_t generation);
    void setRank(const UserMeta* peer, uint32_t rank);
    // The first entry whose peer has that user hash; no age check.
    SourceEntry* findByHash(const Hash128& hash);
    void clear();

    int count() const { return entries_.count(); }
    // Tests give a scripted clock; null restores the application's.
    void setClock(Clock clock) { clock_ = clock; }

private:
    uint32_t now() const;

    LL entries_;  // owned SourceEntry*
    Clock clock_ = nullptr;
    uint32_t lastGeneration_ = 0;
};
