/*
 * Keeps the downloads in one locked list and drives them: doTask renews the connection permit,
 * ticks each download, sums the speeds, and checks disk space and saves on timers. Each list entry
 * owns one reference, given back on removal; findDownload hands out another, which its caller must
 * release. Events reach the downloads through firstDownload under downloads_.mutex, which nested
 * calls on the same thread take again. At most one download is highest_, with its former priority
 * kept in savedPriority_. loadTemps fills the list from the metadata files on disk, and shutdown
 * stops and empties it.
 */
#include "transfer/dlpool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "library/accessgateway.h"
#include "meta/filemeta.h"
#include "meta/report.h"
#include "net/connectioninterface.h"
#include "net/ownidentity.h"
#include "transfer/download.h"
#include "transfer/sourcelist.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/transferconmessagehandler.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

namespace {

// UI strings: "Complete", "You are already downloading", "Downloading",
// "Couldn't load partials".
constexpr unsigned kCompleteText = 11;
constexpr unsigned kAlreadyDownloadingText = 15;
constexpr unsigned kDownloadingText = 16;
constexpr unsigned kCantLoadPartialsText = 42;
// zu_free_disk_space's answer when the file system cannot be read.
constexpr uint64_t kUnknownFreeSpace = 1099494785025ull;
// The spare download bandwidth a new connection needs: a tenth of the
// limit, at least this (bytes per millisecond).
constexpr double kMinSpare = 0.5;
// Format bytes of the two metadata layouts.
constexpr int kOldLayout = 0xE0;
constexpr int kFolderLayout = 0xE1;
const char kTempFileNameTag[] = "\x12";

const char* uiString(unsigned entry) {
    const char* text = XMLStringTable::instance().get(entry);
    return text ? text : "";
}

const char* nameOf(Download* d) {
    const char* name = d->fileName();
    return name ? name : "";
}

// The text after the last '.' of name ("" without one).
std::string extensionOf(const char* name) {
    // Only the last dot counts: "12.met.bak" gives "bak", so the copies are not listed as metadata
    // files of their own.
    const char* dot = strrchr(name, '.');
    return dot ? dot + 1 : "";
}

// name without its last extension.
std::string baseOf(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot ? std::string(name, static_cast<size_t>(dot - name)) : std::string(name);
}

// Moves the file past the byte, so the record can be read next without a seek. -1, which no byte
// equals, stands for a null, empty or unreadable file.
int firstByte(zu_file* file) {
    uint8_t b = 0;
    if (!file || file->read(&b, 1) != 1) return -1;
    return b;
}

// The record of a metadata file after its format byte; false when its
// tags could not be read.
bool readRecord(zu_file* file, FileMeta& meta) {
    // A raised zu_err becomes false as well, which gives the loaders a single failure result, the
    // one that leads to the ".bak" copy.
    try {
        return meta.fromDisk(file);
    } catch (const zu_err&) {
        return false;
    }
}

zu_file* openRead(const zu_str& path) { return zu_open(path.c_str(), ZU_OPEN_READ); }

} // namespace

// Downloads still listed here lose the list's reference but are not stopped; stopping them is the
// work of shutdown.
DLPool::~DLPool() {
    while (downloads_.count() > 0) static_cast<Download*>(downloads_.removeAt(0))->release();
}

DLPool& DLPool::instance() {
    static DLPool pool;
    return pool;
}

// ---- the pass

