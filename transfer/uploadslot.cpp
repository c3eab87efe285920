/*
 * Serves a file to one peer per slot and carries an invitation up to that point. An AcceptedEntry
 * connects to a peer and tells it that it is accepted; when the peer's part request arrives, serve
 * picks a slot, createUpload opens the shared file or the running download, and start puts the
 * upload into the slot and sends a displaced peer back to the queue. Slots and entries each own a
 * reference on what they hold, and createUpload hands one to its caller. upload_ is changed only
 * under the slot's mutex, while messages, releases and calls into the pool are made outside it.
 */
#include "transfer/uploadslot.h"

#include "app/appui.h"
#include "app/uicallbacks.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/report.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/peerwriters.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "transfer/upload.h"
#include "transfer/uploadpool.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/string/zustring.h"

namespace {

// zu_open flags: read, and read buffered ("bufferFiles").
constexpr int kOpenRead = 1;
constexpr int kOpenBuffered = 129;
// The rank a peer whose slot went away is told.
constexpr uint32_t kPutBackRank = 1;

void slotChanged(UploadSlot* slot) {
    if (TransferUI* ui = TransferUI::current()) ui->uploadSlotChanged(slot);
}

// Whether the shared file on disk is still the one that was hashed.
bool unchangedSinceHashed(const FileMeta& file) {
    zu_file_info info;
    if (!zu_stat(file.path(), &info) || info.is_dir) return false;
    if (info.size != file.size()) return false;
    // A date of 0 leaves the size as the only check. Otherwise the low 32 bits of the modification
    // time must match exactly.
    return file.date() == 0 || uint32_t(info.mtime) == file.date();
}

}  // namespace

// ---------------------------------------------------------------- UploadSlot

UploadSlot::UploadSlot() { slotChanged(this); }

UploadSlot::~UploadSlot() {
    Upload* upload;
    {
        zu_mutex_guard hold(mutex_);
        // Detached first, so the slot already reads as empty when putBack asks the pool whether
        // the peer is being served; a served peer would not be queued.
        upload = upload_;
        upload_ = nullptr;
    }
    if (!upload) return;
    // Only a peer that is still connected is put back. It goes to the front of its group, hence
    // the rank it is told.
    if (ConnectionInterface* c = upload->connection()) {
        UploadPool::instance().queue().putBack(&upload->peer(), upload->fileHash());
        sendOutOfPartRequests(c);
        sendQueueRank(c, kPutBackRank);
    }
    upload->setPaused(true);
    upload->release();
}

double UploadSlot::speed() {
    zu_mutex_guard hold(mutex_);
    return upload_ ? upload_->speed() : 0;
}

bool UploadSlot::copyPeer(UserMeta* out) {
    zu_mutex_guard hold(mutex_);
    if (!upload_) return false;
    if (out) *out = upload_->peer();
    return true;
}

const char* UploadSlot::fileName(zu_str* out) {
    zu_mutex_guard hold(mutex_);
    // The name is copied into out under the mutex and the answer points into out, so it stays good
    // after the upload has ended.
    if (!out) return "";
    *out = upload_ ? upload_->fileName() : "";
    return out->c_str();
}

const Hash128* UploadSlot::fileHash() {
    zu_mutex_guard hold(mutex_);
    // Points into the upload, so it is good only while that upload lives; UploadQueue::save copies
    // it at once.
    return upload_ ? &upload_->fileHash() : nullptr;
}

double UploadSlot::score() {
    zu_mutex_guard hold(mutex_);
    if (!upload_) return kEmptyScore;
    // A horde upload is rated by its source's present score, not by the file's priority.
    // hordeSource_ stays set when an upload ends, but the test above hides it until start
    // overwrites it.
    if (hordeSource_) return hordeSource_->score() + kHordeScore;
    return upload_->priority();
}

uint32_t UploadSlot::sentBytes() {
    zu_mutex_guard hold(mutex_);
    return upload_ ? upload_->sentBytes() : 0;
}

void UploadSlot::uploadEnded(Upload* upload) {
    {
        zu_mutex_guard hold(mutex_);
        // An end reported twice, or for an upload already replaced, stops here, so the slot's
        // reference is given back just once.
        if (!upload || upload != upload_) return;
        upload_ = nullptr;
    }
    // Outside the mutex: the release may end the upload, whose end reaches
    // the slots again.
    upload->setClosed(true);
    upload->release();
    UploadPool::instance().slotManager().slotFreed();
    slotChanged(this);
}

