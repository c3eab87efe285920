#include "transfer/dlpool.h"

#include <functional>

#include "library/accessgateway.h"
#include "meta/filemeta.h"
#include "transfer/download.h"
#include "transfer/transferprefs.h"

namespace {

const bool kPoolBuilt = (DLPool::instance(), true);

} // namespace

DLPool& DLPool::instance() {
    static DLPool pool;
    return pool;
}

int DLPool::addDownload(FileMeta* meta, const char*, AccessInterface* group) {
    if (!meta) return kNoRecord;
    if (Download* running = findDownload(meta->fileHash())) {
        running->release();
        return kAlreadyDownloading;
    }
    if (group && group->isFileShared(meta->fileHash())) return kAlreadyHave;
    return kStarted;
}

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

void DLPool::addSourceText(const Hash128& hash, const char* text) {
    if (Download* download = findDownload(hash)) {
        download->addSourceText(text);
        download->release();
    }
}

void DLPool::reannounceAll() {}

void DLPool::setPriority(Download* download, int priority) {
    if (!download || priority < Download::kLow || priority > Download::kHighest) return;
    zu_mutex_guard hold(downloads_.mutex);
    if (priority == Download::kHighest) {
        makeHighest(download);
    } else if (download->priority() == Download::kHighest) {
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
    makeHighest(nullptr);
    downloads_.sort(this);
    LLIterator it(&downloads_);
    while (void* item = it.next())
        if (makeHighest(static_cast<Download*>(item))) break;
    it.begin(&downloads_);
    while (void* item = it.next()) {
        Download* download = static_cast<Download*>(item);
        if (download != highest_ && download->priority() == Download::kHighest) {
            download->setPriority(Download::kHigh);
            download->countChange();
        }
    }
}

bool DLPool::makeHighest(Download* download) {
    if (download && !download->mayTransfer()) return false;
    if (highest_) {
        highest_->setPriority(savedPriority_);
        highest_->countChange();
        highest_ = nullptr;
    }
    if (!download) return true;
    int had = download->priority();
    savedPriority_ = had == Download::kHighest ? Download::kHigh : had;
    download->countChange();
    download->setPriority(Download::kHighest);
    highest_ = download;
    return true;
}

bool DLPool::compare(void* a, void* b) {
    if (a == b || !a) return false;
    if (!b) return true;
    int pa = static_cast<Download*>(a)->priority();
    int pb = static_cast<Download*>(b)->priority();
    if (pa == pb) return std::less<void*>()(a, b);
    return pa > pb;
}