int DLPool::doTask(int elapsedMs) {
    unsigned elapsed = elapsedMs > 0 ? static_cast<unsigned>(elapsedMs) : 0;
    // An unsigned sum that wraps is smaller than its start; it is then held at the largest value,
    // so a long idle time cannot look like a permit just used.
    msSincePermitUsed = msSincePermitUsed + elapsed < msSincePermitUsed ? ~0u : msSincePermitUsed + elapsed;
    // Comes before the ticks, so it judges by the rate an earlier pass stored, and the permit is
    // settled before a download is ticked.
    updateConnectionPermit();
    // Due when the timer is already at or below 0, or when this pass takes it there;
    // checkDiskSpace sets it again.
    if (diskCheckTimerMs <= 0 || (diskCheckTimerMs -= elapsedMs) <= 0) checkDiskSpace();

    double total = 0;
    {
        zu_mutex_guard hold(downloads_.mutex);
        // The turn moves on by one download per pass: its holder gives it up when the loop reaches
        // it, and the next one takes it. With A, B and C listed, and no tick changing it,
        // successive passes end with A, B, C, none, and then A again.
        Download* before = roundRobinDownload;
        LLIterator it(&downloads_);
        while (void* item = it.next()) {
            Download* d = static_cast<Download*>(item);
            if (!roundRobinDownload)
                roundRobinDownload = d;
            else if (roundRobinDownload == d)
                roundRobinDownload = nullptr;
            d->tick(elapsedMs);
            total += d->speed();
        }
        // If the turn was not passed on, as when its holder is no longer listed, it would stay
        // stuck; clearing it lets the next pass begin with the first download.
        if (roundRobinDownload == before) roundRobinDownload = nullptr;
    }
    OwnIdentity& own = OwnIdentity::instance();
    own.currentDownRate = total;
    if (total > own.peakDownRate) own.peakDownRate = total;

    // A timer at or below 0 saves at once; otherwise the pass ends here until kSaveMs has run
    // down.
    if (saveTimerMs > 0 && (saveTimerMs -= elapsedMs) > 0) return 0;
    own.setMaxUp(own.maxUp());
    META_PRINT_VERBOSE("Saving downloads.\n");
    saveTimerMs = kSaveMs;
    zu_mutex_guard hold(downloads_.mutex);
    LLIterator it(&downloads_);
    while (void* item = it.next()) {
        Download* d = static_cast<Download*>(item);
        if (PartialFile* partial = d->partialFile()) partial->save(d);
    }
    return 0;
}

void DLPool::updateConnectionPermit() {
    // Time comes first: within kPermitMs of the last use there is no permit, however much
    // bandwidth is free.
    if (msSincePermitUsed < kPermitMs) {
        connectionPermit = false;
        return;
    }
    OwnIdentity& own = OwnIdentity::instance();
    double limit = own.maxDown();
    // A limit of 0 means none, and the line speed takes its place, but only while it exceeds the
    // peak rate seen: a lower figure cannot be the real ceiling.
    if (limit == 0) {
        limit = own.lineDown;
        // No limit and no known line: the permit every kPermitMs.
        if (!(limit > own.peakDownRate)) {
            connectionPermit = true;
            return;
        }
    }
    // With a limit of 100 the spare is 10, so at a rate of 95 the remaining 5 refuse the permit.
    // With a limit of 2, a tenth is 0.2 and kMinSpare applies. While at most one source transfers,
    // the permit is given whatever the rate.
    double spare = std::max(limit / 10, kMinSpare);
    if (transferringSources > 1 && limit - own.currentDownRate < spare) {
        connectionPermit = false;
        bandwidthSpare = false;
        return;
    }
    bandwidthSpare = true;
    connectionPermit = true;
}

bool DLPool::freeBytes(const char* folder, uint64_t& out) {
    // out is written even when the answer is unknown, so callers must go by the result and not by
    // the number.
    out = zu_free_disk_space(folder);
    return out != kUnknownFreeSpace;
}

void DLPool::checkDiskSpace() {
    TransferPrefs& prefs = TransferPrefs::instance();
    zu_str temp = prefs.tempFolder();
    zu_str incoming = prefs.incomingFolder();
    diskCheckTimerMs = kDiskCheckMs;
    uint64_t a = 0, b = 0;
    bool knowA = freeBytes(temp.c_str(), a);
    bool knowB = freeBytes(incoming.c_str(), b);
    // With neither folder readable the downloads keep their state; with one readable, that one
    // decides alone.
    if (!knowA && !knowB) return;
    uint64_t smaller = knowA && knowB ? std::min(a, b) : knowA ? a : b;
    int64_t reserve = prefs.resHD.load();
    // The sign is tested first because a negative reserve would become huge in the cast; a
    // negative reserve therefore never counts as full. With a reserve of 100, 100 free bytes are
    // full and 101 are not.
    bool full = reserve >= 0 && smaller <= static_cast<uint64_t>(reserve);
    callAll(full ? &Download::diskFull : &Download::diskSpaceBack);
}

