// The UI callback interfaces. The cores do not print: the server network
// reports to ServerUI, the serverless network and the shared-folder list to
// PublishUI and ResultCallback (joined in GrelmUI), the transfers, friends
// and private messages to TransferUI. The console and the remote front end
// combine them with AppUI into their UI classes.
//
// Each interface has one current object, reached through a process-wide
// pointer; reporting code skips the call when it is null. ServerUI,
// PublishUI and TransferUI constructors make their object current; the
// current GrelmUI is set by whoever builds the serverless gateway or the
// remote UI. Every destructor clears its interface's pointer when it points
// at the object going away, so no pointer outlives its object.
//
// Ownership: an operation documented as "owned" receives the list or record
// and must delete it (the defaults do); everything else stays the caller's.
//
// Threads: every caller runs on the task thread except the hash thread,
// which calls TransferUI::hashingFile. The default hashingFile keeps the
// text under its own lock, and an override must be as safe beside the task
// thread. The pointers are atomic; the interfaces themselves take no other
// lock.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class Download;
class Explorer;
class FileList;
class FileMeta;
class HttpProtocol;
class LLsafe;
class MessageSession;
class MetaList;
class Node;
class Requester;
class Service;
class UploadSlot;
class UserMeta;

class ServerUI {
public:
    // Empty search-id queue; becomes the current ServerUI.
    ServerUI();
    ServerUI(const ServerUI&) = delete;
    ServerUI& operator=(const ServerUI&) = delete;

    // Virtual operations in the system's order.
    // Deletes the queued ids; clears the current pointer when it is this.
    virtual ~ServerUI();
    virtual void connectedTo(const char* serverName);
    virtual void serverDisconnected();
    virtual void alreadyConnected();
    // A copy of the known-server list (ServerMeta records), owned.
    virtual void serverListChanged(MetaList* servers);
    // The connected server's counts, users first.
    virtual void serverStats(uint32_t users, uint32_t files);
    // The server a UDP search went to.
    virtual void exSearchSent(const char* server);
    // One result of a UDP search, owned.
    virtual void gotExResult(FileMeta* result);
    // The connected server's results, owned; more: more can be asked for.
    virtual void gotResults(FileList* results, uint8_t more);
    // A user list (UserMeta records), owned.
    virtual void gotUserList(MetaList* users);
    // A known server's status answer; ping in milliseconds.
    virtual void serverStatus(uint32_t ipv4, uint16_t port, uint32_t ping, uint32_t users,
                              uint32_t files);
    virtual void networkEnabled(bool enabled);

    // The ids of the searches sent to the server, oldest first.
    void pushSearchId(const Hash128& id);
    // Removes and answers the oldest; all zero when the queue is empty.
    Hash128 popSearchId();
    // Removes every queued copy of the id.
    void removeSearchId(const Hash128& id);
    void clearSearchIds();
    int searchIdCount() const { return searchIds_.count(); }

    static ServerUI* current();
    static void setCurrent(ServerUI* ui);

private:
    LL searchIds_;  // Hash128*, owned
};

class PublishUI {
public:
    // Becomes the current PublishUI.
    PublishUI();
    PublishUI(const PublishUI&) = delete;
    PublishUI& operator=(const PublishUI&) = delete;
    // Clears the current pointer when it is this.
    virtual ~PublishUI();

    // Virtual operations in the system's order. The hooks are never called.
    virtual void hook0() {}
    virtual void hook1() {}
    virtual void hook2() {}
    // One serverless search hit that passed the word filter; the receiver
    // copies what it keeps.
    virtual void gotService(Service* service) = 0;
    virtual void hook4() {}
    // A folder was added to the shared-folder list, or is in it when the
    // list is listed; the path is given twice.
    virtual void sharedDirAdded(const char* path, const char* path2);
    // A folder was removed from the shared-folder list; the list (zu_str*
    // items) stays the caller's.
    virtual void sharedDirRemoved(const char* path, LL* list);

    static PublishUI* current();
    static void setCurrent(PublishUI* ui);
};

// The receiver of one serverless search.
class ResultCallback {
public:
    ResultCallback() = default;
    ResultCallback(const ResultCallback&) = delete;
    ResultCallback& operator=(const ResultCallback&) = delete;

    // Virtual operations in the system's order.
    virtual ~ResultCallback() = default;
    // One result from a node; stays the caller's.
    virtual void gotResult(Service* result);
    // A node finished answering; the two 16-bit counts of its last reply.
    virtual void nodeDone(const Hash128& searchId, Node* node, int first, int second);
    virtual void searchDone(const Hash128& searchId);
};

class GrelmUI : public PublishUI, public ResultCallback {
public:
    // Not made current here: the serverless gateway and the remote UI set
    // the current GrelmUI.
    GrelmUI() = default;
    // Clears the current pointer when it is this.
    ~GrelmUI() override;

