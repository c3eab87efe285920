// ServerPool: the server network's core task. It owns the list of known
// servers, connects to one of them (by hand or automatically, falling back
// through the list in rank order), holds the current server connection and
// feeds it time, keeps a queue of source requests that it sends to the
// connected server and, in rounds, by UDP to a few other servers, and
// answers the gateway's, the commands' and the front end's requests to
// add, remove, rank, search and call back.
//
// TIMERS (ms, from the elapsed time each pass hands doTask): every known
// entry ages (status queries every 5400000); the automatic connect waits
// 60000 after each try; a UDP source round runs when its timer passes
// 420000 (it starts at 300000, so the first comes 120000 after start) and
// asks at most four randomly chosen servers other than the connected one.
//
// RANKING: the higher weight first, compared signed; equal weights keep
// the list's order (a stable sort), so "server.met"'s order breaks ties.
//
// One instance, made and owned by the server-network gateway; a task of
// the task thread while the server network is enabled. Everything runs on
// the task thread, except that a failed dial tells connectFailed from its
// connect thread. The recursive mutex guards the connect queue and the
// connecting flag. The annex belongs to the pool until its first use, then
// to the socket pool (it stays the pool's when there is no socket pool);
// the server connection always belongs to the socket pool.
#pragma once

#include <cstdint>

#include "base/taskthread.h"
#include "servernet/serverlist.h"
#include "servernet/sourcerequest.h"
#include "zumin/threads/linux/mutex.h"

class ConnectQueue;
class ExServerAnnex;
class FileMeta;
class MainServer;
class MetaList;
class Search;
class ServerMeta;
class SocketPool;
class zu_file;
struct Hash128;
struct ServerAddress;

class ServerPool : public TimeSliceTask {
public:
    // A new or freshly loaded entry is queried on the next pass.
    static constexpr int32_t kPingInterval = 5400000;  // ms
    // The most entries a copy for the server UI holds.
    static constexpr int kUICopyLimit = 10000;
    static constexpr int kConnectQueueLimit = 6000;
    // The most known entries: servers' lists add none past it, so a server
    // cannot grow the list (and the work of every pass) without end.
    static constexpr int kMaxKnownServers = 10000;
    static constexpr int32_t kAutoConnectPause = 60000;  // ms
    static constexpr int32_t kUdpRoundStart = 300000;    // ms
    static constexpr int32_t kUdpRoundEvery = 420000;    // ms
    static constexpr int kUdpRoundServers = 4;
    static constexpr int kUdpRoundRequests = 15;

    // pool: the connection service's socket pool (not owned; may be null).
    explicit ServerPool(SocketPool* pool);
    // Deletes every known and connect-queue entry.
    ~ServerPool() override;

    // Always 0: never asks for a quick next pass.
    int doTask(int elapsed_ms) override;

    // "server.met" into the known list; the server UI gets a copy.
    void loadServerList(const char* path);
    // Another list file: each entry the known list and the blacklist
    // accept is added, while the list holds fewer than kMaxKnownServers.
    void mergeServerList(const char* path);
    // 0 when the address or the port is 0, or when the list is full and
    // the entry is new; 1 when known (nothing changes) or added; with
    // notify the server UI gets a copy.
    int addServer(uint32_t address, int port, bool notify);
    // Unlinks and deletes the entry; with notify the server UI gets a
    // copy. Unknown servers are ignored.
    void removeServer(uint32_t address, int port, bool notify);
    // ServerMeta::setPriority on the entry; no notification.
    void setPriority(uint32_t address, int port, int32_t priority);
    // A server's own announcement: unknown → a new entry; known → its
    // descriptive tags merged, keeping the local ones (password, priority,
    // fail history, ping) and the users and files.
    void updateServer(const ServerMeta& announced);
    // A status answer: the known entry's ping and counts; the UI is told.
    void serverStatus(uint32_t address, int port, int32_t ping, uint32_t users, uint32_t files);
    // Sorts the known list by rank (stable) and appends plain copies of its
    // first n entries to target.
    void copyServerList(MetaList* target, int n);
    // The connect request; takes the record (null: the best servers).
    void connect(ServerAddress* server);
    // Asks the current server connection to close and ends any attempt.
    void disconnect();
    void tryNext();
    // A dial or login to the server failed (any thread).
    void connectFailed(uint32_t address, int port);
    // Every server connection tells this as it goes.
    void connectionClosed(MainServer* connection);
    void stopConnecting();
    // Message 0x40: the connection is the current one from now on. It is
    // handed the requests still waiting for a UDP round, so that a download
    // that asked while no server was logged in (at start, or between two
    // servers) is not left waiting out its pace.
    void setCurrentServer(MainServer* connection);
    void searchServer(Search* search, bool fileSearch);
    void exSearch(Search* search, bool fileSearch);
    // False when both the server-given id and the own address are low ids,
    // or the user's server is not known; else a call-back request (TCP to
    // the connected server, UDP to another).
    bool askCallback(uint32_t serverAddress, int serverPort, uint32_t lowId);
    void queueSourceRequest(const FileMeta* meta);
    void askMoreResults();
    uint32_t currentServerIp() const;
    // Sources for a download from a server (TCP 0x42 or UDP 0x9B): count
    // bytes at the stream hold u8 n and n times (u32 address, u16 port).
    void gotSources(const Hash128& hash, zu_file* in, int count, uint32_t serverIp, int serverPort);
    // A copy of the known list to the current server UI, if any.
    void notifyUI();

    ExServerList& knownServers() { return known_; }
    ServerList& connectQueue() { return connectQueue_; }
    MainServer* currentServer() const { return current_; }
    bool connecting() const { return connecting_; }
    ExServerAnnex* annex() const { return annex_; }
    const SourceRequestQueue& sourceQueue() const { return requests_; }
    int32_t udpRoundTimer() const { return udpTimer_; }
    int32_t autoConnectCountdown() const { return autoCountdown_; }
    // The queue dials go through; null: the connection service's.
    void setConnectQueue(ConnectQueue* queue) { dialer_ = queue; }

private:
    void connectBest();
    void connectNext();
    void udpRound();
    bool isCurrent(const ServerMeta& server) const;
    // The annex, handed to the socket pool on first use; null when none
    // could be made.
    ExServerAnnex* listedAnnex();

    SocketPool* socketPool_;
    ConnectQueue* dialer_ = nullptr;  // not owned
    ExServerList known_;               // ExServer*, owned
    ServerList connectQueue_;          // ServerMeta*, owned; mutex_
    bool connecting_ = false;          // mutex_
    MainServer* current_ = nullptr;
    int32_t autoCountdown_ = -1;
    int32_t udpTimer_ = kUdpRoundStart;
    SourceRequestQueue requests_;
    int extendIndex_ = 0;
    ExServerAnnex* annex_ = nullptr;
    bool ownsAnnex_ = false;
    mutable zu_mutex mutex_;
};

// Ranking: true when a's weight is above b's (signed).
bool compareServerWeight(void* a, void* b);
