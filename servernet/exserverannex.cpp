/*
 * Sends UDP questions to servers and matches the answers to them. The send methods build a payload
 * and pass it to sendTo, which puts the opcode in front and queues the datagram. Replies enter
 * through handleOwn, which looks up the server by the sender's address and hands accepted answers
 * to the pool or the gateway. State kept on each ExServer links the two directions: challenge for
 * a ping, askedFiles for source requests and searchAsked for searches.
 */
#include "servernet/exserverannex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "meta/filemeta.h"
#include "meta/report.h"
#include "meta/search.h"
#include "meta/serializable.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "servernet/servermeta.h"
#include "servernet/serverpool.h"
#include "servernet/sourcerequest.h"
#include "servernet/vandrelgateway.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

// Null selects the steady clock; a function set here replaces it for every caller of now().
std::atomic<ExServerAnnex::Clock> scriptedClock{nullptr};

// Counts from the first call, so values start near 0 and do not jump when the system time is
// changed.
int64_t steadyMs() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

ExServerAnnex::ExServerAnnex() : UDPAnnex(kProtocol) {}

void ExServerAnnex::setClock(Clock clock) { scriptedClock.store(clock); }

int64_t ExServerAnnex::now() {
    Clock clock = scriptedClock.load();
    return clock ? clock() : steadyMs();
}

void ExServerAnnex::sendTo(const ServerMeta* server, uint8_t opcode, const char* payload, int length) {
    if (!server) return;
    // One byte more than the payload, for the opcode. The port offset added here is subtracted
    // again in handleOwn to find the server by its TCP port.
    auto* packet = new UDPPacket(length + 1, server->address, server->port + kUdpPortOffset, kProtocol);
    writeU8(&packet->payload(), opcode);
    if (length > 0) packet->payload().write(payload, static_cast<unsigned>(length));
    packet->finalize();
    queueDatagram(packet);
}

void ExServerAnnex::sendPing(ExServer* server) {
    if (!server) return;
    // The send time doubles as the challenge: the full value stays here for measuring the ping,
    // while only its low 32 bits travel. A new ping overwrites one that is still unanswered.
    server->challenge = now();
    char payload[4];
    const uint32_t wire = static_cast<uint32_t>(server->challenge);
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(wire >> (8 * i));
    sendTo(server, kStatusQuery, payload, 4);
}

void ExServerAnnex::sendSourceRequest(ExServer* server, const SourceRequestQueue& queue) {
    if (!server || server->credit <= 0) return;
    // The smallest of three limits wins: the datagram's maximum, the files waiting and what the
    // credit covers. Below one, nothing is sent and the earlier askedFiles list stays valid.
    const int k = std::min({kMostPerDatagram, queue.count(), static_cast<int>(server->credit / kCountCost)});
    if (k < 1) return;
    std::vector<char> payload;
    // Only the files of the newest request remain answerable; a late answer about a file not asked
    // again is dropped.
    server->askedFiles.clear();
    for (int i = 0; i < k; ++i) {
        const SourceRequest& r = queue.at(i);
        payload.insert(payload.end(), reinterpret_cast<const char*>(r.hash.data),
                       reinterpret_cast<const char*>(r.hash.data) + 16);
        for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>(r.size >> (8 * b)));
        server->askedFiles.push_back(r.hash);
        // Clamped so that the last charge cannot take the credit below 0.
        server->credit = std::max<int32_t>(0, server->credit - kPrice);
    }
    sendTo(server, kSourceRequest, payload.data(), static_cast<int>(payload.size()));
}

void ExServerAnnex::sendSearchTo(const ServerMeta* server, uint8_t opcode, Search* search) {
    if (!server || !search) return;
    zuSelfCleaningRamFile body;
    if (!search->write(&body)) return;
    // After writing, the position in body equals the number of bytes written, which makes it the
    // payload length.
    sendTo(server, opcode, body.memory_at(0), static_cast<int>(body.tell()));
}

void ExServerAnnex::sendSearch(const ServerMeta* server, Search* search) {
    sendSearchTo(server, kFileSearch, search);
}

void ExServerAnnex::sendUserSearch(const ServerMeta* server, Search* search) {
    sendSearchTo(server, kUserSearch, search);
}

void ExServerAnnex::sendCallbackRequest(const ServerMeta* server, uint32_t ownId, uint16_t doorPort,
                                        uint32_t lowId) {
    // Bytes 0 to 3 hold ownId, 4 and 5 the port, 6 to 9 lowId, each low byte first; port 0x1234
    // becomes 34 12.
    char payload[10];
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(ownId >> (8 * i));
    payload[4] = static_cast<char>(doorPort & 0xff);
    payload[5] = static_cast<char>(doorPort >> 8);
    for (int i = 0; i < 4; ++i) payload[6 + i] = static_cast<char>(lowId >> (8 * i));
    sendTo(server, kCallbackRequest, payload, 10);
}

void ExServerAnnex::handleOwn(int length) {
    zu_file& in = stream();
    if (length < 1) return;
    const int opcode = in.read_8();
    const int left = length - 1;
    zu_tcpip_address* from = sender();
    VandrelGateway* gateway = VandrelGateway::current();
    ServerPool* pool = gateway ? gateway->pool() : nullptr;
    if (!from || !pool) return;
    const uint32_t ipv4 = from->raw_ipv4();
    const int tcpPort = from->port() - kUdpPortOffset;
    // Only a known server's own UDP port speaks for it.
    auto* server = static_cast<ExServer*>(pool->knownServers().findServer(ipv4, tcpPort));
    switch (opcode) {
    case kStatusAnswer: {
        // A negative challenge means no ping is pending. The 12 bytes are the three 32-bit fields
        // read below.
        if (!server || server->challenge < 0 || left < 12) return;
        const uint32_t echo = in.read_32();
        const uint32_t users = in.read_32();
        const uint32_t files = in.read_32();
        if (echo != static_cast<uint32_t>(server->challenge)) return;
        // A ping sent at 5000 and answered at 5042 gives 42; an answer within the same millisecond
        // counts as 1.
        const int64_t ping = std::max<int64_t>(1, now() - server->challenge);
        // Cleared so that a repeated answer is ignored.
        server->challenge = -1;
        pool->serverStatus(ipv4, tcpPort, static_cast<int32_t>(std::min<int64_t>(ping, INT32_MAX)), users, files);
        break;
    }
    case kSourcesFound: {
        // 16 bytes of hash and at least one byte of source data.
        if (!server || left < 17) return;
        Hash128 hash;
        in.readAll(hash.data, 16);
        auto asked = std::find_if(server->askedFiles.begin(), server->askedFiles.end(),
                                  [&](const Hash128& h) { return h.equals(hash); });
        if (asked == server->askedFiles.end()) return;
        // Each asked file is answered once, so a duplicate finds no entry. In a reply of 60 bytes
        // left is 59, and gotSources is told of the 43 after the hash.
        server->askedFiles.erase(asked);
        pool->gotSources(hash, &in, left - 16, ipv4, tcpPort);
        break;
    }
    case kSearchResult: {
        // The flag is not cleared here, so one search can bring in several result datagrams.
        if (!server || !server->searchAsked) return;
        auto* result = new FileMeta;
        if (!result->fromNetwork(&in)) {
            delete result;
            return;
        }
        // The gateway cannot be null here, since pool would then be null and the method would have
        // returned. From this call on, result is no longer deleted here.
        gateway->gotExResult(result);
        break;
    }
    case kIgnored:
        break;
    default:
        META_PRINT_VERBOSE("ExServer Unknown Msg: %d\n", opcode);
        break;
    }
}
