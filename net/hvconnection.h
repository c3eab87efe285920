// HVConnection: the client-to-client TCP connection, dialled or accepted at
// the door. Its own work is the hello exchange that begins every such
// connection (the dialling side sends the hello, opcode 1; the accepting
// side checks it and answers, opcode 76; the dialling side checks the
// answer), refusing a second connection from a peer that is already
// connected, the 4 check bytes that tell whether the peer runs this client,
// telling the peer the address it was seen from (opcode 107), and handing
// every later message to the connection service's dispatch by opcode.
//
// Wire forms (little-endian), U = the size of the sender's UserMeta network
// form (22 + its tag block):
//   hello   E3, u32 U + 12, 01, 10, UserMeta, u32 server IPv4, u16 server
//           port, 4 check bytes
//   answer  E3, u32 U + 11, 4C, UserMeta, u32 server IPv4, u16 server port,
//           4 check bytes
//   seen    E3, u32 5, 6B, u32 the IPv4 the peer's connection came from
// The check bytes are applyHelloCheck over the frame from the opcode on,
// started from the sender's listening port.
//
// WHO A PEER IS: the peer record's address is the address this side knows
// the socket by (an accepted socket's peer address; for a dialled one the
// address it was dialled at), never what the peer states about itself,
// which is kept as the record's claimed address (call-backs, the seen
// message). A hello is refused as a duplicate only when a greeted
// connection has the same user and that same address (the service's
// findConnection), so a hash alone, which peers pass around, cannot lock a
// peer out.
//
// LIFE: built by the service (dialled, keep-alive flag chosen by the
// caller) or by the door (accepted, keep-alive set); greeted when its first
// message was accepted, which lists it with the service; deleted by the
// pool, or on the connect thread after a failed dial. Only a listed
// connection leaves the service's list in its destructor, so a failed dial
// never touches the list from the connect thread.
//
// IDLE: the timer (ms) starts at 60000 and grows while the pool clocks the
// connection and no user holds it; each message handled and each send sets
// it to 1, addUser to 0; above 120000 the connection closes.
//
// WHAT A PEER CAN MAKE IT HOLD: a peer that asks and never reads grows
// the send queue. While the queue holds more than kSendQueueBound bytes the
// connection reads no further message (the peer's requests wait in its
// socket); a queue that stays over the bound for more than kOverfullMs is
// closed. The bound is above anything an honest peer leaves queued (an
// upload keeps a few 10,240-byte blocks and the largest list frame is
// kMaxFrameLength).
//
// UN-GREETED: an accepted connection is listed in its service's
// UngreetedSet (net/ungreetedset.h) from the door until its hello is
// accepted or it is deleted; the door admits by that set.
//
// Threads: everything on the task thread, except onConnectFailed (connect
// thread, before the pool knows the connection) and queuePacket (any
// thread; the send queue's own mutex). The counts and the timer are plain
// integers of the task thread. The connection owns its peer record.
#pragma once

#include <cstdint>

#include "app/messageq.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/tcpconnection.h"

class UngreetedSet;

class HVConnection : public TCPConnection, public ConnectionInterface {
public:
    enum : int { kHello = 1, kHelloAnswer = 76, kSeenAddress = 107 };
    // The byte after the hello's opcode: the size of the user hash.
    enum : int { kHashSize = 16 };
    enum : int32_t { kStartIdleMs = 60000, kIdleLimitMs = 120000, kDroppableIdleMs = 5999 };
    static constexpr uint8_t kProtocol = 0xE3;
    // The server a client states when it knows none (192.0.2.1, a
    // documentation address no server has), with kFallbackServerPort. Every
    // instance uses the same value: the receiver compares against it.
    static constexpr uint32_t kFallbackServerIp = 0x010200C0u;
    static constexpr uint16_t kFallbackServerPort = 4661;
    // The start value of the check for the serverless verify messages.
    static constexpr uint32_t kVerifyCheckSeed = 0x4B564C4Eu;
    // Send-queue bytes above which no further message is read (4 MiB), and
    // how long (ms) a queue may stay above them before the connection is
    // closed.
    static constexpr int64_t kSendQueueBound = 4 * 1024 * 1024;
    static constexpr int32_t kOverfullMs = 60000;

