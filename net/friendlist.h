// Friends: peers the user keeps across restarts ("friend.met"), with the
// folders and files each has shown us.
//
// FriendList is the one process-wide list of FriendCache records. It is a
// connection listener, so it sees friends connect (their records are
// refreshed and a request waiting for them goes out) and go.
//
// Who a friend is: a connected peer is a friend when its user hash equals
// the stored friend's and the address its socket was seen from equals the
// stored address. An all-zero hash never matches. The stored address is set
// only when the user adds the friend (from the connection's observed
// address, or the one typed) and never from what a peer says later; a
// friend who moved is added again. A friend typed by address, whose hash is
// not known yet, learns it only from a connection this client dialled to
// the typed address and port (whoever listens there is the friend), never
// from a peer that dialled in: until then it matches no connection.
//
// ANSWERS: a folder list (95) or files (96) is taken only while a request
// of its kind is outstanding on the connection it came on (for files, for
// that folder's name); a refusal (97) only while any request is. What
// nobody asked for is dropped. Each friend's cache holds at most
// FriendCache::kMaxFolders folders and kMaxFiles files over all its folders.
//
// Threads: everything runs on the task thread, except load and save, which
// the application runs on the main thread while the task thread is not
// running. The list's own recursive mutex guards the friends, the
// pending request and the outstanding ones; it is taken before a connection's send-queue mutex.
// Ownership: the list owns its FriendCaches, each cache its folders, each
// folder its file records. The list holds at most one reference on one
// connection: taken when a request is sent on it, given back when the last
// request outstanding on it is answered (95, 96 or 97) or the connection
// ends.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash128.h"
#include "base/list.h"
#include "meta/filelist.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "zumin/string/zustring.h"

class ConnectionInterface;

// One cached folder of a friend.
class FriendCacheDir {
public:
    // The name and copies of the files (none for null).
    FriendCacheDir(const char* name, FileList* files);
    ~FriendCacheDir();
    FriendCacheDir(const FriendCacheDir&) = delete;
    FriendCacheDir& operator=(const FriendCacheDir&) = delete;

    // The files held so far are deleted, then copies of the given ones kept,
    // the first limit of them (all for a negative limit).
    void setFiles(FileList* files, int limit = -1);
    // "%d files:", then the file table.
    void printFiles();

    const zu_str& name() const { return name_; }
    FileList& files() { return files_; }

private:
    zu_str name_;
    FileList files_;  // owned records
};

// One friend: its record and the folders it sent, in its order.
class FriendCache {
public:
    // What one friend's cache holds at most: folders, and files over all
    // its folders. An honest friend shares far fewer; a 1,000,000-byte frame
    // carries about 38,000 file records at most.
    enum : int { kMaxFolders = 1000, kMaxFiles = 100000 };

    explicit FriendCache(const UserMeta* peer);
    ~FriendCache();
    FriendCache(const FriendCache&) = delete;
    FriendCache& operator=(const FriendCache&) = delete;

    // The folder whose name equals name bytewise, or null.
    FriendCacheDir* findFolder(const char* name);
    // Every folder is deleted; one empty folder per name (zu_str*), in
    // order, the first kMaxFolders of them.
    void setFolders(LL* names);
    // The folder's files become copies of the first ones that keep the
    // cache within kMaxFiles; the folder is made (unless kMaxFolders are
    // held). False when files had to be left out.
    bool setFolderFiles(const char* name, FileList* files);
    // Files over all folders.
    int fileCount() const;
    // "%d directories:", then "%d) %s" for each, numbered from 1.
    void printFolders();

    UserMeta& peer() { return peer_; }
    // FriendCacheDir*, owned.
    LL& folders() { return folders_; }
    int folderCount() const { return folders_.count(); }
    FriendCacheDir* folderAt(int index) const;  // 0-based, null outside

private:
    UserMeta peer_;
    LL folders_;
};

class FriendList final : public ConnectionEventHandler {
public:
    FriendList();
    ~FriendList();
    FriendList(const FriendList&) = delete;
    FriendList& operator=(const FriendList&) = delete;

