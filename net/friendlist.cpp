/*
 * Keeps the friends, with the folders and files they last reported, and asks them for more. A show
 * call prints from the cache or calls request, which sends over a live connection or leaves one
 * pending request for connectionAdded to send. Each request sent is noted in asks_, takeAnswer
 * checks an answer against these notes, and setFolders and setFolderFiles then fill the cache.
 * friends_.mutex guards this state and is recursive: methods holding it call others that lock it.
 * Loading and saving cover the peer records, not the cached folders.
 */
#include "net/friendlist.h"

#include <mutex>

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/filemeta.h"
#include "meta/metaprint.h"
#include "net/connectioninterface.h"
#include "transfer/transferconmessagehandler.h"

namespace {

constexpr const char* kFriendFile = "friend.met";

// Indexed texts of the string table.
constexpr unsigned kAsking = 30;
constexpr unsigned kForFileList = 31;
constexpr unsigned kWaitingForConnection = 32;
constexpr unsigned kCantConnectUser = 33;

void printLine(const char* text) {
    if (AppUI* ui = AppUI::current()) ui->print("%s", text);
}

void printKeyed(const char* key) { printLine(uiText(key).c_str()); }

// A missing text becomes an empty one, because callers hand the result to "%s", which must not get
// null.
const char* entry(unsigned index) {
    const char* text = XMLStringTable::instance().get(index);
    return text ? text : "";
}

// The peer chose its name, so it is filtered before it is printed between the two texts.
void printAsking(const UserMeta* peer) {
    zu_str name;
    printableText(peer->name(), &name);
    if (AppUI* ui = AppUI::current())
        ui->print("%s %s %s", entry(kAsking), name.c_str(), entry(kForFileList));
}

// Without application options the bare file name is used, which means the current directory.
zu_str friendFilePath() {
    zu_str path;
    AppOptions* options = AppOptions::current();
    if (options)
        path.format("%s%c%s", options->dataFolder().c_str(), '/', kFriendFile);
    else
        path = kFriendFile;
    return path;
}

TransferUI* transferUI() { return TransferUI::current(); }

} // namespace

// ---------------------------------------------------------------- FriendCacheDir

FriendCacheDir::FriendCacheDir(const char* name, FileList* files) : name_(name) {
    // The folder holds copies; the list passed in stays the caller's.
    if (files) files_.copyFrom(files);
}

FriendCacheDir::~FriendCacheDir() { files_.deleteAll(); }

void FriendCacheDir::setFiles(FileList* files, int limit) {
    // copyFrom only unlinks what the list held: the old copies are ours.
    files_.deleteAll();
    if (!files) return;
    // A negative limit means no limit. With a limit of 3 and 5 files given, the loop below copies
    // the first 3.
    if (limit < 0 || files->count() <= limit) {
        files_.copyFrom(files);
        return;
    }
    LLIterator it(files->elements());
    // The list is longer than limit here, so next() cannot run out within the loop.
    for (int n = 0; n < limit; ++n) files_.add(new FileMeta(*static_cast<FileMeta*>(it.next())));
}

void FriendCacheDir::printFiles() {
    if (AppUI* ui = AppUI::current()) ui->print("%d files:", files_.count());
    printMetaListTable(&files_);
}

// ---------------------------------------------------------------- FriendCache

FriendCache::FriendCache(const UserMeta* peer) {
    // Without a peer the record keeps its default values.
    if (peer) peer_ = *peer;
}

FriendCache::~FriendCache() {
    LLIterator it(&folders_);
    while (void* item = it.next()) delete static_cast<FriendCacheDir*>(item);
    folders_.clear();
}

// Names are compared whole and byte for byte. The pointer returned is good until setFolders
// replaces the folders.
FriendCacheDir* FriendCache::findFolder(const char* name) {
    if (!name) return nullptr;
    LLIterator it(&folders_);
    while (void* item = it.next()) {
        auto* dir = static_cast<FriendCacheDir*>(item);
        if (zu_strcmp(dir->name().c_str(), name) == 0) return dir;
    }
    return nullptr;
}