// Stops at the first download for which f returns true, so visitors meant for the whole list
// return false. f runs with the list locked. The pointer returned carries no reference of its own.
template <typename F> Download* DLPool::firstDownload(F f) {
    zu_mutex_guard hold(downloads_.mutex);
    LLIterator it(&downloads_);
    while (void* item = it.next())
        if (f(static_cast<Download*>(item))) return static_cast<Download*>(item);
    return nullptr;
}

void DLPool::callAll(void (Download::*what)()) {
    firstDownload([what](Download* d) {
        (d->*what)();
        return false;
    });
}

// ---- starting, finding and removing

int DLPool::addDownload(FileMeta* meta, const char* folder, AccessInterface* group) {
    if (!meta) return kNoRecord;
    // findDownload retains what it finds, so even this test for existence has to release it.
    if (Download* running = findDownload(meta->fileHash())) {
        running->release();
        return kAlreadyDownloading;
    }
    if (group && group->isFileShared(meta->fileHash())) return kAlreadyHave;
    const char* name = meta->fileName();
    if (AppUI* ui = AppUI::current()) {
        ui->print("%s: %s", uiString(kDownloadingText), name ? name : "");
        ui->log("Start Download: %s", name ? name : "");
    }
    VnlDownload* d = new VnlDownload();
    // This reference becomes the list's own when create succeeds; on failure the release below
    // gives it back and the download is never listed.
    d->retain();
    if (d->create(meta, folder, group)) {
        zu_mutex_guard hold(downloads_.mutex);
        downloads_.append(d);
        if (downloads_.count() == 1) makeHighest(d);
    } else {
        d->release();
    }
    checkDiskSpace();
    return kStarted;
}

// A zero hash matches nothing. The reference is taken while the list is locked, so a removal on
// another thread cannot free the download before the caller uses it.
Download* DLPool::findDownload(const Hash128& hash) {
    if (hash.isZero()) return nullptr;
    zu_mutex_guard hold(downloads_.mutex);
    LLIterator it(&downloads_);
    while (void* item = it.next()) {
        Download* download = static_cast<Download*>(item);
        if (download->fileHash().equals(hash)) {
            download->retain();
            return download;
        }
    }
    return nullptr;
}

void DLPool::removeDownload(Download* d) {
    if (!d) return;
    zu_mutex_guard hold(downloads_.mutex);
    // A second call for the same download ends here; the list's single reference must not be given
    // back twice.
    if (!downloads_.contains(d)) return;
    bool repick = false;
    if (d == highest_) {
        // Done while d is still alive, as it writes the saved priority back to d. The new pick
        // waits until d is off the list, or it could choose d again.
        makeHighest(nullptr);
        repick = true;
    }
    PartialFile* partial = d->partialFile();
    AppUI* ui = AppUI::current();
    if (partial && partial->transferred() >= partial->size() && ui)
        ui->print("%s: %s", uiString(kCompleteText), nameOf(d));
    if (ui) ui->log("End Download: %s", nameOf(d));
    UploadPool::instance().setUploadsPaused(d->fileHash(), false);
    downloads_.remove(d);
    if (roundRobinDownload == d) roundRobinDownload = nullptr;
    if (TransferUI* transferUI = TransferUI::current()) transferUI->downloadRemoved(d);
    // This may destroy d, so everything that needs its name, hash or partial file comes earlier.
    d->release();
    postMessage(new CheckDiskSpaceMQM(), 0);
    if (repick) pickHighest();
}

void DLPool::addSourceText(const Hash128& hash, const char* text) {
    if (Download* download = findDownload(hash)) {
        download->addSourceText(text);
        download->release();
    }
}

FileSourceInterface* DLPool::addUserMetaSource(const Hash128& hash, UserMeta* peer, ConnectionInterface* connection) {
    Download* download = findDownload(hash);
    if (!download) return nullptr;
    FileSourceInterface* source = download->addPeerSource(peer, connection);
    download->release();
    return source;
}