    // The process-wide list.
    static FriendList& instance();

    // Appends a cache with a copy of peer and tells the user interface,
    // unless a listed friend is the same user (UserMeta::sameUser). True
    // when it was added.
    bool addFriend(const UserMeta* peer);
    // The friend the connected peer is (see the top of this file), or null.
    FriendCache* find(const UserMeta* peer);
    bool isFriend(const UserMeta* peer);
    // The record of the friend with this user hash whose stored address is
    // observedAddress; null for the zero hash. The record stays valid on
    // the task thread until that friend is removed.
    UserMeta* findByHash(const Hash128& hash, uint32_t observedAddress);
    // Removes and deletes friend n (from 1); nothing when there is none. A
    // request waiting for it is dropped.
    void removeAt(int n);
    // Not called by the client: removes the friend that is the same user.
    void removeFriend(const UserMeta* peer);
    // Not called by the client: false for address 0, else addFriend.
    bool addFriendAt(uint32_t address, uint16_t port);

    int count() const { return friends_.count(); }
    // 0-based, null outside; valid on the task thread while listed.
    FriendCache* friendAt(int index) const;
    // A new list of the friends' records (pointers into the caches); the
    // caller deletes the list, not the records.
    LLsafe* snapshot();

    // Asks the friend for its folder list (folder null) or one folder's
    // files, at once when connected, else when it connects.
    void request(UserMeta* peer, const char* folder);
    void showFolders(UserMeta* peer, bool refresh);
    void showFiles(UserMeta* peer, const char* folder, bool refresh);
    // What arrived from a peer: the names (zu_str*) and the list are the
    // caller's and stay so.
    void setFolders(UserMeta* peer, LL* names);
    void setFolderFiles(UserMeta* peer, const char* folder, FileList* files);
    // The answers a connection may carry.
    enum class Answer { folders, files, refusal };
    // A request went out on the connection: 93 for a null folder, else 94.
    void noteAsked(ConnectionInterface* connection, const char* folder);
    // Whether an answer is one outstanding on the connection (for files,
    // asked for folder); when it is, that request (all of them for a
    // refusal) is done, and the reference is given back with the last one.
    bool takeAnswer(ConnectionInterface* connection, Answer answer, const char* folder);
    // Requests outstanding on the connection.
    int askedOn(ConnectionInterface* connection) const;

    void connectionAdded(ConnectionInterface* connection) override;
    void connectionRemoved(ConnectionInterface* connection) override;
    void cantConnect(UserMeta* peer) override;

    // Every friend deleted, the waiting request and any reference dropped.
    void clear();
    // The reference held on a connection given back while the connections
    // still exist (the list outlives the service).
    void releaseConnection();

    // The waiting request, for the console and tests.
    bool hasPendingRequest() const { return pendingPeer_ != nullptr; }
    const zu_str* pendingFolder() const { return pendingFolder_; }
    // The connection the list holds a reference on, or null.
    ConnectionInterface* heldConnection() const { return held_; }

private:
    friend void loadFriendList();
    friend void saveFriendList();

    FriendCache* findLocked(const UserMeta* peer);
    FriendCache* findSameUserLocked(const UserMeta* peer);
    void clearPending();
    void holdConnection(ConnectionInterface* connection);
    void dropHeld();
    void sendPending(ConnectionInterface* connection);

    UserMeta* pendingPeer_ = nullptr;  // a friend's record in friends_, or null
    zu_str* pendingFolder_ = nullptr;  // owned copy; null: folder list
    // A request sent and not answered yet.
    struct Ask {
        ConnectionInterface* connection;
        bool files;     // 94; else 93
        zu_str folder;  // of a 94
    };

    ConnectionInterface* held_ = nullptr;  // one reference taken
    std::vector<Ask> asks_;                // one per request outstanding, deduplicated
    LLsafe friends_;                   // FriendCache*, owned
};

// "friend.met" in the settings folder, through the crash-safe file.
void loadFriendList();
void saveFriendList();
