/*
 * Turns queued requests into calls on the download pool, the upload pool, the transfer settings
 * and the store's shared group. Data enters through the constructors, which copy it or take
 * references; execute forwards it, and the destructors clean up whatever execute did not hand on
 * or give back. Where execute gives a pointer away or releases it, the field is set to null, so
 * the later destructor finds nothing to release twice. The gateway, the connection service and the
 * UI may be absent and are tested for null before use.
 */
#include "transfer/transfermessages.h"

#include <algorithm>
#include <string>

#include "app/appui.h"
#include "app/stringtable.h"
#include "base/boolarray.h"
#include "library/accessgateway.h"
#include "library/localstore.h"
#include "meta/localcontroltags.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"
#include "zumin/file/filesystem.h"

namespace {

// UI string entries: "You are already downloading", "You already have".
constexpr unsigned kAlreadyDownloadingText = 15;
constexpr unsigned kAlreadyHaveText = 17;
constexpr const char* kSharedGroup = "*kelvane*";

// The group is looked up on each call, not kept. Without a gateway, or when the group is not
// found, the callers get null and do nothing.
AccessInterface* sharedGroup() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? gateway->accessGateway().findSharedGroup(kSharedGroup) : nullptr;
}

// Decides by finding the pointer in the service's connection list, since a connection that has
// gone must not be reached through its pointer. Without a service the answer is false, so nothing
// gets released.
bool isLive(ConnectionInterface* connection) {
    ConnectionService* service = ConnectionService::current();
    return connection && service && service->connections().contains(connection);
}

// '\' as '/', one trailing '/' dropped.
std::string folderForm(const char* path) {
    // Null becomes empty text. "C:\Music\" becomes "C:/Music", and "/" alone becomes empty.
    std::string text = path ? path : "";
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

void CheckDiskSpaceMQM::execute() { DLPool::instance().checkDiskSpace(); }

void FigureHighestDLMQM::execute() { DLPool::instance().pickHighest(); }

void EnsureHighestDLMQM::execute() { DLPool::instance().ensureHighest(); }

DownloadRefMQM::DownloadRefMQM(Download* download) : download_(download) {
    // Retained at posting rather than in execute, so the download survives the wait in the queue
    // even when an earlier message takes it out of the pool.
    if (download_) download_->retain();
}

DownloadRefMQM::~DownloadRefMQM() {
    if (download_) download_->release();
}

void DownloadDoneMQM::execute() { DLPool::instance().removeDownload(download_); }

void DownloadCancelMQM::execute() {
    if (download_) download_->cancel();
}

void DownloadPauseMQM::execute() {
    if (download_) download_->pause();
}

void DownloadResumeMQM::execute() {
    if (download_) download_->resume();
}

void DownloadPriorityMQM::execute() { DLPool::instance().setPriority(download_, priority_); }

OpenDLSlotMQM::OpenDLSlotMQM(const UserMeta& peer, ConnectionInterface* connection)
    : peer_(peer), connection_(connection) {
    if (connection_) connection_->retain();
}

OpenDLSlotMQM::~OpenDLSlotMQM() { giveBack(); }

void OpenDLSlotMQM::giveBack() {
    // The liveness test must come before release: the pointer may be stale by the time the message
    // runs or is deleted.
    if (connection_ && isLive(connection_)) connection_->release();
    connection_ = nullptr;
}

void OpenDLSlotMQM::execute() {
    ConnectionInterface* connection = connection_;
    // Cleared before the pool call because the reference now belongs to the pool; the destructor's
    // giveBack then sees null and does not release it a second time.
    connection_ = nullptr;
    // The pool releases the reference, and only of a connection still live.
    DLPool::instance().uploadAccepted(connection);
}

DownloadMQM::DownloadMQM(const FileMeta& record, AccessInterface* group, const char* folder, Origin origin)
    : record_(record), group_(group), folder_(folder ? folder : ""), origin_(origin) {}

void DownloadMQM::execute() {
    // Must precede addDownload, which receives this same record by pointer and would otherwise see
    // the local tags.
    if (origin_ == kFromOutside) stripLocalControlTags(&record_);
    unsigned entry = 0;
    switch (DLPool::instance().addDownload(&record_, folder_.c_str(), group_)) {
        case DLPool::kAlreadyDownloading:
            entry = kAlreadyDownloadingText;
            break;
        case DLPool::kAlreadyHave:
            entry = kAlreadyHaveText;
            break;
        // Other results print nothing; the console text is for the two duplicate cases.
        default:
            return;
    }
    const char* text = XMLStringTable::instance().get(entry);
    const char* name = record_.fileName();
    if (AppUI* ui = AppUI::current()) ui->print("%s %s.", text ? text : "", name ? name : "");
}

AddSourceMQM::AddSourceMQM(const Hash128& hash, const char* location)
    : hash_(hash), location_(location ? location : "") {}

void AddSourceMQM::execute() { DLPool::instance().addSourceText(hash_, location_.c_str()); }

void LoadTempsMQM::execute() {
    TransferPrefs& prefs = TransferPrefs::instance();
    zu_str temp = prefs.tempFolder();
    // The import comes first so that loadTemps also finds the files just moved. The comparison is
    // by exact text. An empty folder differs from a set temp folder, so importTempFolder prints
    // its error and the temp folder is still loaded.
    if (!folder_.equals(temp.c_str())) prefs.importTempFolder(folder_.c_str());
    DLPool::instance().loadTemps(temp.c_str());
}

PartialHashedMQM::PartialHashedMQM(PartialFile* partial, bool result)
    : partial_(partial), download_(partial ? partial->download() : nullptr), result_(result) {
    // The download gets a reference of its own, so it stays valid even if the partial file would
    // let go of it before the message runs.
    if (partial_) partial_->retain();
    if (download_) download_->retain();
}

PartialHashedMQM::~PartialHashedMQM() { giveBack(); }

// Sets both pointers to null after releasing, which makes a second call harmless: execute calls it
// first and the destructor calls it again.
void PartialHashedMQM::giveBack() {
    if (partial_) partial_->release();
    if (download_) download_->release();
    partial_ = nullptr;
    download_ = nullptr;
}

void PartialHashedMQM::execute() {
    // isEmpty is asked when the message runs, so the download hears the present state of the gap
    // list together with the hash result stored at posting.
    if (download_ && partial_) download_->hashingFinished(partial_->isEmpty(), result_);
    giveBack();
}

AddUserMetaSourceMQM::~AddUserMetaSourceMQM() { delete peer_; }

void AddUserMetaSourceMQM::execute() {
    if (peer_) DLPool::instance().addUserMetaSource(hash_, peer_, nullptr);
    // The peer is deleted right after the call, so the pool must not hold on to this pointer.
    delete peer_;
    peer_ = nullptr;
}

void HordeChangeMQM::execute() {
    UploadPool::instance().setHorde(on_);
    if (!on_) DLPool::instance().makeHighest(nullptr);
}

void SetUploadSlotsMQM::execute() { UploadPool::instance().setSlotCount(count_); }

void AddSharedDirMQM::execute() {
    zu_str canonical;
    zu_realpath(path_.c_str(), &canonical);
    zu_dir_listing listing;
    // The listing is used only as a test that the folder can be read; its entries are ignored, and
    // a folder that fails the test is silently not shared.
    if (!zu_list_dir(canonical, &listing, false)) return;
    if (AccessInterface* group = sharedGroup()) group->shareFolder(canonical, nullptr, recursive_);
}

void UnSharedDirMQM::execute() {
    std::string path = folderForm(path_.c_str());
    std::string incoming = folderForm(TransferPrefs::instance().incomingFolder().c_str());
    // The sizes are compared first because std::equal reads as many characters from the second
    // text as the first one has. Letter case is ignored, so "C:\Incoming\" matches "c:/incoming"
    // and the incoming folder stays shared.
    if (path.size() == incoming.size() &&
        std::equal(path.begin(), path.end(), incoming.begin(),
                   [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); }))
        return;
    if (AccessInterface* group = sharedGroup()) group->unshareFolder(zu_str(path.c_str()));
}