void DLPool::reannounceAll() {
    firstDownload([](Download* d) {
        if (PartialFile* partial = d->partialFile()) partial->reannounce();
        return false;
    });
}

void DLPool::openLink(const char*) {}

// ---- the highest download

void DLPool::setPriority(Download* download, int priority) {
    if (!download || priority < Download::kLow || priority > Download::kHighest) return;
    zu_mutex_guard hold(downloads_.mutex);
    if (priority == Download::kHighest) {
        makeHighest(download);
    } else if (download->priority() == Download::kHighest) {
        // Clearing comes first because it restores savedPriority_ to the download and would
        // overwrite the requested priority if it came later. The pick that follows goes by the new
        // priority and may choose the same download again.
        makeHighest(nullptr);
        download->setPriority(priority);
        download->countChange();
        pickHighest();
    } else {
        download->countChange();
        download->setPriority(priority);
    }
    downloads_.sort(this);
}

void DLPool::pickHighest() {
    if (shuttingDown_ || !TransferPrefs::instance().hordeEnabled) return;
    zu_mutex_guard hold(downloads_.mutex);
    // The old highest gives up its raised priority before the sort, so it competes with its own.
    makeHighest(nullptr);
    downloads_.sort(this);
    LLIterator it(&downloads_);
    // makeHighest refuses a download that may not transfer, so the first in sorted order that may
    // is taken; if there is none, highest_ stays null.
    while (void* item = it.next())
        if (makeHighest(static_cast<Download*>(item))) break;
    it.begin(&downloads_);
    while (void* item = it.next()) {
        Download* download = static_cast<Download*>(item);
        // Another download can still carry kHighest without being highest_; it drops to kHigh so
        // that only one holds the top priority.
        if (download != highest_ && download->priority() == Download::kHighest) {
            download->setPriority(Download::kHigh);
            download->countChange();
        }
    }
}

void DLPool::ensureHighest() {
    if (shuttingDown_ || !TransferPrefs::instance().hordeEnabled) return;
    zu_mutex_guard hold(downloads_.mutex);
    if (highest_ && downloads_.contains(highest_)) return;
    pickHighest();
}

bool DLPool::makeHighest(Download* download) {
    // Refused before anything changes, so a failed attempt leaves the current highest in place.
    if (download && !download->mayTransfer()) return false;
    if (highest_) {
        highest_->setPriority(savedPriority_);
        highest_->countChange();
        highest_ = nullptr;
    }
    if (!download) return true;
    // Read after the restore above. If a kLow download that is already the highest is chosen
    // again, it first returns to kLow, and kLow is saved once more rather than kHighest.
    int had = download->priority();
    savedPriority_ = had == Download::kHighest ? Download::kHigh : had;
    download->countChange();
    download->setPriority(Download::kHighest);
    highest_ = download;
    return true;
}

// Higher priority sorts first and null last. Equal priorities go by address through std::less,
// which orders unrelated pointers consistently, so the sort has a strict order to work with.
bool DLPool::compare(void* a, void* b) {
    if (a == b || !a) return false;
    if (!b) return true;
    int pa = static_cast<Download*>(a)->priority();
    int pb = static_cast<Download*>(b)->priority();
    if (pa == pb) return std::less<void*>()(a, b);
    return pa > pb;
}

// ---- the temp folder

void DLPool::loadTemps(const char* tempFolder) {
    zu_str folder(tempFolder ? tempFolder : "");
    loadTempFolder(folder);
    loadSubFolders(folder);
    // Posted after both loads, so the choice is made from the filled list.
    postMessage(new EnsureHighestDLMQM(), 0);
}

void DLPool::loadTempFolder(const zu_str& folder) {
    zu_dir_listing listing;
    if (!zu_list_dir(folder, &listing, false)) {
        META_PRINT("%s: %s", uiString(kCantLoadPartialsText), folder.c_str());
        return;
    }
    for (const zu_str& name : listing.files)
        if (extensionOf(name.c_str()) == "met") loadTempEntry(folder, name);
}