// Replaces all folders, and with them every cached file of this friend: the new folders start
// empty. Null just empties the cache. Pointers from findFolder or folderAt are dead afterwards.
void FriendCache::setFolders(LL* names) {
    LLIterator old(&folders_);
    while (void* item = old.next()) delete static_cast<FriendCacheDir*>(item);
    folders_.clear();
    if (!names) return;
    LLIterator it(names);
    void* item;
    // Names beyond kMaxFolders are left out. The names themselves stay the caller's.
    while (folders_.count() < kMaxFolders && (item = it.next()))
        folders_.append(new FriendCacheDir(static_cast<zu_str*>(item)->c_str(), nullptr));
}

// Stores the files of one folder and adds the folder if it is not known yet. False means something
// was left out: the folder itself because the cache has no place for another, or the files beyond
// the total limit.
bool FriendCache::setFolderFiles(const char* name, FileList* files) {
    FriendCacheDir* dir = findFolder(name);
    if (!dir) {
        if (folders_.count() >= kMaxFolders) return false;
        dir = new FriendCacheDir(name, nullptr);
        folders_.append(dir);
    }
    // The limit covers all folders together, and the files this folder holds now are about to go,
    // so they do not count. If the cache holds 60 files, 20 of them here, the other folders take
    // 40 and room is kMaxFiles - 40.
    const int room = kMaxFiles - (fileCount() - dir->files().count());
    // Counted before the copy, to tell afterwards whether files were cut.
    const int given = files ? files->count() : 0;
    dir->setFiles(files, room);
    return given <= room;
}

int FriendCache::fileCount() const {
    int n = 0;
    // The iterator takes a non-const list; it only reads here.
    LLIterator it(const_cast<LL*>(&folders_));
    while (void* item = it.next()) n += static_cast<FriendCacheDir*>(item)->files().count();
    return n;
}

void FriendCache::printFolders() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%d directories:", folders_.count());
    int n = 0;
    LLIterator it(&folders_);
    while (void* item = it.next()) {
        zu_str name;
        printableText(static_cast<FriendCacheDir*>(item)->name().c_str(), &name);
        // Numbered from 1, as the commands expect folder numbers.
        ui->print("%d) %s", ++n, name.c_str());
    }
}

FriendCacheDir* FriendCache::folderAt(int index) const {
    if (index < 0 || index >= folders_.count()) return nullptr;
    return static_cast<FriendCacheDir*>(folders_.get(index));
}

// ---------------------------------------------------------------- FriendList

FriendList::FriendList() = default;

// Friends, pending request and held connection all go through clear, in the order that it keeps.
FriendList::~FriendList() { clear(); }

FriendList& FriendList::instance() {
    static FriendList list;
    return list;
}

// Adds a copy of the peer. False for null or for a user already listed, whose entry and cache then
// stay as they are.
bool FriendList::addFriend(const UserMeta* peer) {
    if (!peer) return false;
    {
        zu_mutex_guard hold(friends_.mutex);
        if (findSameUserLocked(peer)) return false;
        friends_.append(new FriendCache(peer));
    }
    // The user interface is told after the lock has been released.
    if (TransferUI* ui = transferUI()) ui->friendsChanged();
    return true;
}

// Uses the peer record's own sameUser test, for adding and removing. Messages and connections are
// matched by the stricter findLocked. The caller holds the mutex.
FriendCache* FriendList::findSameUserLocked(const UserMeta* peer) {
    LLIterator it(&friends_);
    while (void* item = it.next()) {
        auto* cache = static_cast<FriendCache*>(item);
        if (cache->peer().sameUser(peer)) return cache;
    }
    return nullptr;
}

