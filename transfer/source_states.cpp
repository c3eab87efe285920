/*
 * Drives one file source through its life, each state answering events by handing a new state to
 * source_->switchState. A source starts unasked, connects, fetches the peer's bitmap if it is
 * stale, waits in the queue and transfers once an upload is accepted; silence, errors and unneeded
 * parts lead to the gone, bad and no-needed-parts states. Constructors take connection references,
 * list membership and the transfer count, and destructors give them back. A next state is
 * constructed before switchState is entered, so it takes its references while the old state still
 * holds its own.
 */
#include "transfer/source_states.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "app/application.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "net/ownidentity.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/peerwriters.h"
#include "transfer/sourcelist.h"
#include "transfer/transfermessages.h"

namespace {

// Connections above "maxCon" that sources may still open.
constexpr int kConnectionHeadroom = 2;
// The connection service's connect answers.
enum : int { kConnectLive = 0, kConnectQueued = 1, kConnectGone = 2, kConnectNever = 3 };

} // namespace

// ---- FileSourceState

void FileSourceState::onEnter() { source_->releaseAllRequests(); }

void FileSourceState::noNeededParts() { source_->switchState(new FSS_NoNeededParts(source_)); }

void FileSourceState::markBad() { source_->switchState(new FSS_BadSource(source_)); }

// Clears the backoff that FSS_Gone builds up.
void FileSourceState::seenAgain() { source_->setRetries(0); }

// Compares users, so any connection of this peer passes, not just the one the source holds.
bool FileSourceState::fromPeer(ConnectionInterface* connection) const {
    UserMeta* peer = connection ? connection->userMeta() : nullptr;
    return peer && source_->isPeer(peer);
}

bool FileSourceState::isOwnConnection(ConnectionInterface* connection) const {
    // Without the null test, a null connection would pass for a source that has none.
    return connection && connection == source_->connection();
}

void FileSourceState::connected(ConnectionInterface* connection) {
    if (!connection) return;
    // The bitmap has to be current before choosing between queue and no needed parts; if the peer
    // can be asked for it, that choice moves to FSS_WaitForChunksBQ::bitmapChanged.
    if (!source_->bitmapFresh()) {
        if (sendFileStatusRequest(connection, source_->download())) {
            source_->switchState(new FSS_WaitForChunksBQ(source_));
            return;
        }
        // An old peer asked for a one-part file sends no status.
        source_->markBitmapFull();
    }
    if (source_->peerHasNeededCrumb())
        source_->switchState(new FSS_OnQueue(source_));
    else
        noNeededParts();
}

bool FileSourceState::uploadAccepted() {
    source_->switchState(new FSS_Transfering(source_));
    return true;
}

void FileSourceState::connectionClosed() { source_->switchState(new FSS_Unasked(source_)); }

// The rank is taken from the source's own connection or, while it has none, from any connection of
// the same peer. With a connection of its own, ranks arriving over others are ignored.
void FileSourceState::queueDataReceived(ConnectionInterface* connection, int rank) {
    if ((!source_->connection() && fromPeer(connection)) || isOwnConnection(connection))
        source_->setQueueRank(rank);
}

bool FileSourceState::peerGone(UserMeta* peer) {
    if (!peer || !source_->isPeer(peer)) return false;
    source_->switchState(new FSS_Gone(source_));
    return true;
}

// For leaving a state in which the peer has granted a slot. Without a connection there is nobody
// to tell and this is a plain switch.
void FileSourceState::giveSlotBackAndSwitch(FileSourceState* next) {
    ConnectionInterface* connection = source_->connection();
    // Built before the switch, so its reference is taken while this state
    // still holds one.
    OpenDLSlotMQM* message = connection ? new OpenDLSlotMQM(*source_->peer(), connection) : nullptr;
    source_->switchState(next);
    // Posted last, so the source is already in its next state when the message is handled.
    if (message) postMessage(message, 0);
}

// ---- PeerInterestedFSS