// load returns true when the entry is dealt with, even if it was left where it is, and false to
// ask for the copy. A main file that cannot be opened ends the attempt without a look at the copy.
template <typename Loader> void DLPool::loadWithBak(const zu_str& folder, const zu_str& name, Loader load) {
    zu_str path, bak;
    path.format("%s%c%s", folder.c_str(), zu_path_separator, name.c_str());
    bak.format("%s.bak", path.c_str());
    std::string base = baseOf(name.c_str());
    zu_file* file = openRead(path);
    if (!file) return;
    bool fromMain = load(file, path.c_str(), base.c_str());
    delete file;
    if (fromMain) return;  // the next save rotates the ".bak"
    // The ".bak" copy stands in for a damaged main file, under the main
    // file's name, so the loaders find its number and data file; it then
    // replaces the damaged file and stays itself.
    zu_file* copy = openRead(bak);
    if (!copy) return;
    bool fromBak = load(copy, path.c_str(), base.c_str());
    delete copy;
    // The loader may have moved the download to a folder of its own and removed path; copying then
    // would bring the loose file back.
    if (fromBak && zu_path_exists(path) && zu_copy_file(bak.c_str(), path.c_str()) != 0)
        META_PRINT_VERBOSE("%s could not be restored from its copy\n", path.c_str());
}

void DLPool::loadTempEntry(const zu_str& folder, const zu_str& name) {
    loadWithBak(folder, name, [&](zu_file* file, const char* path, const char* base) {
        return loadMetFile(file, folder.c_str(), base, path);
    });
}

bool DLPool::loadMetFile(zu_file* file, const char* tempFolder, const char* baseName, const char* path) {
    int format = firstByte(file);
    if (format == kFolderLayout) {
        FileMeta meta;
        if (!readRecord(file, meta)) return false;
        // A download of the folder layout left loose: it moves into a
        // folder of its own, named safely after the file.
        std::string name = safeFileName(meta.fileName(), 255);
        zu_str target;
        bool made = false;
        // Tries the plain name and then numbered ones until zu_mkdir reports success: "film",
        // "film1", "film2", up to kMaxFolderNumber.
        for (int n = 0; n <= kMaxFolderNumber && !made; ++n) {
            if (n == 0)
                target.format("%s%c%s", tempFolder, zu_path_separator, name.c_str());
            else
                target.format("%s%c%s%d", tempFolder, zu_path_separator, name.c_str(), n);
            made = zu_mkdir(target);
        }
        if (!made) {
            META_PRINT_ERROR("Download failed to load.");
            // True although nothing was loaded: the ".bak" copy would need a folder just the same.
            return true;  // left where it is
        }
        zu_str metTarget;
        metTarget.format("%s%c%s.met", target.c_str(), zu_path_separator, baseName);
        // The record read may be the ".bak": what moves is what was read.
        zuSelfCleaningRamFile body;
        uint8_t byte = kFolderLayout;
        // firstByte took the format byte off the input, so it is put back in front of the record
        // here.
        bool whole = body.write(&byte, 1) == 1 && meta.toDisk(&body);
        zu_file* out = whole ? zu_open(metTarget.c_str(), ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE) : nullptr;
        if (out) {
            whole = out->write(body.memory_at(0), body.size()) == static_cast<int>(body.size());
            out->flush();
            delete out;
        }
        // No part has moved yet, so removing the new file undoes the step. It goes before the
        // folder, since only an empty folder can be removed.
        if (!out || !whole) {
            zu_unlink(metTarget);
            zu_rmdir(target);
            return false;
        }
        int number = atoi(baseName);
        // Parts count from 1: base name "12" moves 12.1.part, 12.2.part and so on, and a part that
        // does not exist is passed over.
        for (int i = 1; i <= meta.partCount(); ++i) {
            zu_str from, to;
            from.format("%s%c%d.%d.part", tempFolder, zu_path_separator, number, i);
            to.format("%s%c%d.%d.part", target.c_str(), zu_path_separator, number, i);
            if (zu_path_exists(from)) zu_rename(from.c_str(), to.c_str());
        }
        zu_str main(path), bak;
        bak.format("%s.bak", path);
        // The old records go last, once the new one is written and the parts have been moved. The
        // download is not added here: loadTemps reads the subfolders next and finds it there.
        zu_unlink(main);
        zu_unlink(bak);
        return true;
    }
    if (format == kOldLayout) {
        FileMeta meta;
        // A record that does not read whole is refused: its ".bak" is next.
        if (!readRecord(file, meta)) return false;
        meta.setPath(path);
        if (baseName && *baseName) meta.setOrAddTag(kTempFileNameTag, baseName, MetaTag::kString);
        addLoadedDownload(&meta, 0);
        return true;
    }
    return false;
}