// Finds the friend a peer record belongs to; the caller holds the mutex. The first pass looks for
// the friend's own record by pointer, the only way to find a friend whose hash is not yet known.
// The second needs an equal, non-zero hash and the same address: a known hash seen from another
// address is not the friend.
FriendCache* FriendList::findLocked(const UserMeta* peer) {
    if (!peer) return nullptr;
    LLIterator it(&friends_);
    while (void* item = it.next()) {
        auto* cache = static_cast<FriendCache*>(item);
        // A friend's own record, as the commands hand it.
        if (&cache->peer() == peer) return cache;
    }
    // A zero hash means not known, so it can match nobody.
    if (peer->userHash().isZero()) return nullptr;
    LLIterator rule(&friends_);
    while (void* item = rule.next()) {
        auto* cache = static_cast<FriendCache*>(item);
        const UserMeta& stored = cache->peer();
        if (!stored.userHash().isZero() && stored.userHash().equals(peer->userHash()) &&
            stored.address() == peer->address())
            return cache;
    }
    return nullptr;
}

// The entry is returned after the lock is released, and it lives only until the friend is removed
// or the list cleared.
FriendCache* FriendList::find(const UserMeta* peer) {
    zu_mutex_guard hold(friends_.mutex);
    return findLocked(peer);
}

bool FriendList::isFriend(const UserMeta* peer) { return find(peer) != nullptr; }

UserMeta* FriendList::findByHash(const Hash128& hash, uint32_t observedAddress) {
    if (hash.isZero()) return nullptr;
    zu_mutex_guard hold(friends_.mutex);
    LLIterator it(&friends_);
    while (void* item = it.next()) {
        UserMeta& stored = static_cast<FriendCache*>(item)->peer();
        // Both must match: the hash alone is something a peer merely claims, the address is where
        // it was observed. The caller gets the list's own record, not a copy.
        if (stored.userHash().equals(hash) && stored.address() == observedAddress) return &stored;
    }
    return nullptr;
}

void FriendList::removeAt(int n) {
    FriendCache* gone = nullptr;
    {
        zu_mutex_guard hold(friends_.mutex);
        // n counts from 1, so with two friends 1 and 2 are valid; other numbers change nothing.
        if (n < 1 || n > friends_.count()) return;
        gone = static_cast<FriendCache*>(friends_.removeAt(n - 1));
        // pendingPeer_ points into the entry, so it has to be cleared before the entry is deleted.
        if (gone && pendingPeer_ == &gone->peer()) clearPending();
    }
    delete gone;
}

void FriendList::removeFriend(const UserMeta* peer) {
    FriendCache* gone = nullptr;
    {
        zu_mutex_guard hold(friends_.mutex);
        gone = findSameUserLocked(peer);
        if (!gone) return;
        friends_.remove(gone);
        if (pendingPeer_ == &gone->peer()) clearPending();
    }
    // The entry is already unlinked, so it can be deleted outside the lock.
    delete gone;
}

bool FriendList::addFriendAt(uint32_t address, uint16_t port) {
    if (address == 0) return false;
    UserMeta peer(address, port);
    addFriend(&peer);
    // True says that the address was usable; it is also the result when the friend was already
    // listed.
    return true;
}

FriendCache* FriendList::friendAt(int index) const {
    zu_mutex_guard hold(friends_.mutex);
    if (index < 0 || index >= friends_.count()) return nullptr;
    return static_cast<FriendCache*>(friends_.get(index));
}

// A new list for the caller to delete, holding pointers to the friends' own records. These must
// not be deleted with it and are valid only while the friends stay listed.
LLsafe* FriendList::snapshot() {
    // The new list's lock is never taken under the friends' lock: a caller
    // walking the copy under its lock calls back into this list.
    std::vector<void*> peers;
    {
        zu_mutex_guard hold(friends_.mutex);
        peers.reserve(static_cast<size_t>(friends_.count()));
        LLIterator it(&friends_);
        while (void* item = it.next()) peers.push_back(&static_cast<FriendCache*>(item)->peer());
    }
    auto* list = new LLsafe;
    for (void* peer : peers) list->append(peer);
    return list;
}