void UploadCancelMQM::execute() { UploadPool::instance().cancelUploads(hash_); }

void UploadPauseMQM::execute() { UploadPool::instance().setUploadsClosed(hash_, paused_); }

void SetDlDirMQM::execute() { TransferPrefs::instance().setIncomingFolder(path_.c_str()); }

void ShowNeededFromSourceMQM::execute() {
    AppUI* ui = AppUI::current();
    if (!source_ || !download_ || !ui) return;
    DLProgress* table = download_->progress();
    const BoolArray* bits = source_->peerBitmap();
    const char* name = source_->peerName();
    ui->print("Dumping Needed Crumbs from: %s", name ? name : "");
    unsigned count = table ? table->crumbCount() : 0;
    // A weight of 0 or more marks a crumb still needed, a negative one a crumb we have. The loop
    // ends at the shorter of table and bitmap: with 5 crumbs and 3 bits, indexes 0 to 2 are looked
    // at. A missing table gives a count of 0, so it is not dereferenced.
    for (unsigned i = 0; bits && i < count && i < bits->count(); ++i)
        if (bits->get(i) && table->weight(i) >= 0) ui->print("%d", static_cast<int>(i));
    ui->print("\nDumping Crumbs needed from you: %s", name ? name : "");
    for (unsigned i = 0; bits && i < count && i < bits->count(); ++i)
        if (!bits->get(i) && table->weight(i) < 0) ui->print("%d", static_cast<int>(i));
}

void ShowNeededStillMQM::execute() {
    AppUI* ui = AppUI::current();
    if (!download_ || !ui) return;
    PartialFile* partial = download_->partialFile();
    const char* name = download_->fileName();
    ui->print("Dumping Needed Crumbs for: %s %d", name ? name : "",
              partial && partial->meta()->hasCrumbHashes() ? 1 : 0);
    DLProgress* table = download_->progress();
    unsigned count = table ? table->crumbCount() : 0;
    for (unsigned i = 0; i < count; ++i)
        if (table->weight(i) >= 0) ui->print("%d", static_cast<int>(i));
}
