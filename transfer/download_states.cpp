/*
 * Carries a peer download from waiting through transfer, pause, full disk and verification to its
 * end, driven by ticks, user operations and received blocks. A queued download starts when the
 * pool shows a connection permit, and resuming from DLS_Paused leads back to the queue, so a
 * permit is needed again. The constructor of a stopping state runs before setState receives the
 * new object, so its work happens while the former state is still installed. Disk checks and the
 * choice of the highest download are posted as messages, not done here.
 */
#include "transfer/download_states.h"

#include <algorithm>

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "library/localstore.h"
#include "library/storemessages.h"
#include "meta/report.h"
#include "servernet/downloadsources.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/transfermessages.h"
#include "zumin/file/file.h"

namespace {

// UI string 19: "Can't cancel while hashing."
constexpr unsigned kCantCancelText = 19;

template <typename F> void eachSource(VnlDownload* download, F f) {
    LLIterator it(&download->sources());
    while (void* item = it.next()) f(static_cast<FileSourceInterface*>(item));
}

// The first source that f takes, or null.
template <typename F> FileSourceInterface* firstSource(VnlDownload* download, F f) {
    LLIterator it(&download->sources());
    while (void* item = it.next()) {
        auto* source = static_cast<FileSourceInterface*>(item);
        if (f(source)) return source;
    }
    return nullptr;
}

// Shared by both hashing states. The text may be null, and passing null to %s is undefined, hence
// the empty fallback. The UI is told of a change although the state stays the same.
void refuseCancel(VnlDownload* download) {
    const char* text = XMLStringTable::instance().get(kCantCancelText);
    META_PRINT("%s", text ? text : "");
    if (TransferUI* ui = TransferUI::current()) ui->downloadChanged(download);
}

// Reads a little-endian value whatever the host's byte order: bytes 10 27 00 00 (hex) give 10000.
// Fewer than four bytes fail and leave out untouched. Success moves the stream on by four, so two
// calls in a row read neighbouring fields.
bool readU32(zu_file* f, uint32_t& out) {
    uint8_t b[4];
    if (!f || f->read(b, 4) != 4) return false;
    out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

} // namespace

// ---- DownloadState

uint32_t DownloadState::maxRequestSize() { return std::min<uint32_t>(download_->fileSize(), kPartSize); }

void DownloadState::stopTransferring(bool moveHighest) {
    download_->setSpeed(0);
    if (moveHighest && download_->isHighest()) postMessage(new FigureHighestDLMQM(), 0);
}

bool DownloadState::cancel() {
    // The pointer is copied because setState destroys this object; no member may be used after
    // that call.
    VnlDownload* download = download_;
    download->markSourcesBad();
    if (PartialFile* partial = download->partialFile()) {
        TransferGateway* gateway = TransferGateway::current();
        // The message gets its own FileMeta, built before the files are removed. With no gateway
        // the notice is skipped, but the rest of the cancel still runs.
        if (gateway) postMessage(new DownloadCancelledMQM(&gateway->accessGateway(), new FileMeta(*partial->meta())), 0);
        partial->removeFiles();
    }
    postMessage(new DownloadDoneMQM(download), 0);
    download->setState(new DLS_Done(download, kCancelled));
    return true;
}

// ---- DLS_Queued

void DLS_Queued::tick(int) {
    if (DLPool::instance().connectionPermit) download_->setState(new DLS_Downloading(download_));
}

bool DLS_Queued::pause() {
    download_->pauseSources();
    download_->setState(new DLS_Paused(download_));
    return true;
}

// No pauseSources here, unlike pause above, because the DLS_DiskFull constructor does it.
void DLS_Queued::diskFull() { download_->setState(new DLS_DiskFull(download_)); }

// ---- DLS_Downloading

void DLS_Downloading::tick(int elapsedMs) {
    download_->updateSpeed(elapsedMs);
    connectionTurn();
    hashRequests(elapsedMs);
}

void DLS_Downloading::connectionTurn() {
    DLPool& pool = DLPool::instance();
    // Passes only for the one download whose turn it is in the pool's round robin.
    if (!pool.connectionPermit || pool.roundRobinDownload != download_) return;
    if (!download_->progress() || !download_->progress()->anyNeeded()) return;
    // With 737280 bytes, a speed of 1.0 ends the turn and 0.9 goes on; a file one byte larger goes
    // on at any speed.
    if (download_->fileSize() <= kSmallFile && download_->speed() >= kSlowSpeed) return;
    // The walk stops at the first source that answers true, so a turn yields at most one such
    // attempt. The finder below is asked only when no source took the turn and the source cap is
    // not reached.
    if (firstSource(download_, [](FileSourceInterface* s) { return s->tryConnect(); })) return;
    if (download_->atSourceCap()) return;
    DownloadSources* finder = download_->sourceFinder();
    PartialFile* partial = download_->partialFile();
    if (finder && partial) finder->requestSources(partial->meta(), download_->sources().count());
}

void DLS_Downloading::hashRequests(int elapsedMs) {
    PartialFile* partial = download_->partialFile();
    if (!partial) return;
    // Asking ends only when the hashes are known, the crumb hashes are present and no corruption
    // was seen; seen corruption keeps the requests going even with a full set.
    if (partial->hashesKnown() && partial->meta()->hasCrumbHashes() && !partial->corruptSeen()) return;
    hashTimer_ += elapsedMs;
    if (hashTimer_ <= kHashRequestMs) return;
    // Set back before asking, so a round that no source takes waits 10 s rather than 60. With 100
    // ms ticks the first tick reaches 60100 and asks at once; after a failed round, 100 ticks give
    // exactly 60000, which is not enough, and the 101st asks again.
    hashTimer_ = kHashRetryFromMs;
    if (firstSource(download_, [](FileSourceInterface* s) { return s->requestHashSet(); })) hashTimer_ = 0;
}

bool DLS_Downloading::pause() {
    download_->pauseSources();
    download_->setState(new DLS_Paused(download_));
    postMessage(new CheckDiskSpaceMQM(), 0);
    return true;
}

void DLS_Downloading::diskFull() { download_->setState(new DLS_DiskFull(download_)); }

void DLS_Downloading::dataReceived(zu_file* packet, ConnectionInterface* connection) {
    uint32_t start = 0, end = 0;
    if (!readU32(packet, start) || !readU32(packet, end)) return;
    // The end is exclusive: in a file of 1000 bytes, 900 to 1000 is taken and 900 to 1001 is
    // dropped. Empty and reversed ranges are dropped too.
    if (start >= end || end > download_->fileSize()) return;
    FileSourceInterface* source =
        firstSource(download_, [&](FileSourceInterface* s) { return s->usesConnection(connection); });
    // A block is written only if it came over a connection one of the sources uses and that source
    // expects this very range.
    if (!source || !source->expectsRange(start, end)) return;
    PartialFile* partial = download_->partialFile();
    if (!partial) return;
    // The stream now stands just behind the two range fields, at the block's bytes. While write
    // answers true the state stays and every source hears of the data; false hands the download to
    // complete().
    if (partial->write(packet, start, end)) {
        eachSource(download_, [&](FileSourceInterface* s) { s->dataReceived(connection); });
        return;
    }
    download_->complete();  // this state is gone
}

bool DLS_Downloading::uploadAccepted(ConnectionInterface* connection) {
    // Sources after the first one that accepts are not asked.
    return firstSource(download_, [&](FileSourceInterface* s) { return s->uploadAccepted(connection); }) != nullptr;
}

void DLS_Downloading::peerGone(UserMeta* peer) {
    eachSource(download_, [&](FileSourceInterface* s) { s->peerGone(peer); });
}

// ---- DLS_Paused

DLS_Paused::DLS_Paused(VnlDownload* download) : DownloadState(download, kPaused) { stopTransferring(true); }

bool DLS_Paused::resume() {
    VnlDownload* download = download_;
    download->resumeSources();
    // Sources are resumed first, then the download queues; the disk check is posted last and uses
    // no member, as this object is gone by then.
    download->setState(new DLS_Queued(download));
    postMessage(new CheckDiskSpaceMQM(), 0);
    return true;
}

// ---- DLS_DiskFull

DLS_DiskFull::DLS_DiskFull(VnlDownload* download) : DownloadState(download, kDiskFull) {
    stopTransferring(true);
    download->pauseSources();
}

bool DLS_DiskFull::pause() {
    // The sources are already paused by this state's constructor, so only the state changes.
    download_->setState(new DLS_Paused(download_));
    return true;
}

void DLS_DiskFull::diskSpaceBack() {
    VnlDownload* download = download_;
    // Entering this state may have given up the highest mark, so a new look at it is posted before
    // the download queues again.
    postMessage(new EnsureHighestDLMQM(), 0);
    download->resumeSources();
    download->setState(new DLS_Queued(download));
}

// ---- DLS_Done

DLS_Done::DLS_Done(VnlDownload* download, int code) : DownloadState(download, code) { stopTransferring(false); }

// ---- DLS_Hashing

DLS_Hashing::DLS_Hashing(VnlDownload* download) : DownloadState(download, kHashing) { stopTransferring(false); }

bool DLS_Hashing::cancel() {
    refuseCancel(download_);
    return false;
}

bool DLS_Hashing::pause() {
    // Both hashing states carry the code kHashing, so code() cannot tell them apart; isPaused()
    // can.
    download_->setState(new DLS_PausedHashing(download_));
    return true;
}

void DLS_Hashing::hashingFinished(bool gapsEmpty) {
    VnlDownload* download = download_;
    // With no gaps left the download completes directly; otherwise it queues to fetch what is
    // missing.
    if (gapsEmpty) {
        download->complete();
        return;
    }
    download->setState(new DLS_Queued(download));
    postMessage(new CheckDiskSpaceMQM(), 0);
}

// ---- DLS_PausedHashing

DLS_PausedHashing::DLS_PausedHashing(VnlDownload* download) : DownloadState(download, kHashing) {
    stopTransferring(false);
}

bool DLS_PausedHashing::cancel() {
    refuseCancel(download_);
    return false;
}

bool DLS_PausedHashing::resume() {
    download_->setState(new DLS_Hashing(download_));
    return true;
}

void DLS_PausedHashing::hashingFinished(bool gapsEmpty) {
    // A pause does not hold back completion: a file without gaps completes from here just as from
    // DLS_Hashing.
    if (gapsEmpty) {
        download_->complete();
        return;
    }
    // Paused while hashing left the sources running; now they pause too.
    download_->pauseSources();
    download_->setState(new DLS_Paused(download_));
}

// ---- DLS_ErrorLoading

DLS_ErrorLoading::DLS_ErrorLoading(VnlDownload* download) : DownloadState(download, kErrorLoading) {
    // Pause, resume and the disk events keep the base class's empty answers here; the inherited
    // cancel still works.
    stopTransferring(true);
}