void UploadSlot::start(Upload* upload, FileSourceInterface* hordeSource) {
    if (!upload) return;
    upload->retain();
    if (Upload* old = upload_) {
        // The old upload's connection is held until its peer has joined
        // the queue again.
        ConnectionInterface* oldConnection = old->connection();
        if (oldConnection) oldConnection->retain();
        // Copied because uploadEnded may delete the old upload together with its peer and hash.
        const UserMeta oldPeer = old->peer();
        const Hash128 oldHash = old->fileHash();
        // A peer whose new upload uses the same connection goes on being served, so it is not told
        // to stop.
        if (oldConnection && oldConnection != upload->connection()) sendOutOfPartRequests(oldConnection);
        // Must come before join: while the old upload fills the slot, its peer counts as served
        // and would not be queued.
        uploadEnded(old);
        if (oldConnection) {
            // A connected peer goes to the back of its group and has a rank queued. Without a
            // connection there is nobody to tell, and the peer goes to the front instead.
            UploadPool::instance().queue().join(oldConnection, oldHash);
            oldConnection->release();
        } else {
            UploadPool::instance().queue().putBack(&oldPeer, oldHash);
        }
    }
    {
        // Both change under one lock, so score cannot rate this upload by the previous one's horde
        // source.
        zu_mutex_guard hold(mutex_);
        upload_ = upload;
        hordeSource_ = hordeSource;
    }
    slotChanged(this);
    UploadPool::instance().slotManager().slotStarted();
}

bool UploadSlot::takeRequest(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                             ConnectionInterface* connection) {
    if (!upload_ || !connection || upload_->connection() != connection) return false;
    if (upload_->fileHash().equals(hash)) {
        upload_->addRequest(starts[0], starts[1], starts[2], ends[0], ends[1], ends[2]);
        return true;
    }
    // The peer now asks for another file on the same connection. The new upload is made before the
    // old one ends, so a failure leaves the old one running; the request counts as taken either
    // way.
    if (Upload* made = createUpload(hash, starts, ends, connection, nullptr, nullptr)) {
        uploadEnded(upload_);
        zu_mutex_guard hold(mutex_);
        // The factory's reference becomes the slot's.
        upload_ = made;
    }
    return true;
}

bool UploadSlot::endIfConnectionLost(ConnectionInterface* connection) {
    if (!upload_ || !upload_->connectionLost(connection)) return false;
    uploadEnded(upload_);
    return true;
}

void UploadSlot::tickUpload(int elapsedMs) {
    if (upload_) upload_->tick(elapsedMs);
}

void UploadSlot::pauseUpload() {
    if (upload_) upload_->setPaused(true);
}

void UploadSlot::resumeUpload() {
    if (upload_) upload_->setPaused(false);
}

const char* UploadSlot::peerName() {
    zu_mutex_guard hold(mutex_);
    return upload_ ? upload_->peer().name() : nullptr;
}

// ---------------------------------------------------------------- AcceptedEntry

AcceptedEntry::AcceptedEntry(const UserMeta& peer, const Hash128& hash, FileSourceInterface* hordeSource)
    : hash_(hash), peer_(peer), hordeSource_(hordeSource) {
    // Runs at once, so the entry may already be finished when the constructor returns, for
    // instance when there is no connection service.
    invite();
}

AcceptedEntry::~AcceptedEntry() {
    // An invitation that was neither used nor given up returns its peer to the front of the queue;
    // finish prevents this.
    if (!finished_) UploadPool::instance().queue().putBack(&peer_, hash_);
    if (connection_) connection_->release();
}

void AcceptedEntry::accept(ConnectionInterface* connection) {
    // Only the first connection is held; a later one from the same peer is sent the acceptance but
    // not retained.
    if (!connection_) {
        connection_ = connection;
        connection_->retain();
    }
    sendAcceptUpload(connection);
}

void AcceptedEntry::finish() {
    finished_ = true;
    if (connection_) connection_->release();
    connection_ = nullptr;
}

void AcceptedEntry::invite() {
    timer_ = 0;
    retry_ = false;
    ConnectionService* service = ConnectionService::current();
    if (!service) {
        finish();
        return;
    }
    int result = 0;
    ConnectionInterface* c = service->connect(&peer_, result, false, 0);
    if (c) {
        // Pending ranks go out at the end of the pass, so one left here would reach the peer after
        // its acceptance.
        UploadPool::instance().dropPendingRanks(c);
        accept(c);
        return;
    }
    // With 4 the timer starts at kRetryTimerMs and tick invites again once it passes kInviteMs.
    // With 1 the entry just waits for connected until tick lets it expire. Other results give the
    // invitation up.
    if (result == 4) {
        timer_ = kRetryTimerMs;
        retry_ = true;
    } else if (result != 1) {
        finish();
    }
}

bool AcceptedEntry::connected(ConnectionInterface* connection) {
    if (finished_ || !connection || !peer_.sameUser(connection->userMeta())) return false;
    accept(connection);
    timer_ = kConnectedTimerMs;
    return true;
}