PeerInterestedFSS::PeerInterestedFSS(FileSource* source, int code, int kind)
    : FileSourceState(source, code), kind_(kind) {
    holdConnection(source->connection());
}

PeerInterestedFSS::~PeerInterestedFSS() {
    // A reference is given back only while the held connection is still the source's; the pointer
    // is not touched otherwise. The kind has to be the one used when taking it, since addUser
    // pairs with removeUser and retain with release.
    if (!held_ || held_ != source_->connection()) return;
    if (kind_ == 1)
        held_->removeUser();
    else
        held_->release();
}

void PeerInterestedFSS::holdConnection(ConnectionInterface* connection) {
    // Calling this again for the same connection takes no second reference, which the destructor
    // would not give back.
    if (!connection || connection == held_) return;
    // One reference at a time: one for a connection that is not the
    // source's any more is not given back (it went).
    held_ = connection;
    if (kind_ == 1)
        held_->addUser();
    else
        held_->retain();
}

void PeerInterestedFSS::connected(ConnectionInterface* connection) {
    // Held before the base call, because that call may already switch to another state.
    holdConnection(connection);
    FileSourceState::connected(connection);
}

// ---- FSS_Unasked

bool FSS_Unasked::tryConnect() {
    ConnectionService* service = ConnectionService::current();
    // Here and at the connection limit the source simply stays unasked, to be tried again later.
    if (!service) return true;
    // With maxCon at 50, an attempt is still made at 51 connections and refused at 52.
    if (service->connectionCount() >= OwnIdentity::instance().maxCon + kConnectionHeadroom) return true;
    // The peer is already queued for another source, so its record and rank are reused and no
    // connection is opened. Both are set before FSS_OnQueue is built, since its constructor joins
    // the list with this source.
    if (SourceEntry* entry = SourceList::instance().find(source_->peer())) {
        source_->setPeerRecord(entry->peer);
        source_->setQueueRank(static_cast<int>(entry->rank));
        source_->switchState(new FSS_OnQueue(source_));
        return true;
    }
    DLPool& pool = DLPool::instance();
    // The permit is spent before the attempt, so a failed connect uses it up too.
    pool.connectionPermit = false;
    pool.msSincePermitUsed = 0;
    // Matches none of the answers below, so if connect leaves it untouched the state does not
    // change.
    int result = -1;
    // connect works on a copy, so whatever it does to the record leaves the source's own alone.
    UserMeta peer(*source_->peer());
    ConnectionInterface* connection = service->connect(&peer, result, false, 0);
    if (connection) {
        // Sent through the source, which continues as for a connection that came up later.
        source_->connected(connection);
        return true;
    }
    switch (result) {
    case kConnectNever: source_->switchState(new FSS_BadSource(source_)); break;
    case kConnectGone: source_->switchState(new FSS_Gone(source_)); break;
    case kConnectQueued: source_->switchState(new FSS_WaitForConnection(source_)); break;
    default: break;
    }
    return true;
}

// A rank means the peer already has us in its queue, so the source joins the queue without
// connecting.
void FSS_Unasked::queueDataReceived(ConnectionInterface* connection, int rank) {
    if (!fromPeer(connection)) return;
    source_->setQueueRank(rank);
    source_->switchState(new FSS_OnQueue(source_));
}

// ---- FSS_WaitForConnection

bool FSS_WaitForConnection::tick(int elapsedMs) {
    timerMs_ += elapsedMs;
    // The limit itself still counts as waiting; only going past it gives the peer up as gone.
    if (timerMs_ > kTimeoutMs) source_->switchState(new FSS_Gone(source_));
    return true;
}

// ---- FSS_WaitForChunksBQ

void FSS_WaitForChunksBQ::bitmapChanged() {
    // No slot has been granted yet, so unlike in FSS_WaitForChunks there is nothing to give back.
    if (source_->peerHasNeededCrumb())
        source_->switchState(new FSS_OnQueue(source_));
    else
        source_->switchState(new FSS_NoNeededParts(source_));
}