// Forgets the request that waits for a connection; the caller holds the mutex. Requests already
// sent stay in asks_.
void FriendList::clearPending() {
    pendingPeer_ = nullptr;
    delete pendingFolder_;
    pendingFolder_ = nullptr;
}

// Keeps a reference to one connection at most, the last one asked; the caller holds the mutex.
// Asking the same one again takes no second reference, so a single release is enough.
void FriendList::holdConnection(ConnectionInterface* connection) {
    if (held_ == connection) return;
    dropHeld();
    held_ = connection;
    if (held_) held_->retain();
}

void FriendList::dropHeld() {
    ConnectionInterface* connection = held_;
    // Cleared before release, so whatever the release leads to finds no held connection.
    held_ = nullptr;
    if (connection) connection->release();
}

void FriendList::sendPending(ConnectionInterface* connection) {
    const char* folder = pendingFolder_ ? pendingFolder_->c_str() : nullptr;
    // Noted before sending, so the answer cannot come in ahead of its note.
    noteAsked(connection, folder);
    sendSharedFolderRequest(connection, folder);
}

void FriendList::noteAsked(ConnectionInterface* connection, const char* folder) {
    if (!connection) return;
    zu_mutex_guard hold(friends_.mutex);
    holdConnection(connection);
    // The same request twice on one connection is one note, and so lets in one answer.
    for (const Ask& ask : asks_)
        if (ask.connection == connection && ask.files == (folder != nullptr) &&
            (!folder || zu_strcmp(ask.folder.c_str(), folder) == 0))
            return;
    // The flag tells a request for a folder list from one for files; the folder name is copied,
    // since the pending one is deleted soon.
    asks_.push_back(Ask{connection, folder != nullptr, zu_str(folder)});
}

// Uses up the request that an answer belongs to; false if there was none. If the folder list and
// the files of "a" and "b" were asked for, a files answer for "b" leaves two notes, and a refusal
// then removes both.
bool FriendList::takeAnswer(ConnectionInterface* connection, Answer answer, const char* folder) {
    zu_mutex_guard hold(friends_.mutex);
    bool taken = false;
    for (auto it = asks_.begin(); it != asks_.end();) {
        const bool match = it->connection == connection &&
                           (answer == Answer::refusal ||
                            (answer == Answer::folders && !it->files) ||
                            (answer == Answer::files && it->files && folder &&
                             zu_strcmp(it->folder.c_str(), folder) == 0));
        // A folder list or files answer settles one note only, a refusal all that match.
        if (!match || (taken && answer != Answer::refusal)) {
            ++it;
            continue;
        }
        it = asks_.erase(it);
        taken = true;
    }
    // With its last request answered the connection need not be kept any longer.
    if (taken && held_ == connection && askedOn(connection) == 0) dropHeld();
    return taken;
}

int FriendList::askedOn(ConnectionInterface* connection) const {
    zu_mutex_guard hold(friends_.mutex);
    int n = 0;
    for (const Ask& ask : asks_)
        if (ask.connection == connection) ++n;
    return n;
}

// Sends a request to a friend or leaves it pending. There is a single pending request, so a new
// call replaces the earlier one, even when the peer turns out to be no friend.
void FriendList::request(UserMeta* peer, const char* folder) {
    zu_mutex_guard hold(friends_.mutex);
    clearPending();
    FriendCache* cache = findLocked(peer);
    if (!cache) return;
    // The list's own record: it outlives the caller's and is dropped with
    // the friend.
    peer = &cache->peer();
    // Recorded before connect is called, so that connectionAdded can find it when the connection
    // comes up.
    pendingPeer_ = peer;
    if (folder) pendingFolder_ = new zu_str(folder);

    if (peer->address() == 0) {
        printLine("Need to look for user. Not yet implemented.");
        return;
    }
    ConnectionService* service = ConnectionService::current();
    // A start value other than 0 and 1, so that without a service the last branch reports the
    // failure.
    int result = 4;
    ConnectionInterface* connection = service ? service->connect(peer, result, false, 0) : nullptr;
    // 0 with a connection means that one is there already and can be asked now. With 1 the request
    // stays pending and connectionAdded sends it.
    if (result == 0 && connection) {
        printAsking(peer);
        sendPending(connection);
    } else if (result == 1) {
        printLine(entry(kWaitingForConnection));
    } else {
        printLine(entry(kCantConnectUser));
    }
}

