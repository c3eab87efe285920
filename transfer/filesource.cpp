/*
 * Drives one peer as a source of a download: it keeps the peer's record, its connection, its crumb
 * bitmap and up to three requested ranges, and hands most events to a state object that
 * switchState replaces. Each crumb in the bitmap counts the current state's weight in the
 * download's progress table, so a change of state or bitmap must move the table in the same step.
 * Picked ranges come from that table too and go back to it when they are released or the source is
 * destroyed. Without a download, or while it has no table, those steps are skipped.
 */
#include "transfer/filesource.h"

#include "transfer/uploadpool.h"

#include "meta/filemeta.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "transfer/dlprogress.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "transfer/peerwriters.h"
#include "transfer/source_states.h"
#include "transfer/uploadpool.h"

namespace {

// By the download's priority 0..3.
constexpr double kScoreFactor[4] = {0.75, 1.0, 1.25, 2.0};
// Added after the multiplication, so a source with speed 0 still ranks by priority: 0 and 1 score
// 0, 2 scores 1 and 3 scores 2.
constexpr double kScoreAddend[4] = {0, 0, 1, 2};
constexpr double kHordeSpeedFactor = 1.2;
// Puts a horde partner with speed 0 just ahead of another idle source of the same priority.
constexpr double kHordeBonus = 0.01;

} // namespace

// The bitmap's size is fixed here from the download's crumb count, and later bitmaps must match
// it. The first state is set directly, not through switchState, so no onEnter runs and no weight
// moves.
FileSource::FileSource(const UserMeta& peer, Download* download, ConnectionInterface* connection)
    : state_(nullptr), bitmap_(download ? download->crumbCount() : 0), peer_(peer), download_(download) {
    state_ = new FSS_Unasked(this);
    if (!connection) {
        // The lookup goes by the peer's record, which is replaced below by the connection's own
        // record when that has one.
        ConnectionService* service = ConnectionService::current();
        connection = service ? service->findConnection(&peer_) : nullptr;
    }
    if (!connection) return;
    connection_ = connection;
    if (UserMeta* connected = connection->userMeta()) peer_ = *connected;
    askNameAndTags();
}

FileSource::~FileSource() {
    // No slot or invitation keeps this source as its horde partner.
    UploadPool::instance().forgetSource(this);
    // Read while the state still exists; the table is lowered by it once the state is gone.
    const int weight = state_->weight();
    delete state_;
    state_ = nullptr;
    // What the last state added, not always 1.
    moveWeight(-weight);
    // The download and its table must still be alive here, since both the weight and the ranges
    // are handed back to them.
    releaseAllRequests();
}

// A known file name means the peer has answered before, so nothing is asked again. Link tags are
// asked for only when there is a partial file to take them.
void FileSource::askNameAndTags() {
    if (!peerFileName_.is_empty() || !connection_ || !download_) return;
    sendFileNameRequest(connection_, download_->fileHash());
    if (PartialFile* partial = download_->partialFile()) sendLinkTagRequest(connection_, partial->meta());
}

void FileSource::moveWeight(int delta) {
    DLProgress* table = download_ ? download_->progress() : nullptr;
    if (table && delta != 0) table->changeWeight(bitmap_, delta);
}

// Takes ownership of next and deletes the old state. A state that calls this from one of its own
// methods is gone on return and must not touch its members afterwards. A null next changes
// nothing.
void FileSource::switchState(FileSourceState* next) {
    if (!next) return;
    // Both weights are read before the delete. Going from weight 1 to weight 3 moves every crumb
    // the peer has by 2.
    const int newWeight = next->weight();
    const int oldWeight = state_->weight();
    delete state_;
    state_ = next;
    // The weights move first: onEnter may switch again, and each switch
    // moves its own difference.
    moveWeight(newWeight - oldWeight);
    state_->onEnter();
}

double FileSource::speed() { return state_->speed(); }

int FileSource::stateCode() { return state_->code(); }

const char* FileSource::peerName() {
    const char* name = peer_.name();
    return name ? name : "";
}

void FileSource::pause() { state_->pause(); }
void FileSource::resume() { state_->resume(); }
void FileSource::markBad() { state_->markBad(); }
void FileSource::reportBad() { state_->reportBad(); }
void FileSource::reportBadIfActive() { state_->reportBadIfActive(); }
void FileSource::seenAgain() { state_->seenAgain(); }

void FileSource::connectionClosed(ConnectionInterface* connection) {
    if (!connection || connection != connection_) return;
    // Forgotten first: the connection is going, no state gives it a
    // reference back.
    connection_ = nullptr;
    state_->connectionClosed();
}