bool FSS_WaitForChunksBQ::error(ConnectionInterface* connection) {
    // Errors on other connections are left unhandled, which false reports.
    if (!isOwnConnection(connection)) return false;
    source_->switchState(new FSS_BadSource(source_));
    return true;
}

// ---- FSS_OnQueue

FSS_OnQueue::FSS_OnQueue(FileSource* source) : FileSourceState(source, 3) {
    // May be null, as when tryConnect reuses another source's queue entry.
    held_ = source->connection();
    if (held_) held_->retain();
    membership_ = SourceList::instance().join(source);
}

FSS_OnQueue::~FSS_OnQueue() {
    SourceList::instance().leave(source_->peer(), membership_);
    // held_ is null once the reference was given back early, so it is not released twice.
    if (held_ && held_ == source_->connection()) held_->release();
}

// Unlike the base, this keeps the state: a place in the queue does not depend on an open
// connection.
void FSS_OnQueue::connectionClosed() {
    if (held_) held_->release();
    held_ = nullptr;
}

void FSS_OnQueue::pause() { source_->switchState(new FSS_Paused(source_)); }

void FSS_OnQueue::queueDataReceived(ConnectionInterface* connection, int rank) {
    FileSourceState::queueDataReceived(connection, rank);
    // Ranked: the peer knows us; the connection may idle out now.
    if (isOwnConnection(connection) && connection == held_) {
        // Clearing held_ afterwards keeps the destructor from releasing it again.
        held_->release();
        held_ = nullptr;
    }
}

bool FSS_OnQueue::tick(int elapsedMs) {
    timerMs_ += elapsedMs;
    // The limit follows the kind of peer; past it the source is asked afresh rather than given up.
    const int limit = source_->isNewerPeer() ? kNewerPeerTimeoutMs : kTimeoutMs;
    if (timerMs_ > limit) source_->switchState(new FSS_Unasked(source_));
    return true;
}

// The upload pool's horde partners come with the uploads: none yet.
bool FSS_OnQueue::isHordePartner() { return false; }

// ---- FSS_WaitForChunks

void FSS_WaitForChunks::markBad() { giveSlotBackAndSwitch(new FSS_BadSource(source_)); }

void FSS_WaitForChunks::bitmapChanged() {
    // This state is entered from a running transfer, so a useful bitmap leads straight back to
    // transferring, not to the queue.
    if (source_->peerHasNeededCrumb())
        source_->switchState(new FSS_Transfering(source_, 0));
    else
        giveSlotBackAndSwitch(new FSS_NoNeededParts(source_));
}

// The peer itself took the slot back, so no message about giving it up is posted.
bool FSS_WaitForChunks::queued(ConnectionInterface* connection) {
    if (!isOwnConnection(connection)) return false;
    source_->switchState(new FSS_OnQueue(source_));
    return true;
}

bool FSS_WaitForChunks::error(ConnectionInterface* connection) {
    if (!isOwnConnection(connection)) return false;
    giveSlotBackAndSwitch(new FSS_BadSource(source_));
    return true;
}

// ---- FSS_Transfering

FSS_Transfering::FSS_Transfering(FileSource* source, int kind) : PeerInterestedFSS(source, 5, kind) {
    // Counts the FSS_Transfering objects alive; the destructor is its counterpart.
    ++DLPool::instance().transferringSources;
}

FSS_Transfering::~FSS_Transfering() { --DLPool::instance().transferringSources; }

// The rate of the whole connection, not of this file alone; 0 without one, which takeOver treats
// as slowest.
double FSS_Transfering::speed() {
    ConnectionInterface* connection = source_->connection();
    return connection ? connection->inRate() : 0;
}

void FSS_Transfering::noNeededParts() {
    // A stale bitmap may hide new parts, so the peer is asked again before the slot is given up.
    if (!source_->bitmapFresh()) {
        if (sendFileStatusRequest(source_->connection(), source_->download())) {
            source_->switchState(new FSS_WaitForChunks(source_, 0));
            return;
        }
        // No status can be had, so every part is assumed present and picking starts over.
        // requestBlocks can lead back here, and the bitmap has to be fresh by then or the two
        // would call each other without end.
        source_->markBitmapFull();
        requestBlocks();
        return;
    }
    giveSlotBackAndSwitch(new FSS_NoNeededParts(source_));
}

