// ExServerAnnex: the one UDP socket to the known servers other than the
// connected one: status queries (their round trip, users and files),
// source requests, searches and call-back requests. Made by the server
// pool; the socket pool owns it once added.
//
// Datagrams (little-endian): 0xE3, opcode, payload; a server's UDP port is
// its TCP port + 4.
//   out 0x96 u32 challenge           in 0x97 u32 echo, u32 users, u32 files
//   out 0x94 n x (hash, u32 size)    in 0x9B hash, u8 n, n x (u32, u16)
//   out 0x98 / 0x9D search           in 0x99 one file's network form
//   out 0x9C u32 own id, u16 door port, u32 low id      in 0x9E ignored
//
// An answer counts only when it comes from a known server (its address,
// and its TCP port + 4 as the source port) and answers something
// outstanding to that server: a 0x97 must echo the challenge of the query
// sent to it, a 0x9B must name a file asked of it, a 0x99 must follow the
// current search sent to it. Anything else changes
// nothing, so a spoofed datagram cannot set a ping or add sources.
//
// The challenge is milliseconds since start-up in 64 bits, cut to 32 only
// on the wire and compared in 32 bits, so the clock may run past 2^31 ms.
//
// Threads: the task thread's (the socket pool's round); queueing a
// datagram is safe from any thread (UDPAnnex).
#pragma once

#include <cstdint>

#include "net/udpannex.h"

class ExServer;
class Search;
class ServerMeta;
class ServerPool;
class SourceRequestQueue;

class ExServerAnnex : public UDPAnnex {
public:
    static constexpr uint8_t kProtocol = 0xE3;
    static constexpr int kUdpPortOffset = 4;
    // Requests counted against the credit: credit / kCountCost of them,
    // each priced kPrice; at most kMostPerDatagram per datagram.
    static constexpr int32_t kCountCost = 12500;
    static constexpr int32_t kPrice = 50000;
    static constexpr int kMostPerDatagram = 15;

    enum Opcode : uint8_t {
        kStatusQuery = 0x96,
        kStatusAnswer = 0x97,
        kSourceRequest = 0x94,
        kSourcesFound = 0x9B,
        kFileSearch = 0x98,
        kUserSearch = 0x9D,
        kSearchResult = 0x99,
        kCallbackRequest = 0x9C,
        kIgnored = 0x9E,
    };

    // An unbound socket. The datagrams are answered by the current
    // gateway's pool (none: dropped): the annex may outlive the pool, or
    // the pool it, depending on which shuts down first.
    ExServerAnnex();

    void handleOwn(int length) override;

    // 0x96 with the clock's time as the challenge, kept by the entry.
    void sendPing(ExServer* server);
    // 0x94 with the first min(15, queued, credit / 12500) requests (not
    // removed), each lowering the credit by 50000 (never below 0).
    void sendSourceRequest(ExServer* server, const SourceRequestQueue& queue);
    void sendSearch(const ServerMeta* server, Search* search);
    void sendUserSearch(const ServerMeta* server, Search* search);
    // ownId: the id to be called back at (the caller's choice of server id
    // or own address); doorPort: this client's peer port.
    void sendCallbackRequest(const ServerMeta* server, uint32_t ownId, uint16_t doorPort, uint32_t lowId);

    // Milliseconds since start-up; tests hand in a scripted clock (null
    // restores the steady clock).
    using Clock = int64_t (*)();
    static void setClock(Clock clock);
    static int64_t now();

private:
    void sendTo(const ServerMeta* server, uint8_t opcode, const char* payload, int length);
    void sendSearchTo(const ServerMeta* server, uint8_t opcode, Search* search);
};
