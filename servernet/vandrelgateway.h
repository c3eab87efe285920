// VandrelGateway: the server network's gateway. It owns the server pool and
// keeps the current search; the hybrid gateway holds it beside the
// serverless gateway. One instance at a time, reachable through
// VandrelGateway::current() (null while none exists), which the commands,
// the remote front end and the server network's messages use directly.
//
// So far searches, source finders, publishing and call-backs reach no
// server (there is no server connection yet): a search is kept as the
// current one and answered by nobody.
//
// Threads: built, init, start, save and stop on the main thread; the rest
// on the task thread.
#pragma once

#include "app/publishgateway.h"

class ConnectionService;
class ServerPool;
class TaskThread;

class VandrelGateway : public PublishGateway {
public:
    // service: the peer connection service, not owned (may be null). Sets
    // the process-wide gateway pointer.
    explicit VandrelGateway(ConnectionService* service);
    // Releases the current search, deletes the pool, clears the pointer.
    ~VandrelGateway() override;

    // Virtual operations in the system's order.
    // Keeps the search (one reference) in place of the previous one.
    void search(Search* search) override;
    // None yet.
    DownloadSources* newDownloadSources(Download* download) override;
    void publishFile(FileMeta* meta) override;
    bool reachUser(UserMeta* peer) override;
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
    bool isConnected() const { return false; }

    static VandrelGateway* current();

private:
    ConnectionService* service_;
    ServerPool* pool_ = nullptr;  // owned
    // The task thread the pool was listed on by init, if any.
    TaskThread* poolThread_ = nullptr;
    Search* search_ = nullptr;    // one reference
};