void FSS_Transfering::pause() { giveSlotBackAndSwitch(new FSS_Paused(source_)); }

void FSS_Transfering::markBad() { giveSlotBackAndSwitch(new FSS_BadSource(source_)); }

void FSS_Transfering::requestBlocks() {
    // These point at the source's own three slots, so what pickInto stores is what gets sent.
    uint32_t* starts = source_->requestStarts();
    uint32_t* ends = source_->requestEnds();
    bool picked = false;
    bool busy = false;
    for (int i = 0; i < 3; ++i) {
        // An end of 0 marks a free slot; any other is a request still outstanding.
        if (ends[i] != 0) {
            busy = true;
            continue;
        }
        // Unrequested data comes first; only when there is none is a slower source relieved of
        // some.
        if (source_->pickInto(i) || takeOver(i)) picked = true;
    }
    // One new range is enough to send a message, and it carries all three slots, the outstanding
    // ones included.
    if (picked) {
        ConnectionInterface* connection = source_->connection();
        Download* download = source_->download();
        if (!firstRequestSent_) {
            // The protocol-handler extras: no handler is attached yet.
            sendPartRequestWithExtra(connection, download, starts, ends, nullptr);
            firstRequestSent_ = true;
        } else if (download) {
            sendPartRequest(connection, download->fileHash(), starts, ends);
        }
        return;
    }
    // With slots 0 and 1 outstanding and nothing found for slot 2, the source just waits; only
    // with all three empty has the peer nothing left to offer.
    if (!busy) noNeededParts();
}

// Frees a range held by a slower source of the same download and picks for slot i. Returns whether
// slot i got one.
bool FSS_Transfering::takeOver(int i) {
    Download* download = source_->download();
    if (!download) return false;
    std::vector<FileSourceInterface*> others;
    LLIterator it(&download->sources());
    while (void* item = it.next()) others.push_back(static_cast<FileSourceInterface*>(item));
    // Slowest first; equal speeds: the object at the higher address first.
    std::stable_sort(others.begin(), others.end(), [](FileSourceInterface* a, FileSourceInterface* b) {
        const double sa = a->speed(), sb = b->speed();
        if (sa != sb) return sa < sb;
        return std::greater<FileSourceInterface*>()(a, b);
    });
    const double mine = speed();
    const BoolArray* bitmap = source_->peerBitmap();
    for (FileSourceInterface* other : others) {
        if (other == source_) continue;
        const int code = other->stateCode();
        // 5 is the code of FSS_Transfering.
        if (code != 5 && code != 10) continue;
        // The list runs from slow to fast, so once this source is not fast enough against one, it
        // is not against the rest either and the search ends.
        if (mine <= other->speed() * kTakeOverRatio) return false;
        uint32_t starts[3], ends[3];
        other->requestedRanges(starts, ends);
        // From the last slot back, since slot 0 is the one dataReceived watches for completion and
        // so the likeliest to be under way.
        for (int j = 2; j >= 0; --j) {
            if (ends[j] == 0) continue;
            const unsigned first = starts[j] / kCrumbSize;
            // Ends are exclusive: a range ending exactly at kCrumbSize has its last byte in crumb
            // 0, and without the subtraction it would count as crumb 1.
            const unsigned last = (ends[j] - 1) / kCrumbSize;
            if (last >= bitmap->count() || !bitmap->get(first) || !bitmap->get(last)) continue;
            // The order matters: the range must be released before pickInto can choose it, and the
            // other source refills only afterwards, so it cannot take the range straight back.
            other->releaseRequest(j);
            const bool picked = source_->pickInto(i);
            other->requestBlocks();
            return picked;
        }
    }
    return false;
}