bool FileSource::fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap) {
    if (!connection || connection != connection_) return false;
    // A bitmap of another length cannot describe this file's crumbs, so it is refused and the old
    // one stays.
    if (bitmap.count() != bitmap_.count()) return false;
    bitmapAgeMs_ = 0;
    bitmapFresh_ = true;
    // The table needs the old bits and the new ones to move the weights, so this comes before the
    // copy overwrites the old bits.
    if (DLProgress* table = download_ ? download_->progress() : nullptr)
        table->changeCrumbs(bitmap_, bitmap, state_->weight());
    bitmap_.copyFrom(&bitmap);
    state_->bitmapChanged();
    return true;
}

// Takes the same steps as a received bitmap, but the state is not told through bitmapChanged.
void FileSource::markBitmapFull() {
    bitmapAgeMs_ = 0;
    bitmapFresh_ = true;
    BoolArray full(bitmap_.count());
    full.setAll(true);
    if (DLProgress* table = download_ ? download_->progress() : nullptr)
        table->changeCrumbs(bitmap_, full, state_->weight());
    bitmap_.copyFrom(&full);
}

// True means the message came on this source's connection, even if the crumb was known or out of
// range. Only a bit that was clear adds weight, so a repeated announcement is not counted twice.
// The age restarts, but a stale bitmap is not made fresh by one crumb.
bool FileSource::peerHasCrumb(ConnectionInterface* connection, unsigned crumb) {
    if (!connection || connection != connection_) return false;
    if (crumb < bitmap_.count() && !bitmap_.get(crumb)) {
        bitmapAgeMs_ = 0;
        if (DLProgress* table = download_ ? download_->progress() : nullptr)
            table->changeWeight2(crumb, state_->weight());
        bitmap_.set(crumb, true);
        state_->bitmapChanged();
    }
    return true;
}

void FileSource::announceCrumb(unsigned crumb) {
    if (!connection_ || !download_ || !announcesCrumbsTo()) return;
    sendCrumbAvailable(connection_, download_->fileHash(), crumb);
}

void FileSource::connected(ConnectionInterface* connection) {
    if (!connection) return;
    if (!connection_) {
        UserMeta* connected = connection->userMeta();
        ConnectionService* service = ConnectionService::current();
        // A low-id peer is known by the call-back it was asked for.
        const bool calledBack = service && service->callbackAnswers(connection, &peer_);
        // The match uses the old record, so it must come before the record is replaced below.
        if (!connected || !(peer_.sameUser(connected) || calledBack)) return;
        connection_ = connection;
        // What was learned over an earlier connection starts over: retries, and the bitmap's
        // freshness and age. The bits themselves stay, and so does their weight in the table.
        retries_ = 0;
        bitmapFresh_ = false;
        bitmapAgeMs_ = 0;
        peer_ = *connected;
        askNameAndTags();
    } else if (connection != connection_) {
        return;
    }
    state_->connected(connection);
}

bool FileSource::queued(ConnectionInterface* connection) { return state_->queued(connection); }

void FileSource::queueDataReceived(ConnectionInterface* connection, int rank) {
    state_->queueDataReceived(connection, rank);
}

bool FileSource::error(ConnectionInterface* connection) { return state_->error(connection); }

bool FileSource::tryConnect() { return state_->tryConnect(); }

bool FileSource::requestHashSet() {
    if (!connection_ || !download_) return false;
    sendHashSetRequest(connection_, download_->fileHash());
    return true;
}

void FileSource::dataReceived(ConnectionInterface* connection) { state_->dataReceived(connection); }

// A slot may arrive on a connection this source does not hold. It counts when the record there is
// the same user, and connected adopts that connection only if none is held yet.
bool FileSource::uploadAccepted(ConnectionInterface* connection) {
    if (connection != connection_) {
        UserMeta* peer = connection ? connection->userMeta() : nullptr;
        if (!peer || !peer_.sameUser(peer)) return false;
        connected(connection);
        // The state may have been replaced: ask the current one.
    }
    return state_->uploadAccepted();
}

void FileSource::fileNameReceived(const char* name, ConnectionInterface* connection) {
    UserMeta* peer = connection ? connection->userMeta() : nullptr;
    // The sender is matched by its user record, not by the held connection, so the name is taken
    // from any connection of that peer.
    if (name && peer && peer_.sameUser(peer)) peerFileName_ = name;
}

bool FileSource::peerGone(UserMeta* peer) { return state_->peerGone(peer); }