    // Dialled: the peer record holds only ipv4 and port.
    HVConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive);
    // Accepted around the door's socket (owned); keep-alive set.
    HVConnection(zu_socket* socket, uint8_t protocolByte);
    // Leaves the service's list (telling its listeners) when it was listed.
    ~HVConnection() override;

    // TCPConnection operations overridden, in the system's order.
    void clock(int elapsedMs) override;
    // "%s [%s:%d] (%d) %d %s [%d]": display name, address text, port, idle
    // timer, Version tag, "(%.2f,%.2f)" receive and send rates, client flag.
    const char* describe(zu_str& text) override;
    // Every later message to the service's dispatch; keeps the connection.
    bool handleMessage(int opcode, zu_file* stream) override;
    // 1 keeps, 2 drops: a hello (checked and answered) or an answer.
    int handleFirstMessage(int opcode, zu_file* stream) override;
    // The hello goes out.
    void onConnected() override;
    // Posts an HVConCantConnectMessage with a copy of the peer record.
    void onConnectFailed() override;

    // ConnectionInterface, in the system's order.
    void addUser() override;
    void removeUser() override;
    // Queues a close marker; 1.
    int close() override;
    void retain() override;
    void release() override;
    UserMeta* userMeta() override { return &peer_; }
    TCPPacket* newPacket(int bodyLength) override;
    TCPPacket* newXmlPacket(int opcode, const XMLNode* node) override;
    // A packet that is not a TCP frame is deleted unsent.
    void send(Packet* packet, bool noRelay) override;
    int64_t bytesSent() override { return totalSent(); }
    int64_t bytesReceived() override { return totalReceived(); }
    double inRate() override { return receiveRate(); }
    double outRate() override { return sendRate(); }
    void updateRoute(bool routed) override { routed_ = routed; }
    bool isDirect() override { return true; }
    bool isDroppable() override;
    bool isVNPStream() override { return false; }
    uint32_t remoteIp() override;
    uint16_t remotePort() override;
    bool isDialled() override { return !accepted_ && !isVNPStream(); }

    // One byte 16, then readHello with the answer: 1, else 2.
    int handleHello(zu_file* stream);
    // The stream stands after the opcode (and the byte 16 of a hello).
    // True when the peer is accepted; then it is listed with the service.
    // A stream that ends inside the server port raises zu_err.
    bool readHello(zu_file* stream, bool answer);
    // Completes a hello whose opcode and byte 16 are written, or, given
    // null, builds the answer; finalizes and queues it.
    void writeHelloBody(TCPPacket* packet);
    // Peer address, peer IPv4 and address text = ipv4; 0 first becomes the
    // socket peer's address.
    virtual void setRemoteIp(uint32_t ipv4);
    // The seen message, unless claimedIp is a low id other than 0, the
    // socket's peer address equals it or is not routable.
    void sendObservedIp(uint32_t claimedIp);
    void queueClose();

    // CRC-32 (zlib, started from startValue) of the first length - 4 bytes,
    // stored little-endian in the last 4; true when they held exactly that
    // before. Nothing for a length below 4 (false).
    static bool applyHelloCheck(char* bytes, int length, uint32_t startValue);

    int32_t idleTimer() const { return idleMs_; }
    void setIdleTimer(int32_t ms) { idleMs_ = ms; }
    int32_t userCount() const { return users_; }
    int32_t referenceCount() const { return references_; }
    bool keepAlive() const { return keepAlive_; }
    bool routed() const { return routed_; }
    // Whether the hello was accepted and the service lists this connection.
    bool listed() const { return listed_; }
    // Whether the send queue holds more than kSendQueueBound bytes.
    bool sendQueueOverfull() const { return queuedBytes() > kSendQueueBound; }
    // Milliseconds the send queue has been over the bound without a break.
    int32_t overfullMs() const { return overfullMs_; }

    // Called by an UngreetedSet: the connection is listed there / the set
    // goes. leaveUngreeted takes it out of its set.
    void joinUngreeted(UngreetedSet* set) { ungreeted_ = set; }
    void forgetUngreeted(UngreetedSet* set) {
        if (ungreeted_ == set) ungreeted_ = nullptr;
    }
    void leaveUngreeted();
    // A connection its service lists without a hello (an indirect one):
    // it leaves the list when deleted.
    void markListed() { listed_ = true; }

protected:
    // The address this side knows the peer by: the socket's peer for an
    // accepted connection, the address it was dialled at otherwise.
    uint32_t knownPeerIp();

    bool keepAlive_;
    int32_t references_ = 0;
    bool routed_ = false;
    int32_t users_ = 0;
    int32_t idleMs_ = kStartIdleMs;
    UserMeta peer_;
    bool accepted_;
    bool listed_ = false;

private:
    // Pauses reading while the send queue is over its bound and closes a
    // connection whose queue stays over it for more than kOverfullMs.
    void holdOverfullQueue(int elapsedMs);

    int32_t overfullMs_ = 0;
    UngreetedSet* ungreeted_ = nullptr;  // not owned
};

// Tells the connection listeners, on the task thread, that a dial failed.
class HVConCantConnectMessage : public MessageQMessage {
public:
    explicit HVConCantConnectMessage(const UserMeta& peer) : peer_(peer) {}
    void execute() override;

private:
    UserMeta peer_;
};