bool DLPool::loadFolderMet(zu_file* file, const char* path, const char* baseName) {
    if (firstByte(file) != kFolderLayout) return false;
    FileMeta meta;
    meta.setPath(path);
    if (!readRecord(file, meta)) return false;
    meta.setPath(path);
    addLoadedDownload(&meta, atoi(baseName));
    return true;
}

// Looks one level deep: folders inside a subfolder are not searched.
void DLPool::loadSubFolders(const zu_str& folder) {
    zu_dir_listing listing;
    if (!zu_list_dir(folder, &listing, false)) return;
    for (const zu_str& sub : listing.folders) {
        if (sub.equals(".") || sub.equals("..")) continue;
        zu_str inner;
        inner.format("%s%c%s", folder.c_str(), zu_path_separator, sub.c_str());
        zu_dir_listing files;
        if (!zu_list_dir(inner, &files, false)) continue;
        for (const zu_str& name : files.files) {
            if (extensionOf(name.c_str()) != "met") continue;
            loadWithBak(inner, name, [this](zu_file* file, const char* path, const char* base) {
                return loadFolderMet(file, path, base);
            });
        }
    }
}

void DLPool::addLoadedDownload(FileMeta* meta, int number) {
    if (!meta) return;
    if (meta->fileHash().isZero()) return;  // handler downloads come with the plug-in transfers
    if (Download* running = findDownload(meta->fileHash())) {
        running->release();
        META_PRINT("%s %s.", uiString(kAlreadyDownloadingText), meta->fileName() ? meta->fileName() : "");
        return;
    }
    VnlDownload* d = new VnlDownload();
    d->retain();
    {
        zu_mutex_guard hold(downloads_.mutex);
        // Listed before loadMet, unlike in addDownload, so a failed load has to take it off again
        // under the lock before the release.
        downloads_.append(d);
    }
    if (d->loadMet(meta, number)) {
        if (AppUI* ui = AppUI::current()) ui->log("Start Old Download: %s", nameOf(d));
        return;
    }
    {
        zu_mutex_guard hold(downloads_.mutex);
        downloads_.remove(d);
    }
    META_PRINT_ERROR("Download failed to load.");
    d->release();
}

// ---- connection events and peer messages

void DLPool::connectionAdded(ConnectionInterface* connection) {
    firstDownload([connection](Download* d) {
        d->peerConnected(connection);
        return false;
    });
}

void DLPool::connectionRemoved(ConnectionInterface* connection) {
    firstDownload([connection](Download* d) {
        d->peerConnectionClosed(connection);
        return false;
    });
}

void DLPool::cantConnect(UserMeta* peer) {
    firstDownload([peer](Download* d) {
        d->peerGone(peer);
        return false;
    });
}

void DLPool::peerQueuedUs(ConnectionInterface* connection) {
    // The visitor passes on the download's answer, so the first one that returns true ends the
    // search.
    firstDownload([connection](Download* d) { return d->peerQueuedUs(connection); });
}

void DLPool::queueDataReceived(ConnectionInterface* connection, int rank) {
    if (connection) SourceList::instance().setRank(connection->userMeta(), static_cast<uint32_t>(rank));
    firstDownload([connection, rank](Download* d) {
        d->queueDataReceived(connection, rank);
        return false;
    });
}

