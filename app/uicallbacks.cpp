/*
 * Gives the client's callback interfaces their default behaviour and keeps one current object for
 * each of four of them. Events arrive as virtual calls; a default handler mostly does nothing, or
 * releases the list or result it was handed. Current objects and the hooks other subsystems
 * install are held in atomics, so they can be read without a lock. The HTTP handler is made
 * through such a hook and released through its partner, which must be installed first.
 */
#include "app/uicallbacks.h"

#include <atomic>

#include "app/appui.h"
#include "app/publishgateway.h"
#include "app/stringtable.h"
#include "meta/filelist.h"
#include "meta/metalist.h"

namespace {

// These four pointers do not own their objects. The last store wins, whether from a constructor or
// from setCurrent(), and current() answers null until there has been one.
std::atomic<ServerUI*> currentServerUI{nullptr};
std::atomic<PublishUI*> currentPublishUI{nullptr};
std::atomic<GrelmUI*> currentGrelmUI{nullptr};
std::atomic<TransferUI*> currentTransferUI{nullptr};

// Installed by the subsystems above while the program is loaded; constant
// initialised, so they are empty before any of that runs.
std::atomic<GrelmUI::ResultFilter> resultFilter{nullptr};
std::atomic<TransferUI::DoorPortSource> doorPortSource{nullptr};
std::atomic<TransferUI::HttpMaker> httpMaker{nullptr};
std::atomic<TransferUI::HttpDeleter> httpDeleter{nullptr};

// Clears the pointer only when it still names the object going away.
template <typename T>
void clearIfCurrent(std::atomic<T*>& pointer, T* self) {
    // If A is created and then B, destroying A finds B in the pointer and leaves it; a plain store
    // of null would lose B. On a mismatch the exchange writes the found value into self, which is
    // only this function's copy.
    pointer.compare_exchange_strong(self, nullptr);
}

} // namespace

void deleteOwnedFileList(FileList* list) { deleteOwnedMetaList(list); }

void deleteOwnedMetaList(MetaList* list) {
    if (!list) return;
    list->deleteAll();
    delete list;
}

// Items must be zu_str objects made with new, and none may be null, because the loop ends at the
// first null from next().
void deleteOwnedTextList(LL* list) {
    if (!list) return;
    LLIterator it(list);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    delete list;
}

// ---- ServerUI ----

ServerUI::ServerUI() { currentServerUI.store(this); }

ServerUI::~ServerUI() {
    clearSearchIds();
    clearIfCurrent(currentServerUI, this);
}

void ServerUI::connectedTo(const char*) {}
void ServerUI::serverDisconnected() {}
void ServerUI::alreadyConnected() {}
// The handler owns the list it is given, so the default must free it. An override takes over that
// duty, here and in the other handlers that delete their argument.
void ServerUI::serverListChanged(MetaList* servers) { deleteOwnedMetaList(servers); }
void ServerUI::serverStats(uint32_t, uint32_t) {}
void ServerUI::exSearchSent(const char*) {}
void ServerUI::gotExResult(FileMeta* result) { delete result; }
void ServerUI::gotResults(FileList* results, uint8_t) { deleteOwnedFileList(results); }
void ServerUI::gotUserList(MetaList* users) { deleteOwnedMetaList(users); }
void ServerUI::serverStatus(uint32_t, uint16_t, uint32_t, uint32_t, uint32_t) {}
void ServerUI::networkEnabled(bool) {}

// The queue holds its own heap copy, which popSearchId(), removeSearchId() or clearSearchIds()
// frees.
void ServerUI::pushSearchId(const Hash128& id) { searchIds_.append(new Hash128(id)); }

// Takes the oldest id first. An empty queue gives a default-built Hash128 instead of an error.
Hash128 ServerUI::popSearchId() {
    Hash128* first = static_cast<Hash128*>(searchIds_.removeAt(0));
    if (!first) return Hash128();
    Hash128 id = *first;
    delete first;
    return id;
}

// Removes every match and keeps the order of the rest: A, B, A without A leaves B. Survivors are
// moved as pointers, so clear() drops only the list's links and the Hash128 objects live on in
// kept until they are appended again.
void ServerUI::removeSearchId(const Hash128& id) {
    LLIterator it(&searchIds_);
    LL kept;
    while (void* item = it.next()) {
        Hash128* queued = static_cast<Hash128*>(item);
        if (queued->equals(id))
            delete queued;
        else
            kept.append(queued);
    }
    searchIds_.clear();
    searchIds_.appendAll(&kept);
}

void ServerUI::clearSearchIds() {
    while (Hash128* id = static_cast<Hash128*>(searchIds_.removeAt(0))) delete id;
}

ServerUI* ServerUI::current() { return currentServerUI.load(); }
void ServerUI::setCurrent(ServerUI* ui) { currentServerUI.store(ui); }

// ---- PublishUI ----

PublishUI::PublishUI() { currentPublishUI.store(this); }

PublishUI::~PublishUI() { clearIfCurrent(currentPublishUI, this); }

void PublishUI::sharedDirAdded(const char*, const char*) {}
void PublishUI::sharedDirRemoved(const char*, LL*) {}

PublishUI* PublishUI::current() { return currentPublishUI.load(); }
void PublishUI::setCurrent(PublishUI* ui) { currentPublishUI.store(ui); }

// ---- ResultCallback ----

void ResultCallback::gotResult(Service*) {}
void ResultCallback::nodeDone(const Hash128&, Node*, int, int) {}
void ResultCallback::searchDone(const Hash128&) {}

