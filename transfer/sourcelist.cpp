/*
 * Keeps one counted entry per listed peer, so sources that wait on the same peer share a single
 * upload request. A join goes through find first, which drops an entry that is too old, and only
 * then sends and appends; leave undoes one join, matched by the generation that join returned. The
 * list owns its entries, so each path that takes one out also deletes it.
 */
#include "transfer/sourcelist.h"

#include "app/options.h"
#include "net/connectioninterface.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/peerwriters.h"

SourceList::~SourceList() { clear(); }

SourceList& SourceList::instance() {
    static SourceList list;
    return list;
}

// With neither a scripted clock nor application options the time reads 0.
uint32_t SourceList::now() const {
    if (clock_) return clock_();
    AppOptions* options = AppOptions::current();
    return options ? static_cast<uint32_t>(options->msSinceStart()) : 0;
}

// An entry made at 4,294,967,000 and looked up at 1,000 is 296 + 1,000 = 1,296 ms old, so it
// stays.
SourceEntry* SourceList::find(const UserMeta* peer) {
    if (!peer) return nullptr;
    LLIterator it(&entries_);
    while (void* item = it.next()) {
        auto* entry = static_cast<SourceEntry*>(item);
        if (!entry->peer.sameUser(peer)) continue;
        // Modulo 2^32: right across the wrap of the millisecond counter.
        if (static_cast<uint32_t>(now() - entry->created) >= kEntryLifeMs) {
            it.removeCurrent();
            delete entry;
            return nullptr;
        }
        return entry;
    }
    return nullptr;
}

uint32_t SourceList::join(FileSource* source) {
    if (!source) return 0;
    Download* download = source->download();
    return join(*source->peer(), source->connection(), download ? download->fileHash() : Hash128());
}

uint32_t SourceList::join(const UserMeta& peer, ConnectionInterface* connection, const Hash128& fileHash) {
    // A repeated join leaves the creation time alone, so it does not lengthen the entry's life.
    if (SourceEntry* entry = find(&peer)) {
        ++entry->users;
        return entry->generation;
    }
    if (!connection) return 0;
    sendStartUploadRequest(connection, fileHash);
    UserMeta* connected = connection->userMeta();
    if (connected && connected->clientFlag() == 1) sendSourceAnnounce(connection, fileHash);
    auto* entry = new SourceEntry;
    entry->peer = peer;
    entry->created = now();
    // 0 means "not joined" to callers, so the count steps from 4,294,967,295 to 1.
    if (++lastGeneration_ == 0) ++lastGeneration_;
    entry->generation = lastGeneration_;
    entries_.append(entry);
    return entry->generation;
}

// After two joins, the first leave returns 1 and the second deletes the entry and returns 0.
int SourceList::leave(const UserMeta* peer, uint32_t generation) {
    if (!peer || generation == 0) return -1;
    LLIterator it(&entries_);
    while (void* item = it.next()) {
        auto* entry = static_cast<SourceEntry*>(item);
        if (entry->generation != generation || !entry->peer.sameUser(peer)) continue;
        if (--entry->users > 0) return static_cast<int>(entry->users);
        it.removeCurrent();
        delete entry;
        return 0;
    }
    return -1;
}

void SourceList::setRank(const UserMeta* peer, uint32_t rank) {
    if (SourceEntry* entry = find(peer)) entry->rank = rank;
}

SourceEntry* SourceList::findByHash(const Hash128& hash) {
    LLIterator it(&entries_);
    while (void* item = it.next()) {
        auto* entry = static_cast<SourceEntry*>(item);
        if (entry->peer.userHash().equals(hash)) return entry;
    }
    return nullptr;
}

void SourceList::clear() {
    LLIterator it(&entries_);
    while (void* item = it.next()) delete static_cast<SourceEntry*>(item);
    // The loop freed only the entries; the list still holds their old pointers until this call.
    entries_.clear();
}