bool FSS_Transfering::uploadAccepted() {
    // Already transferring, so a further acceptance asks for blocks and keeps the state.
    requestBlocks();
    return true;
}

bool FSS_Transfering::queued(ConnectionInterface* connection) {
    if (!isOwnConnection(connection)) return false;
    source_->switchState(new FSS_OnQueue(source_));
    return true;
}

void FSS_Transfering::dataReceived(ConnectionInterface* connection) {
    if (!isOwnConnection(connection)) return;
    // Only data on the source's own connection counts as activity for tick.
    idleMs_ = 0;
    uint32_t* starts = source_->requestStarts();
    uint32_t* ends = source_->requestEnds();
    Download* download = source_->download();
    PartialFile* partial = download ? download->partialFile() : nullptr;
    // Slot 0 still lacks data as long as its range overlaps. Later slots are not tested, so at
    // most one request completes per call.
    if (ends[0] == 0 || !partial || partial->overlaps(starts[0], ends[0])) return;
    // Request 0 is complete: the others move down one place.
    starts[0] = starts[1], ends[0] = ends[1];
    starts[1] = starts[2], ends[1] = ends[2];
    // Slots A, B, C have become B, C, free; requestBlocks then fills the third and sends B, C and
    // the new range.
    starts[2] = ends[2] = 0;
    requestBlocks();
}

bool FSS_Transfering::error(ConnectionInterface* connection) {
    if (!isOwnConnection(connection)) return false;
    markBad();
    return true;
}

bool FSS_Transfering::tick(int elapsedMs) {
    idleMs_ += elapsedMs;
    // A silent peer is dropped without giving the slot back by message.
    if (idleMs_ > kIdleMs) source_->switchState(new FSS_Unasked(source_));
    return true;
}

bool FSS_Transfering::isHordePartner() { return false; }

// ---- FSS_Gone

FSS_Gone::FSS_Gone(FileSource* source)
    : FileSourceState(source, 7),
      timeoutMs_(std::llround(kBaseTimeoutMs * std::pow(kBackoff, source->retries()))) {}

void FSS_Gone::seenAgain() {
    source_->setRetries(0);
    source_->switchState(new FSS_Unasked(source_));
}

// Even a live connection leads to FSS_Unasked first, not straight into the queue.
void FSS_Gone::connected(ConnectionInterface*) { seenAgain(); }

bool FSS_Gone::tick(int elapsedMs) {
    timerMs_ += elapsedMs;
    // timeoutMs_ was fixed at construction as the base time multiplied by kBackoff once for each
    // earlier retry; with 0 retries it is the base time alone.
    if (timerMs_ <= timeoutMs_) return true;
    source_->setRetries(source_->retries() + 1);
    // The count is raised first, so the expiry that brings it to kMaxRetries ends in
    // FSS_BadSource. seenAgain resets it.
    if (source_->retries() < kMaxRetries)
        source_->switchState(new FSS_Unasked(source_));
    else
        source_->switchState(new FSS_BadSource(source_));
    return true;
}

// ---- FSS_NoNeededParts

bool FSS_NoNeededParts::tick(int) {
    // Waits until the bitmap is out of date; the peer may have gained parts by then, so it is
    // asked again.
    if (!source_->bitmapFresh()) source_->switchState(new FSS_Unasked(source_));
    return true;
}

void FSS_NoNeededParts::bitmapChanged() {
    if (source_->peerHasNeededCrumb()) source_->switchState(new FSS_Unasked(source_));
}

bool FSS_NoNeededParts::uploadAccepted() {
    // A fresh bitmap shows nothing worth fetching, so the slot is declined; with a stale one it is
    // taken, and the transfer asks for a new status if it finds nothing to pick.
    if (source_->bitmapFresh()) return false;
    return FileSourceState::uploadAccepted();
}

bool FSS_NoNeededParts::isHordePartner() { return false; }

// ---- FSS_Paused

void FSS_Paused::resume() { source_->switchState(new FSS_Unasked(source_)); }