// ---- GrelmUI ----

GrelmUI::~GrelmUI() { clearIfCurrent(currentGrelmUI, this); }

void GrelmUI::grelmStats(uint32_t, uint32_t) {}
void GrelmUI::bootDone(bool) {}
void GrelmUI::bootStarted() {}
void GrelmUI::firewallResult(bool) {}
void GrelmUI::explorerStarted(Explorer*) {}
void GrelmUI::explorerFinished(Explorer*) {}
void GrelmUI::explorerRequesterAdded(Explorer*, Requester*) {}
void GrelmUI::explorerNodeTimedOut(Explorer*, Node*) {}
void GrelmUI::explorerRequesterRemoved(Explorer*, Requester*) {}
void GrelmUI::explorerNodeAdded(Explorer*, Node*) {}
void GrelmUI::explorerNodeAsked(Explorer*, Node*) {}
void GrelmUI::explorerNodeDropped(Explorer*, Node*) {}
void GrelmUI::explorerNodeDone(Explorer*, Node*) {}
void GrelmUI::explorerNodeReplied(Explorer*, uint32_t, uint16_t) {}
void GrelmUI::directorySizeChanged(int) {}

// The filter is asked only while a PublishGateway exists. When it answers true the record goes no
// further; otherwise gotService() receives it. Loading the filter once makes the null test and the
// call use the same pointer.
void GrelmUI::filterResult(Service* record) {
    if (!record) return;
    GrelmUI::ResultFilter filter = resultFilter.load();
    if (PublishGateway::current() && filter && filter(record)) return;
    gotService(record);
}

void GrelmUI::resultNodeDone(const Hash128&, Node*, int, int) {}
void GrelmUI::resultSearchDone(const Hash128&) {}

GrelmUI* GrelmUI::current() { return currentGrelmUI.load(); }
void GrelmUI::setCurrent(GrelmUI* ui) { currentGrelmUI.store(ui); }
void GrelmUI::setResultFilter(ResultFilter filter) { resultFilter.store(filter); }

// ---- TransferUI ----

TransferUI::TransferUI() { currentTransferUI.store(this); }

TransferUI::~TransferUI() {
    clearIfCurrent(currentTransferUI, this);
    // http_ is set only from an installed maker, so the deleter stored before that maker is there
    // to be called.
    if (http_) httpDeleter.load()(http_);
}

void TransferUI::storedEntriesChanged(int) {}

void TransferUI::listenFailed() {
    AppUI* out = AppUI::current();
    if (!out) return;
    DoorPortSource source = doorPortSource.load();
    // Without an installed port source the message shows port 0; a source answering 5000 ends the
    // line with "5000.".
    out->print("%s %d.", uiText("cantListenOnPort").c_str(), source ? source() : 0);
    out->print("%s", uiText("errorCantStartDoor").c_str());
}

void TransferUI::downloadChanged(Download*) {}
void TransferUI::downloadRemoved(Download*) {}
void TransferUI::uploadSlotRemoved(UploadSlot*) {}
void TransferUI::uploadSlotChanged(UploadSlot*) {}
void TransferUI::friendsChanged() {}
void TransferUI::peerConnected(UserMeta*) {}
void TransferUI::peerDisconnected(UserMeta*, uint64_t, uint64_t) {}
void TransferUI::friendFilesReceived(UserMeta*, const char*) {}
void TransferUI::friendFoldersReceived(UserMeta*) {}
void TransferUI::friendFilesDenied(UserMeta*) {}

void TransferUI::hashingFile(const char* text) {
    zu_mutex_guard hold(hashingLock_);
    // Null is stored as an empty text. The lock pairs with hashingText(), which copies under it,
    // so a reader never gets a half-changed string.
    hashingText_ = text ? text : "";
}

zu_str TransferUI::hashingText() const {
    zu_mutex_guard hold(hashingLock_);
    return hashingText_;
}

void TransferUI::sharedFilesHashed(FileList* list) { deleteOwnedFileList(list); }
void TransferUI::sharedFileAdded(FileMeta*) {}
void TransferUI::filesInFolder(const zu_str&, FileList* list, int) { deleteOwnedFileList(list); }
void TransferUI::sharedFolders(const char*, LL* list) { deleteOwnedTextList(list); }
void TransferUI::allSharedFiles(FileList* list, bool) { deleteOwnedFileList(list); }
void TransferUI::privateMessageReceived(MessageSession*, const char*) {}
void TransferUI::messageSessionChanged(MessageSession*) {}
// Null means there is no download list, so callers have to test the answer.
LLsafe* TransferUI::downloadList() { return nullptr; }

void TransferUI::registerBuiltinProtocols() {
    HttpMaker make = httpMaker.load();
    // A repeated call keeps the existing handler. Without a maker nothing happens, and a later
    // call can still create one.
    if (http_ || !make) return;
    http_ = make();
}

TransferUI* TransferUI::current() { return currentTransferUI.load(); }
void TransferUI::setCurrent(TransferUI* ui) { currentTransferUI.store(ui); }
void TransferUI::setDoorPortSource(DoorPortSource source) { doorPortSource.store(source); }

void TransferUI::setHttpProtocolHooks(HttpMaker make, HttpDeleter release) {
    // The deleter first: a handler made is always deletable.
    httpDeleter.store(release);
    // Both stores are sequentially consistent, so a thread that loads this maker also sees the
    // deleter stored above.
    httpMaker.store(make);
}