void DLPool::uploadAccepted(ConnectionInterface* connection) {
    if (!connection) return;
    ConnectionService* service = ConnectionService::current();
    // A connection that has gone since the reference was taken: the
    // reference went with it.
    if (!service || !service->connections().contains(connection)) return;
    bool took = firstDownload([connection](Download* d) { return d->uploadAccepted(connection); });
    if (!took) {
        sendCancelTransfer(connection);
        // The peer forgets us with the cancel: sources that counted
        // themselves into our one place in its queue would wait for a slot
        // that never comes.
        if (UserMeta* peer = connection->userMeta())
            firstDownload([peer](Download* d) {
                d->peerQueueLeft(peer);
                return false;
            });
    }
    // The reference that came with the connection is given back here, whether a download accepted
    // the slot or not.
    connection->release();
}

// ---- sources for the upload pool

void DLPool::bestSources(LL& out, int n) {
    std::vector<FileSourceInterface*> found;
    zu_mutex_guard hold(downloads_.mutex);
    LLIterator it(&downloads_);
    while (void* item = it.next()) {
        Download* d = static_cast<Download*>(item);
        if (d->isPaused()) continue;
        LLIterator s(&d->sources());
        while (void* si = s.next()) {
            auto* source = static_cast<FileSourceInterface*>(si);
            if (source->isPeerSource() && source->score() > 0 && source->announcesCrumbsTo() &&
                source->peerNeedsFromUs())
                found.push_back(source);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](FileSourceInterface* a, FileSourceInterface* b) {
        if (a->score() != b->score()) return a->score() > b->score();
        return std::less<FileSourceInterface*>()(a, b);
    });
    int appended = 0;
    // found is sorted by score, so of several sources on one connection the best is kept. n limits
    // what is added, not the length of out; entries already in out only rule out their
    // connections.
    for (FileSourceInterface* source : found) {
        if (appended >= n) break;
        bool same = false;
        LLIterator o(&out);
        while (void* oi = o.next())
            if (static_cast<FileSourceInterface*>(oi)->connection() == source->connection()) same = true;
        if (same) continue;
        out.append(source);
        ++appended;
    }
}

// Hands out one source per call from a kept position; null marks the end of a round, and the next
// call starts again at the first download. Counts are read afresh on each call, so a list that has
// shrunk in between cannot push the position past its end.
FileSourceInterface* DLPool::nextSource() {
    zu_mutex_guard hold(downloads_.mutex);
    int count = downloads_.count();
    while (cursorDownload_ < count) {
        Download* d = static_cast<Download*>(downloads_.get(cursorDownload_));
        if (!d->isPaused()) {
            LL& sources = d->sources();
            while (cursorSource_ < sources.count()) {
                auto* source = static_cast<FileSourceInterface*>(sources.get(cursorSource_++));
                if (source->isPeerSource() && source->announcesCrumbsTo()) return source;
            }
        }
        ++cursorDownload_;
        cursorSource_ = 0;
    }
    cursorDownload_ = 0;
    cursorSource_ = 0;
    return nullptr;
}

// ---- shut-down

void DLPool::shutdown() {
    // Set before the first stop, so pickHighest and ensureHighest choose nothing while the list is
    // being emptied.
    shuttingDown_ = true;
    for (;;) {
        Download* d = nullptr;
        {
            zu_mutex_guard hold(downloads_.mutex);
            if (downloads_.count() == 0) break;
            d = static_cast<Download*>(downloads_.removeAt(0));
            if (d == highest_) highest_ = nullptr;
            if (d == roundRobinDownload) roundRobinDownload = nullptr;
        }
        // Runs outside the lock, so a slow stop does not hold up other threads that need the list.
        // The list's reference passed to d with removeAt and is released next.
        d->stop();
        d->release();
    }
}

void DLPool::dump() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("\nDLPool:");
    zu_mutex_guard hold(downloads_.mutex);
    LLIterator it(&downloads_);
    int i = 0;
    while (void* item = it.next()) {
        Download* d = static_cast<Download*>(item);
        ui->print("%d) %s %d", i++, nameOf(d), d->priority());
    }
}
