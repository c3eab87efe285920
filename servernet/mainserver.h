// MainServer: the TCP connection to the one index server the client is
// logged in to. It logs in, handles the server's messages, offers the
// shared files, sends searches, call-back and source requests, and paces
// them with a request credit (ms) that grows with time.
//
// Frames: 0xE3, u32 n, opcode, payload; packed frames (0xD4, zlib) once
// the server's flags accept them. Sent (cost taken from the credit):
//   0x01 login: own UserMeta network form [, string16 password]
//   0x14 server-list request          0x15 offers (10000 a packet)
//   0x16 / 0x1A search (10000)        0x19 sources: single 17000 a hash,
//   0x1C call-back request: u32 id         multi n x (hash, size) 10000 each
//   0x21 more results (10000)
// Handled: 0x05 0x32 0x33 0x34 0x35 0x36 0x38 0x3E 0x3F 0x40 0x41 0x42 0x43;
// every reader checks the bytes its fields need first, so a short or
// garbled message drops the connection (not the first message, which the
// connection layer keeps) and reads nothing past its frame.
//
// CREDIT: 0 at creation, 1100000 at login, + elapsed, at most 1200000.
// Offers and source requests go out only while it is above 99999, and a
// source burst spends from (credit - 100000) taken once on entry.
//
// CALL-BACKS (0x35): never to a low id, a blacklisted or non-routable
// address, nor to this client's own address and door port; at most one
// dial per address per kCallbackPauseMs, and at most kMaxPacedCallbacks
// addresses dialled within one pause (the newest refused). The greeted
// dial carries the identity change naming this client's id
// (servernet/callbackdials.h).
//
// LOW ID: a low id at login, or a server text beginning "WARNING : You
// have a lowid", tries port forwarding once through the serverless
// gateway's firewall test when "upnpEnabled" is on (no firewall test: no
// attempt).
//
// Made by the server pool for one server entry (a copy: its "password" tag
// goes with the login); owned by the socket pool once connected. It finds
// the pool and the gateway through VandrelGateway::current(). Everything
// runs on the task thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "meta/filelist.h"
#include "net/tcpconnection.h"
#include "servernet/servermeta.h"
#include "servernet/sourcerequest.h"

class Search;
class ServerPool;

class MainServer : public TCPConnection {
public:
    static constexpr uint8_t kProtocol = 0xE3;
    static constexpr uint8_t kPackedProtocol = 0xD4;
    static constexpr int32_t kLoginCredit = 1100000;
    static constexpr int32_t kMaxCredit = 1200000;
    static constexpr int32_t kStartTimer = 290000;     // ms
    static constexpr int32_t kLoginTimer = 300001;     // ms
    static constexpr int32_t kRequestWait = 300000;    // ms
    static constexpr int32_t kBusyReserve = 100000;    // credit kept back
    static constexpr int32_t kOfferCost = 10000;
    static constexpr int32_t kSearchCost = 10000;
    static constexpr int32_t kSingleCost = 17000;
    static constexpr int32_t kMultiCost = 10000;
    static constexpr int kMultiBatch = 15;
    // An offer list estimated at this many bytes or more goes packed.
    static constexpr int kPackFrom = 3000;
    // The most bytes of a server text that are kept.
    static constexpr int kMaxServerText = 10000;
    static constexpr int kMaxMessageText = 200;
    static constexpr int32_t kCallbackPauseMs = 10000;
    // The most addresses dialled back within one pause; past it a server's
    // call-back request is refused, so a flood of them holds no more.
    static constexpr size_t kMaxPacedCallbacks = 256;
    // The login's temporary identity tags: flags (32) and Version (17).
    static constexpr int32_t kLoginFlags = 9;
    static constexpr int32_t kLoginVersion = 61;

    // Feature flags of the login answer.
    enum : uint32_t { kFlagPacked = 1u << 0, kFlagAltOffers = 1u << 3, kFlagMultiSources = 1u << 5 };

    explicit MainServer(const ServerMeta& server);
    // Tells the pool it has gone (and that the connect failed, when it
    // never logged in).
    ~MainServer() override;

    // Virtual operations in the system's order.
    const char* describe(zu_str& text) override;  // "MainServer"
    bool handleMessage(int opcode, zu_file* stream) override;
    void onConnected() override;  // sends the login
    void onConnectFailed() override;

    // 0x40: client id, then the feature flags when present.
    bool gotIdChange(zu_file* stream, int length);
    // Credit and timer, then offers and source requests (pool, every pass
    // while this is the current connection).
    void tick(int elapsedMs);
    // Prepares the files and moves them into the pending offers; the
    // argument is left empty.
    void queueOffers(FileList* files);
    void queueSourceRequest(const FileMeta* meta);
    void queueSourceRequest(const SourceRequest& request);
    void sendSearch(Search* search);
    void sendUserSearch(Search* search);
    void sendMoreRequest();
    void sendCallbackRequest(uint32_t lowId);
    void offerFiles();
    void requestSources();

    int32_t credit() const { return credit_; }
    void spendCredit(int32_t cost);

    uint32_t clientId() const { return clientId_; }
    bool loggedIn() const { return loggedIn_; }
    bool offersStarted() const { return offersStarted_; }
    void setOffersStarted() { offersStarted_ = true; }
    const ServerMeta& server() const { return server_; }
    int batchSize() const { return batchSize_; }
    bool packedAccepted() const { return packed_; }
    bool altOffers() const { return altOffers_; }
    int32_t requestTimer() const { return requestTimer_; }
    FileList& pendingOffers() { return pending_; }
    const SourceRequestQueue& sourceQueue() const { return requests_; }

private:
    static ServerPool* pool();
    void queue(uint8_t opcode, const void* payload, int length);
    // Each handler reads length bytes at most; false drops the connection.
    bool gotServerList(zu_file* in, int length);
    bool gotResults(zu_file* in, int length);
    bool gotCallback(zu_file* in, int length);
    bool gotServerText(zu_file* in, int length);
    bool gotServerIdent(zu_file* in, int length);
    bool gotUserList(zu_file* in, int length);
    void tryPortForwarding();

    ServerMeta server_;
    uint32_t clientId_ = 0;
    int32_t credit_ = 0;
    int32_t requestTimer_ = kStartTimer;
    int batchSize_ = 1;
    bool packed_ = false;
    bool altOffers_ = false;
    bool multiSources_ = false;
    bool loggedIn_ = false;
    bool offersStarted_ = false;
    bool told_ = false;  // the pool knows it has gone
    FileList pending_;    // FileMeta*, owned
    SourceRequestQueue requests_;
    // Address -> ms since start-up of the last call-back dial to it.
    std::map<uint32_t, int64_t> callbacks_;
};
