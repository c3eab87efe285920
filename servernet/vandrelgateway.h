// VandrelGateway: the server network's gateway. It owns the server pool,
// keeps the current search, the connected server's user and file counts
// and the files already offered to it, gates file searches with a busy
// flag and passes results to the server UI after the word filter. The
// hybrid gateway holds it beside the serverless gateway. One instance at a
// time, reachable through VandrelGateway::current() (null while none
// exists), which the commands, the server connection, the remote front end
// and the server network's messages use directly.
//
// BUSY: a file search sets the flag and posts a VandrelResetBusyFlag due in
// 5000 ms; each reset lowers the counter of pending resets and the last
// one clears the flag, so it clears at the latest 5000 ms after the most
// recent search. Results, a login and the end of the connection clear it
// at once.
//
// Threads: built, init, start, save and stop on the main thread; the rest
// on the task thread.
#pragma once

#include <cstdint>

#include "app/publishgateway.h"
#include "meta/filelist.h"

class ConnectionService;
class MetaList;
class ServerPool;
class TaskThread;
class UserList;

class VandrelGateway : public PublishGateway {
public:
    static constexpr int32_t kBusyResetMs = 5000;

    // service: the peer connection service, not owned (may be null). Sets
    // the process-wide gateway pointer.
    explicit VandrelGateway(ConnectionService* service);
    // Releases the current search, deletes the pool, clears the pointer.
    ~VandrelGateway() override;

    // Virtual operations in the system's order.
    // Keeps the search (one reference) in place of the previous one and
    // posts it for the connected server (a file search sets busy first).
    void search(Search* search) override;
    // A VandrelDownloadSources.
    DownloadSources* newDownloadSources(Download* download) override;
    // With offers started on the connection and the hash thread stopped:
    // a stripped copy is offered unless its hash was offered already.
    void publishFile(FileMeta* meta) override;
    void publishAll() override;
    // A call-back through the user's server; false for no user.
    bool reachUser(UserMeta* peer) override;
    void addServer(uint32_t ipv4, uint16_t port) override;
    // Not connected: false.
    bool currentServer(uint32_t& ipv4, uint16_t& port) override;
    // The list settings, then "server.met".
    void save() override;
    // The pool (once), registered as a task when the server network is
    // enabled; the list settings.
    void init() override;

    // "server.met" into the pool.
    void start();
    void stop() {}

    ServerPool* pool() const { return pool_; }
    // Lists the pool as a task of the application's task thread, or asks
    // that thread to drop it (on the task thread, holding the task-list
    // lock, as the "vandrel" command runs). Nothing while no pool exists.
    void setPoolListed(bool listed);
    bool isConnected() const;
    // The id the connected server gave this client; 0 without one.
    uint32_t clientId() const;

    void setBusy(bool busy);
    bool busy() const { return busy_; }
    // One pending reset ran.
    void busyReset();
    // The word filter, then the server UI (which owns the list).
    void gotResults(FileList* results, bool more);
    void gotUserList(UserList* users);
    // One UDP result: dropped when the word filter matches it.
    void gotExResult(FileMeta* result);
    void offerSharedFiles();
    // Counts 0, offered files deleted.
    void resetOffered();
    void setCounts(uint32_t users, uint32_t files) {
        users_ = users;
        files_ = files;
    }
    uint32_t users() const { return users_; }
    uint32_t files() const { return files_; }
    FileList& offered() { return offered_; }
    Search* currentSearch() const { return search_; }

    // Nothing in the system calls these.
    bool extendSearch();
    int firewallState() const;
    void removeServer(uint32_t address, int port);
    void setServerPriority(uint32_t address, int port, int32_t priority);

    static VandrelGateway* current();

private:
    ConnectionService* service_;
    ServerPool* pool_ = nullptr;  // owned
    // The task thread the pool was listed on by init, if any.
    TaskThread* poolThread_ = nullptr;
    Search* search_ = nullptr;    // one reference
    bool busy_ = false;
    int busyCounter_ = 0;         // resets pending
    uint32_t users_ = 0;
    uint32_t files_ = 0;
    FileList offered_;            // FileMeta*, owned
};