void FriendList::showFolders(UserMeta* peer, bool refresh) {
    bool cached = false;
    {
        zu_mutex_guard hold(friends_.mutex);
        FriendCache* cache = findLocked(peer);
        // An empty cache counts as not fetched, so a friend that shares no folders is asked anew
        // each time.
        if (cache && cache->folderCount() > 0 && !refresh) {
            cache->printFolders();
            cached = true;
        }
    }
    if (cached) return;
    request(peer, nullptr);
    printKeyed("fetchingDirs");
}

void FriendList::showFiles(UserMeta* peer, const char* folder, bool refresh) {
    // Held to the end, because cache and dir point into the list; request locks it once more.
    zu_mutex_guard hold(friends_.mutex);
    FriendCache* cache = findLocked(peer);
    // Without any known folder the name cannot be checked, so the folder list is fetched first and
    // the user has to repeat the command.
    if (!cache || cache->folderCount() == 0) {
        request(peer, nullptr);
        printKeyed("noFetchNoDir");
        return;
    }
    FriendCacheDir* dir = cache->findFolder(folder);
    if (!dir) {
        zu_str name;
        printableText(folder, &name);
        if (AppUI* ui = AppUI::current()) ui->print("%s (%s)", uiText("invalidDir").c_str(), name.c_str());
        return;
    }
    // A folder without cached files is asked for again, as it may never have been fetched.
    if (dir->files().count() > 0 && !refresh) {
        dir->printFiles();
        return;
    }
    // The request may replace the pending folder, which folder may be.
    zu_str name(folder);
    request(peer, name.c_str());
    printKeyed("fetchingFiles");
}

// A sender that is not a friend changes no cache, yet the user interface is told either way, after
// the lock is released.
void FriendList::setFolders(UserMeta* peer, LL* names) {
    {
        zu_mutex_guard hold(friends_.mutex);
        if (FriendCache* cache = findLocked(peer)) cache->setFolders(names);
    }
    if (TransferUI* ui = transferUI()) ui->friendFoldersReceived(peer);
}

void FriendList::setFolderFiles(UserMeta* peer, const char* folder, FileList* files) {
    {
        zu_mutex_guard hold(friends_.mutex);
        FriendCache* cache = findLocked(peer);
        // False here means the cache limits left something out; what fitted has been stored.
        if (cache && !cache->setFolderFiles(folder, files))
            if (AppUI* ui = AppUI::current())
                ui->printVerbose("Friend cache full: files of a folder left out\n");
    }
    if (TransferUI* ui = transferUI()) ui->friendFilesReceived(peer, folder);
}