    // Virtual operations in the system's order, after PublishUI's.
    // Estimates; 0 and 0 when the network stops.
    virtual void grelmStats(uint32_t users, uint32_t files);
    virtual void bootDone(bool result);
    virtual void bootStarted();
    virtual void firewallResult(bool firewalled);
    // Progress of an iterative node lookup.
    virtual void explorerStarted(Explorer* explorer);
    virtual void explorerFinished(Explorer* explorer);
    virtual void explorerRequesterAdded(Explorer* explorer, Requester* requester);
    virtual void explorerNodeTimedOut(Explorer* explorer, Node* candidate);
    virtual void explorerRequesterRemoved(Explorer* explorer, Requester* requester);
    virtual void explorerNodeAdded(Explorer* explorer, Node* candidate);
    virtual void explorerNodeAsked(Explorer* explorer, Node* candidate);
    virtual void explorerNodeDropped(Explorer* explorer, Node* candidate);
    virtual void hook21() {}
    virtual void explorerNodeDone(Explorer* explorer, Node* candidate);
    virtual void explorerNodeReplied(Explorer* explorer, uint32_t ipv4, uint16_t port);
    virtual void hook24() {}
    // The count of entries in the serverless index directory.
    virtual void directorySizeChanged(int entries);
    // Drops the record when there is a current gateway and the word filter
    // matches it; else gotService. The record stays the caller's.
    virtual void filterResult(Service* record);
    virtual void resultNodeDone(const Hash128& searchId, Node* node, int first, int second);
    virtual void resultSearchDone(const Hash128& searchId);

    // The ResultCallback face forwards, so the UI can serve as the callback
    // of a search.
    void gotResult(Service* result) override { filterResult(result); }
    void nodeDone(const Hash128& searchId, Node* node, int first, int second) override {
        resultNodeDone(searchId, node, first, second);
    }
    void searchDone(const Hash128& searchId) override { resultSearchDone(searchId); }

    static GrelmUI* current();
    static void setCurrent(GrelmUI* ui);

    // The word filter that filterResult asks, installed by the serverless
    // network (whose records it reads) when the program is loaded: true
    // hides the record. Without one nothing is hidden.
    using ResultFilter = bool (*)(Service* record);
    static void setResultFilter(ResultFilter filter);

private:
    uint8_t spare_ = 0;  // read by nothing
};

class TransferUI {
public:
    // No HTTP handler yet; becomes the current TransferUI.
    TransferUI();
    TransferUI(const TransferUI&) = delete;
    TransferUI& operator=(const TransferUI&) = delete;

    // Virtual operations in the system's order.
    // Deletes the HTTP handler when one was made; clears the current
    // pointer when it is this.
    virtual ~TransferUI();
    // The count of index entries stored for other nodes.
    virtual void storedEntriesChanged(int count);
    // "ERROR: can't listen on port" with the door port, then how to change
    // it. Nothing in the client calls it.
    virtual void listenFailed();
    // A download was added, loaded or changed state.
    virtual void downloadChanged(Download* download);
    // A download left the download pool.
    virtual void downloadRemoved(Download* download);
    // The slot is being removed (still valid during the call).
    virtual void uploadSlotRemoved(UploadSlot* slot);
    // A slot got or lost an upload.
    virtual void uploadSlotChanged(UploadSlot* slot);
    virtual void friendsChanged();
    // A peer that is not a friend completed its hello.
    virtual void peerConnected(UserMeta* peer);
    // A peer that is not a friend went, with the connection's byte totals.
    virtual void peerDisconnected(UserMeta* peer, uint64_t bytesReceived, uint64_t bytesSent);
    virtual void friendFilesReceived(UserMeta* peer, const char* folder);
    virtual void friendFoldersReceived(UserMeta* peer);
    virtual void friendFilesDenied(UserMeta* peer);
    virtual void hook14() {}
    // The file being hashed, or a done text. Called on the hash thread; the
    // default keeps a copy (see hashingText).
    virtual void hashingFile(const char* text);
    // The shared files after a hashing pass; owned.
    virtual void sharedFilesHashed(FileList* list);
    // A file (or a partial file's record) added to the shared files; stays
    // the caller's.
    virtual void sharedFileAdded(FileMeta* meta);
    // Answers to listing requests; the lists are owned. filesInFolder may
    // be given null.
    virtual void filesInFolder(const zu_str& folder, FileList* list, int flags);
    virtual void sharedFolders(const char* text, LL* list);  // zu_str* items
    virtual void allSharedFiles(FileList* list, bool flag);
    virtual void privateMessageReceived(MessageSession* session, const char* text);
    virtual void messageSessionChanged(MessageSession* session);
    // The downloads the UI shows; null here. Nothing in the client calls it.
    virtual LLsafe* downloadList();
    virtual void hook24() {}
    virtual void hook25() {}
    // Makes the HTTP handler, keeps it and registers it with the transfer
    // gateway's protocol manager. Once, while the application loads.
    virtual void registerBuiltinProtocols();
    virtual void hook27() {}

    // The last text the default hashingFile was given; a copy taken under
    // the hashing lock, so any thread may ask.
    zu_str hashingText() const;
    HttpProtocol* httpProtocol() const { return http_; }

    static TransferUI* current();
    static void setCurrent(TransferUI* ui);

    // What the defaults take from the subsystems above the core, each
    // installed by its own subsystem when the program is loaded. The door
    // port of the current connection service (0 without one); making the
    // HTTP handler and registering it with the current transfer gateway
    // (null without one), and deleting it.
    using DoorPortSource = int (*)();
    using HttpMaker = HttpProtocol* (*)();
    using HttpDeleter = void (*)(HttpProtocol* handler);
    static void setDoorPortSource(DoorPortSource source);
    static void setHttpProtocolHooks(HttpMaker make, HttpDeleter release);

private:
    HttpProtocol* http_ = nullptr;  // owned
    mutable zu_mutex hashingLock_;
    zu_str hashingText_;  // guarded by hashingLock_
};

// Deletes a list of owned records and the list.
void deleteOwnedFileList(FileList* list);
void deleteOwnedMetaList(MetaList* list);
// Deletes the zu_str* items of a list and the list.
void deleteOwnedTextList(LL* list);
