// ServerPool: the server network's core task. It owns the list of known
// servers and answers the gateway's, the commands' and the remote front
// end's requests to add, remove, rank and list them, to connect and to
// disconnect.
//
// So far it keeps the list only: the server connection, the connect queue
// with its fallback, the ageing of entries and the UDP rounds come with
// the server connection, so connect and disconnect change nothing yet and
// doTask does no work.
//
// One instance, made and owned by the server-network gateway; a task of the
// task thread while the server network is enabled. Everything runs on the
// task thread.
#pragma once

#include <cstdint>

#include "base/taskthread.h"
#include "servernet/serverlist.h"

class MetaList;
class ServerMeta;
class SocketPool;
struct ServerAddress;

class ServerPool : public TimeSliceTask {
public:
    // A new or freshly loaded entry is queried on the next pass.
    static constexpr int32_t kPingInterval = 5400000;  // ms
    // The most entries a copy for the server UI holds.
    static constexpr int kUICopyLimit = 10000;

    // pool: the connection service's socket pool (not owned; may be null).
    explicit ServerPool(SocketPool* pool);
    // Deletes every known entry.
    ~ServerPool() override;

    // Always 0: never asks for a quick next pass.
    int doTask(int elapsed_ms) override;

    // "server.met" into the known list; the server UI gets a copy.
    void loadServerList(const char* path);
    // 0 when the address or the port is 0; 1 when known (nothing changes)
    // or added; with notify the server UI gets a copy.
    int addServer(uint32_t address, int port, bool notify);
    // Unlinks and deletes the entry; with notify the server UI gets a
    // copy. Unknown servers are ignored.
    void removeServer(uint32_t address, int port, bool notify);
    // ServerMeta::setPriority on the entry; no notification.
    void setPriority(uint32_t address, int port, int32_t priority);
    // Sorts the known list by rank and appends plain copies of its first n
    // entries to target.
    void copyServerList(MetaList* target, int n);
    // The connect request; takes the record (null: the best servers).
    void connect(ServerAddress* server);
    // Asks the current server connection to close and empties the connect
    // queue.
    void disconnect();

    ExServerList& knownServers() { return known_; }

private:
    // A copy of the known list to the current server UI, if any.
    void notifyUI();

    SocketPool* socketPool_;
    ExServerList known_;  // ExServer*, owned
};

// Ranking: the higher weight, compared as unsigned 32-bit numbers, first.
bool compareServerWeight(void* a, void* b);