void FriendList::connectionAdded(ConnectionInterface* connection) {
    if (!connection) return;
    UserMeta* peer = connection->userMeta();
    if (!peer) return;
    // A unique_lock, because the branch for strangers lets go of it before calling the user
    // interface.
    std::unique_lock<zu_mutex> hold(friends_.mutex);
    FriendCache* cache = findLocked(peer);
    // Reached only for a peer that findLocked does not know; without a hash of its own it could
    // teach the friend nothing.
    if (!cache && !peer->userHash().isZero()) {
        // A friend typed by address learns its hash only from a connection
        // this client dialled to that address and port: whoever listens
        // there is the friend, while anyone may dial in and claim the port.
        LLIterator it(&friends_);
        while (void* item = it.next()) {
            auto* typed = static_cast<FriendCache*>(item);
            const UserMeta& stored = typed->peer();
            if (stored.userHash().isZero() && isDialledTo(connection, stored.address(), stored.port())) {
                cache = typed;
                break;
            }
        }
    }
    if (!cache) {
        hold.unlock();
        if (TransferUI* ui = transferUI()) ui->peerConnected(peer);
        return;
    }
    // The stored address stays the one the user gave.
    const uint32_t address = cache->peer().address();
    // Rewritten in place, so pointers to this record, pendingPeer_ among them, stay valid. It also
    // brings in the hash, by which findLocked recognises the friend from now on.
    cache->peer().assign(peer);
    // assign has overwritten the address; findLocked compares the stored one, so it is put back.
    cache->peer().setAddress(address);
    if (pendingPeer_ == &cache->peer()) {
        printAsking(peer);
        // Sent before clearPending, which deletes the folder name this reads.
        sendPending(connection);
        clearPending();
    }
    if (TransferUI* ui = transferUI()) ui->friendsChanged();
}

void FriendList::connectionRemoved(ConnectionInterface* connection) {
    if (!connection) return;
    UserMeta* peer = connection->userMeta();
    bool isFriendPeer = false;
    {
        zu_mutex_guard hold(friends_.mutex);
        // The connection is going: its reference and its requests go with it.
        if (held_ == connection) held_ = nullptr;
        for (auto it = asks_.begin(); it != asks_.end();)
            it = it->connection == connection ? asks_.erase(it) : it + 1;
        // Looked up under the lock and used after it, since the calls below are made without it.
        isFriendPeer = findLocked(peer) != nullptr;
    }
    TransferUI* ui = transferUI();
    if (!ui) return;
    if (isFriendPeer)
        ui->friendsChanged();
    else
        ui->peerDisconnected(peer, static_cast<uint64_t>(connection->bytesReceived()),
                             static_cast<uint64_t>(connection->bytesSent()));
}

// Does nothing: a pending request stays for a later connection to that friend.
void FriendList::cantConnect(UserMeta*) {}

void FriendList::clear() {
    zu_mutex_guard hold(friends_.mutex);
    // Goes first, because pendingPeer_ points into an entry deleted below.
    clearPending();
    dropHeld();
    asks_.clear();
    LLIterator it(&friends_);
    while (void* item = it.next()) delete static_cast<FriendCache*>(item);
    friends_.clear();
}

// Gives up the held connection and the notes of requests sent. Friends, their caches and a pending
// request stay.
void FriendList::releaseConnection() {
    zu_mutex_guard hold(friends_.mutex);
    dropHeld();
    asks_.clear();
}

// ---------------------------------------------------------------- friend.met

void loadFriendList() {
    FriendList& friends = FriendList::instance();
    const zu_str path = friendFilePath();
    UserList list;
    try {
        list.loadFile(path.c_str());
        LLIterator it(list.elements());
        while (void* item = it.next()) {
            // The entry copies the record, which is why the loaded originals can be deleted at the
            // end. Entries are appended as the file has them, without the check for duplicates in
            // addFriend.
            auto* cache = new FriendCache(static_cast<UserMeta*>(item));
            zu_mutex_guard hold(friends.friends_.mutex);
            friends.friends_.append(cache);
        }
    } catch (zu_err&) {
        if (AppUI* ui = AppUI::current()) ui->printError("Error loading: %s\n", path.c_str());
        // A failed load leaves an empty list rather than the part read so far, and drops friends
        // that were there before.
        friends.clear();
    }
    list.deleteAll();
}

void saveFriendList() {
    FriendList& friends = FriendList::instance();
    UserList list;  // points at the friends' records
    // Held while the file is written, since list points at live records.
    zu_mutex_guard hold(friends.friends_.mutex);
    LLIterator it(&friends.friends_);
    while (void* item = it.next()) list.add(&static_cast<FriendCache*>(item)->peer());
    list.saveFile(friendFilePath().c_str(), true);
    // clear only unlinks; deleteAll would destroy the records the friends still own.
    list.clear();
}
