/*
 * Runs one TCP connection to a peer from greeting to close. A dialled connection sends its hello
 * once connected; an accepted one waits for the peer's and answers it. Both directions meet in
 * readHello, which checks the greeting, stores the peer's record in peer_ and lists the connection
 * with ConnectionService; later messages are dispatched there with that record. Meanwhile clock
 * closes connections that stay unused, or whose send queue stays overfull. Users and references
 * are counted separately: users hold off the idle limit, while the last reference closes a
 * connection that is not kept alive.
 */
#include "net/hvconnection.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/application.h"
#include "app/publishgateway.h"
#include "base/printabletext.h"
#include "meta/serializable.h"
#include "net/connectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/ungreetedset.h"
#include "zumin/file/file.h"
#include "zumin/tcpip.h"

namespace {

// The Version tag: special tag 17, whose name is that one byte.
constexpr char kVersionTag[] = "\x11";

// Least significant byte first, whatever the host's order: 78 56 34 12 gives 0x12345678. The
// unsigned view keeps bytes from 0x80 up from being sign-extended before the shift.
uint32_t readU32At(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

// A dialled connection knows its peer's address and port from the start, and knownPeerIp relies on
// that.
HVConnection::HVConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive)
    : TCPConnection(ipv4, port, protocolByte),
      keepAlive_(keepAlive),
      peer_(ipv4, static_cast<uint16_t>(port)),
      accepted_(false) {}

// An accepted connection starts with no address in peer_, so knownPeerIp asks the socket. It is
// always kept alive, so release never closes it.
HVConnection::HVConnection(zu_socket* socket, uint8_t protocolByte)
    : TCPConnection(socket, protocolByte), keepAlive_(true), accepted_(true) {}

HVConnection::~HVConnection() {
    leaveUngreeted();
    // Only a listed connection touches the list: a failed dial is deleted
    // on its connect thread, beside the task thread that owns the list.
    if (listed_)
        if (ConnectionService* service = ConnectionService::current()) service->connectionRemoved(this);
}

// ---------------------------------------------------------------- the pool's calls

void HVConnection::clock(int elapsedMs) {
    // Idle time grows only while nobody uses the connection. Traffic puts it back to 1 and a new
    // user to 0, so after the last user leaves the limit runs from nearly nothing.
    if (users_ <= 0) {
        idleMs_ += elapsedMs;
        if (idleMs_ > kIdleLimitMs) setClosing();
    }
    holdOverfullQueue(elapsedMs);
    TCPConnection::clock(elapsedMs);
}

// Reading stops while the peer leaves its answers uncollected, since each further message could
// queue more. Only an unbroken overfull spell counts towards kOverfullMs: one tick with room in
// the queue resets the time.
void HVConnection::holdOverfullQueue(int elapsedMs) {
    if (!sendQueueOverfull()) {
        // readPaused_ is tested as well because handleMessage can pause reading before any
        // overfull time has been counted; without it such a pause would not be lifted here.
        if (overfullMs_ > 0 || readPaused_) setReadPaused(false);
        overfullMs_ = 0;
        return;
    }
    setReadPaused(true);
    overfullMs_ += elapsedMs > 0 ? elapsedMs : 0;
    if (overfullMs_ > kOverfullMs) setClosing();
}

// The pointer is cleared first, so the destructor's call does nothing when readHello has already
// left the set.
void HVConnection::leaveUngreeted() {
    UngreetedSet* set = ungreeted_;
    ungreeted_ = nullptr;
    if (set) set->remove(this);
}

// The result points into text, so it lasts only as long as the caller's string is left unchanged.
const char* HVConnection::describe(zu_str& text) {
    int32_t version = 0;
    peer_.getIntTag(kVersionTag, &version);
    zu_str name;
    zu_str rates;
    rates.format("(%.2f,%.2f)", receiveRate(), sendRate());
    text.format("%s [%s:%d] (%d) %d %s [%d]", printableText(peer_.displayName(), &name), addressText(),
                int(peer_.port()), int(idleMs_), int(version), rates.c_str(), int(peer_.clientFlag()));
    return text.c_str();
}

bool HVConnection::handleMessage(int opcode, zu_file* stream) {
    idleMs_ = 1;
    if (ConnectionService* service = ConnectionService::current()) service->dispatch(&peer_, opcode, stream);
    // The answer may have filled the queue: the next message waits.
    if (sendQueueOverfull()) setReadPaused(true);
    return true;
}

// Returns 1 when the greeting was taken and 2 for a failed greeting or any other opcode. Only a
// hello has the hash-size byte before its body, so the answer goes straight to readHello.
int HVConnection::handleFirstMessage(int opcode, zu_file* stream) {
    idleMs_ = 1;
    if (opcode == kHello) return handleHello(stream);
    if (opcode == kHelloAnswer) return readHello(stream, false) ? 1 : 2;
    return 2;
}

void HVConnection::onConnected() {
    connected_ = false;
    // The extra 12 bytes are opcode 1, hash size 1, second address 4, second port 2 and check 4.
    // writeHelloBody finalizes and queues the packet, so it must not be touched afterwards.
    int size = OwnIdentity::instance().identity().byteSize();
    auto* packet = new TCPPacket(size + 12, kProtocol);
    writeU8(&packet->payload(), kHello);
    writeU8(&packet->payload(), kHashSize);
    writeHelloBody(packet);
}

// The notice is posted as a message because a failed dial ends on its connect thread; the service
// is told when the message executes.
void HVConnection::onConnectFailed() { postMessage(new HVConCantConnectMessage(peer_), 0); }

// ---------------------------------------------------------------- the interface

void HVConnection::addUser() {
    idleMs_ = 0;
    ++users_;
    retain();
}

void HVConnection::removeUser() {
    --users_;
    release();
}

int HVConnection::close() {
    queueClose();
    return 1;
}

void HVConnection::retain() { ++references_; }

// Dropping the last reference closes only a connection that is not kept alive; a kept one stays
// until the idle limit or another close.
void HVConnection::release() {
    --references_;
    if (references_ <= 0 && !keepAlive_) queueClose();
}

TCPPacket* HVConnection::newPacket(int bodyLength) {
    ConnectionService* service = ConnectionService::current();
    return service ? service->newPacket(bodyLength) : new TCPPacket(bodyLength, kProtocol);
}

// Unlike newPacket there is no fallback: without a service the result is null, and callers must
// check for it.
TCPPacket* HVConnection::newXmlPacket(int opcode, const XMLNode* node) {
    ConnectionService* service = ConnectionService::current();
    return service ? service->newXmlPacket(opcode, node) : nullptr;
}

// Takes over the packet in every case: a TCPPacket passes to the queue, any other kind is deleted
// here.
void HVConnection::send(Packet* packet, bool) {
    idleMs_ = 1;
    auto* frame = dynamic_cast<TCPPacket*>(packet);
    if (!frame) {
        delete packet;
        return;
    }
    queuePacket(frame);
}

bool HVConnection::isDroppable() { return users_ <= 0 && keepAlive_ && idleMs_ > kDroppableIdleMs; }

uint32_t HVConnection::remoteIp() {
    if (!socket_) return 0;
    std::unique_ptr<zu_tcpip_address> peer(socket_->remote_address());
    return addressToIp(peer.get());
}

uint16_t HVConnection::remotePort() {
    if (!socket_) return 0;
    std::unique_ptr<zu_tcpip_address> peer(socket_->remote_address());
    return peer ? static_cast<uint16_t>(peer->port()) : 0;
}

// ---------------------------------------------------------------- the hello

int HVConnection::handleHello(zu_file* stream) {
    if (stream->read_8() != kHashSize) return 2;
    return readHello(stream, true) ? 1 : 2;
}

// For a dialled peer the address dialled comes first and the socket's is used only when that is
// zero; for an accepted peer only the socket counts.
uint32_t HVConnection::knownPeerIp() {
    if (accepted_) return remoteIp();
    return peer_.address() ? peer_.address() : remoteIp();
}

bool HVConnection::readHello(zu_file* stream, bool answer) {
    ConnectionService* service = ConnectionService::current();
    const uint32_t known = knownPeerIp();
    // The greeting is read into a record of its own and taken only once
    // whole: a greeting that fails (or raises in the stream) changes
    // nothing, not even the address the peer is known by.
    UserMeta peer(peer_);
    if (!peer.fromNetwork(stream)) return false;
    // This client's own hash: its own door, or a peer posing as it. Closed
    // before any answer goes out.
    const Hash128& own = OwnIdentity::instance().identity().userHash();
    if (!own.isZero() && peer.userHash().equals(own)) return false;
    // The record names the peer by where it was seen, not by its claim.
    peer.setAddress(known);
    // A twin is the same user seen at the same address (findConnection).
    if (service) {
        // The lookup needs the known address already set in the record, since a twin is matched by
        // address as well as by user.
        ConnectionInterface* twin = service->findConnection(&peer);
        if (twin && twin != static_cast<ConnectionInterface*>(this)) return false;
    }

    peer.setSecondAddress(stream->read_32());
    peer.setSecondPort(stream->read_16());

    uint32_t flag = 0;
    // The check is the 4 bytes after the second port. If the stream stands at 60, 64 bytes are
    // copied from its start: 60 covered and the check at 60 to 63. A greeting too short for it, or
    // with a wrong check, is still taken, with flag 0.
    const unsigned checked = stream->tell() + 4;
    if (stream->size() >= checked) {
        std::vector<char> bytes(checked);
        stream->seek(0);
        stream->readAll(bytes.data(), checked);
        flag = applyHelloCheck(bytes.data(), int(checked), peer.port()) ? 1 : 0;
    }
    peer.setClientFlag(flag);
    // A peer whose check holds sends the fallback address when it has no current server (see
    // writeHelloBody), so here it is turned back into "none".
    if (flag == 1 && peer.secondAddress() == kFallbackServerIp) {
        peer.setSecondAddress(0);
        peer.setSecondPort(0);
    }
    peer_ = peer;

    if (answer) writeHelloBody(nullptr);
    setRemoteIp(known);
    sendObservedIp(peer_.claimedAddress());
    leaveUngreeted();
    if (service) {
        // The service sees the connection only now, with peer_ complete. listed_ then makes the
        // destructor report its removal; without a service it stays false.
        service->connectionAdded(this);
        listed_ = true;
    }
    return true;
}

// With null a hello answer is built, 11 bytes over the record as it has no hash-size byte;
// otherwise the body is appended to the caller's hello. The packet is finalized and queued either
// way.
void HVConnection::writeHelloBody(TCPPacket* packet) {
    UserMeta copy(OwnIdentity::instance().identity());
    if (!packet) {
        packet = new TCPPacket(copy.byteSize() + 11, kProtocol);
        writeU8(&packet->payload(), kHelloAnswer);
    }
    // A low id with a call-back address keeps it; everyone else states the
    // server it is logged in to.
    if (!isLowId(copy.address()) || isLowId(copy.secondAddress())) {
        uint32_t serverIp = 0;
        uint16_t serverPort = 0;
        PublishGateway* gateway = PublishGateway::current();
        if (gateway && gateway->currentServer(serverIp, serverPort)) {
            copy.setSecondAddress(serverIp);
            copy.setSecondPort(serverPort);
        } else {
            copy.setSecondAddress(kFallbackServerIp);
            copy.setSecondPort(kFallbackServerPort);
        }
    }
    copy.setAddress(OwnIdentity::instance().identity().address());

    zu_file* out = &packet->payload();
    copy.toNetwork(out);
    writeU32(out, copy.secondAddress());
    writeU16(out, copy.secondPort());
    writeU32(out, 0);  // the check's place
    // The frame's header is 5 bytes; the check covers the opcode onwards.
    const unsigned end = out->tell();
    // The seed is the port stated in the record, so the receiver can compute the same value once
    // it has read that record.
    applyHelloCheck(out->memory_at(5), int(end - 5), copy.port());
    packet->finalize();
    queuePacket(packet);
}

void HVConnection::setRemoteIp(uint32_t ipv4) {
    if (ipv4 == 0) ipv4 = remoteIp();
    peer_.setAddress(ipv4);
    setPeerIp(ipv4);
}

// Tells the peer the address it is seen from when that is routable and differs from its claim. A
// claimed low id gets no notice, but a claim of 0 does.
void HVConnection::sendObservedIp(uint32_t claimedIp) {
    if (claimedIp != 0 && isLowId(claimedIp)) return;
    const uint32_t observed = remoteIp();
    if (observed == claimedIp || !isRoutableIp(observed)) return;
    auto* packet = new TCPPacket(5, kProtocol);
    writeU8(&packet->payload(), kSeenAddress);
    writeU32(&packet->payload(), observed);
    packet->finalize();
    queuePacket(packet);
}

void HVConnection::queueClose() { queuePacket(new TCPPacket(1, 0, true)); }

// Serves both sides: the CRC of all but the last 4 bytes, seeded with startValue, is compared with
// those 4 and then written over them, low byte first. The writer ignores the result; the reader
// passes a copy, as its bytes are overwritten too. Below 4 bytes nothing is touched and the result
// is false.
bool HVConnection::applyHelloCheck(char* bytes, int length, uint32_t startValue) {
    if (!bytes || length < 4) return false;
    const unsigned covered = unsigned(length - 4);
    const uint32_t check = static_cast<uint32_t>(
        crc32(startValue, reinterpret_cast<const Bytef*>(bytes), covered));
    char* slot = bytes + covered;
    const bool held = readU32At(slot) == check;
    for (int i = 0; i < 4; ++i) slot[i] = static_cast<char>((check >> (8 * i)) & 0xFF);
    return held;
}

void HVConCantConnectMessage::execute() {
    if (ConnectionService* service = ConnectionService::current()) service->notifyCantConnect(&peer_);
}