bool AcceptedEntry::tick(int elapsedMs) {
    if (finished_) return false;
    timer_ += elapsedMs;
    // Up to and including kInviteMs the entry waits. After that it is invited again or expires;
    // true is answered even if the new invitation finishes at once, and the next tick then answers
    // false.
    if (timer_ <= kInviteMs) return true;
    timer_ = 0;
    if (retry_) {
        invite();
        return true;
    }
    // Expired: not put back.
    finish();
    return false;
}

bool AcceptedEntry::serve(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                          ConnectionInterface* connection, IProtocolHandler* handler, const char* handlerText) {
    if (finished_ || !connection || !peer_.sameUser(connection->userMeta())) return false;
    UploadPool& pool = UploadPool::instance();
    // Looks up the file of the invitation, while the upload below is made for the requested hash,
    // which may differ. Only the download's existence matters here, so its reference is given back
    // right away.
    Download* downloading = DLPool::instance().findDownload(hash_);
    UploadSlot* slot = downloading ? pool.pickSlotKeepingBest() : pool.pickLowestSlot();
    if (downloading) downloading->release();
    // The request is taken but the entry stays unfinished, so a later request can still be served
    // before it expires.
    if (!slot) return true;
    if (Upload* upload = createUpload(hash, starts, ends, connection, handler, handlerText)) {
        slot->start(upload, hordeSource_);
        // start took its own reference.
        upload->release();
        pool.slotTaken(this, slot);
    }
    // The invitation is used up even when no upload could be made.
    finish();
    return true;
}

bool AcceptedEntry::markFinishedIfPeer(const UserMeta* peer) {
    if (!peer || !peer_.sameUser(peer)) return false;
    finish();
    return true;
}

bool AcceptedEntry::markFinishedIfPeer(ConnectionInterface* connection, bool live) {
    if (!connection) return false;
    // A connection being destroyed must not be released, so the pointer is dropped before finish
    // could do so. On a live one finish gives the reference back.
    if (!live && connection_ == connection) connection_ = nullptr;
    return markFinishedIfPeer(connection->userMeta());
}

// ---------------------------------------------------------------- the factory

Upload* createUpload(const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3],
                     ConnectionInterface* connection, IProtocolHandler* handler, const char* handlerText) {
    // Plug-in uploads are not part of this client: a handler changes
    // nothing.
    (void)handler;
    (void)handlerText;
    if (!connection) return nullptr;
    TransferGateway* gateway = TransferGateway::current();
    FileMeta* shared = gateway ? gateway->accessGateway().findSharedFileForPeer(hash, connection->userMeta(), nullptr)
                               : nullptr;
    Upload* upload = nullptr;
    // A shared file goes before a running download of the same hash. If it has changed on disk or
    // cannot be opened, the peer is told there is no such file and the download is not tried.
    if (shared && !shared->path().is_empty()) {
        const FileMeta file(*shared);
        zu_file* open = nullptr;
        if (unchangedSinceHashed(file))
            open = zu_open(file.path().c_str(), TransferPrefs::instance().bufferFiles ? kOpenBuffered : kOpenRead);
        if (!open) {
            META_PRINT_VERBOSE("File not found for upload: %s\n", file.path().c_str());
            sendNoSuchFile(connection, hash);
            return nullptr;
        }
        if (connection->isVNPStream())
            upload = new VNPUpload(file, nullptr, open, connection, starts[0], starts[1], starts[2], ends[0], ends[1],
                                   ends[2]);
        else
            upload = new VNLUpload(file, nullptr, open, connection, starts[0], starts[1], starts[2], ends[0], ends[1],
                                   ends[2]);
    } else {
        Download* download = DLPool::instance().findDownload(hash);
        if (!download) return nullptr;
        PartialFile* partial = download->partialFile();
        if (partial) {
            const FileMeta file(*partial->meta());
            if (connection->isVNPStream())
                upload = new VNPPartUpload(file, nullptr, download, connection, starts[0], starts[1], starts[2],
                                           ends[0], ends[1], ends[2]);
            else
                upload = new PartUpload(file, nullptr, download, connection, starts[0], starts[1], starts[2], ends[0],
                                        ends[1], ends[2]);
        }
        // Gives back the reference from findDownload, whether or not an upload was made.
        download->release();
        if (!upload) return nullptr;
    }
    // This reference passes to the caller on success and is released below on failure.
    upload->retain();
    // Two blocks are sent ahead to start the transfer. If the first fails the second is not tried,
    // and either failure gives up the upload.
    if (upload->sendNextBlock() && upload->sendNextBlock()) return upload;
    upload->release();
    return nullptr;
}