void FileSource::peerQueueLeft(const UserMeta* peer) {
    if (isPeer(peer) && state_->code() == kOnQueue) switchState(new FSS_Unasked(this));
}

void FileSource::requestedRanges(uint32_t starts[3], uint32_t ends[3]) {
    for (int i = 0; i < 3; ++i) {
        starts[i] = starts_[i];
        ends[i] = ends_[i];
    }
}

void FileSource::requestBlocks() { state_->requestBlocks(); }

// Compaction moves each later slot at most once. With A, B, C outstanding, releasing 0 leaves B,
// free, C; releasing 0 again then moves C down to slot 0. Callers must test ends for 0 rather than
// expect the used slots to be adjacent.
void FileSource::releaseRequest(int i) {
    if (i < 0 || i > 2) return;
    DLProgress* table = download_ ? download_->progress() : nullptr;
    if (table && ends_[i] != 0) table->releaseRange(starts_[i], ends_[i]);
    starts_[i] = ends_[i] = 0;
    if (ends_[1] == 0 && ends_[2] != 0) {
        starts_[1] = starts_[2], ends_[1] = ends_[2];
        starts_[2] = ends_[2] = 0;
    }
    if (ends_[0] == 0 && ends_[1] != 0) {
        starts_[0] = starts_[1], ends_[0] = ends_[1];
        starts_[1] = ends_[1] = 0;
    }
}

void FileSource::releaseAllRequests() {
    DLProgress* table = download_ ? download_->progress() : nullptr;
    for (int i = 0; i < 3; ++i) {
        if (table && ends_[i] != 0) table->releaseRange(starts_[i], ends_[i]);
        starts_[i] = ends_[i] = 0;
    }
}

// Slot i is overwritten without giving back what it held, so it should be free before the call.
// When no block is found it stays as it was.
bool FileSource::pickInto(int i) {
    DLProgress* table = download_ ? download_->progress() : nullptr;
    if (!table || i < 0 || i > 2) return false;
    uint32_t start = 0, end = 0;
    if (!table->pickBlock(bitmap_, start, end, isNewerPeer() ? 0 : kOldPeerBlock)) return false;
    starts_[i] = start;
    ends_[i] = end;
    return true;
}

bool FileSource::tick(int elapsedMs) {
    bitmapAgeMs_ += elapsedMs;
    // A bitmap aged exactly 900000 ms is still fresh. The bits are kept after that; only the flag
    // drops.
    if (bitmapAgeMs_ > kBitmapLifeMs) {
        bitmapAgeMs_ = 0;
        bitmapFresh_ = false;
    }
    return state_->tick(elapsedMs);
}

bool FileSource::usesConnection(ConnectionInterface* connection) {
    return connection && connection == connection_;
}

// The block must lie within a single request: with 0-184320 outstanding, 10240-20480 is expected,
// but a block running across two requests is not.
bool FileSource::expectsRange(uint32_t start, uint32_t end) {
    if (state_->code() != kTransferring || start >= end) return false;
    for (int i = 0; i < 3; ++i)
        if (ends_[i] != 0 && start >= starts_[i] && end <= ends_[i]) return true;
    return false;
}

// At speed 10 and priority 3 a source scores 10 x 2 + 2 = 22, and a horde partner 10 x 1.2 x 2 + 2
// + 0.01 = 26.01. A missing download or a priority outside 0..3 counts as priority 1.
double FileSource::score() {
    int p = download_ ? download_->priority() : 1;
    if (p < 0 || p > 3) p = 1;
    const double s = speed();
    if (state_->isHordePartner()) return s * kHordeSpeedFactor * kScoreFactor[p] + kScoreAddend[p] + kHordeBonus;
    return s * kScoreFactor[p] + kScoreAddend[p];
}

bool FileSource::isNewerPeer() {
    // While connected, the live record's flag decides alone; the stored tag is not consulted even
    // if that record is missing.
    if (connection_) {
        UserMeta* connected = connection_->userMeta();
        return connected && connected->clientFlag() == 1;
    }
    return peer_.intTag("pr") >= 1;
}

bool FileSource::announcesCrumbsTo() { return state_->announcesCrumbs() && isNewerPeer(); }

// Without a partial file there are no verified crumbs to offer, so the answer is false.
bool FileSource::peerNeedsFromUs() {
    PartialFile* partial = download_ ? download_->partialFile() : nullptr;
    return partial && partial->peerLacksOurCrumb(bitmap_);
}

bool FileSource::peerHasNeededCrumb() const {
    PartialFile* partial = download_ ? download_->partialFile() : nullptr;
    return partial && partial->peerHasNeededCrumb(bitmap_);
}
