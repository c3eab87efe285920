// UDP peer streams: a client-to-client connection carried over the
// serverless UDP socket instead of TCP, and the packet it sends.
//
// A VNPConnection reads nothing itself: the annex hands it every foreign
// datagram from its peer's IPv4 (processMsg). Stream datagrams have no
// protocol byte and no frame header; the first byte is the opcode, integers
// are little-endian:
//   1, 76  the hello and its answer, from the opcode on
//   120    probe: u8 1 once this side has had the peer's greeting, else 0
//   121    keep-alive: u32 datagrams received since the previous one
//   122    file data block: u32 start offset, then the data (at most 1280
//          bytes from our uploads); handed on as a data message (70)
//   123    the 16-byte hash of the file of the following blocks
//   other  an ordinary peer message, as the body of its TCP frame
// A datagram shorter than the header of its opcode is dropped.
//
// TIMERS (ms, from the elapsed time the pool hands to clock): until the
// peer's greeting arrives a probe goes out each time the probe timer passes
// the probe interval, which doubles each time from 8; once the interval
// would pass 60000 the stream closes. After the greeting a keep-alive goes
// out each time the keep-alive timer passes 10000.
//
// PACING: clock adds the elapsed time to a send credit; doTask sends one
// queued datagram per send step (1 ms) of credit, and an empty queue leaves
// the credit at one step, so it never piles up.
//
// ADDRESS: a stream is keyed in its annex by the IPv4 its datagrams come
// from, and keeps that address for its whole life: a greeting (failed or
// not) or a peer's announcement never moves it (setRemoteIp keeps it), so
// the annex's map and the stream always agree and the stream's entry is the
// one it removes.
//
// Nothing in the system builds a stream. Threads: everything on the task
// thread, except queuePacket and queueRawPacket (any thread; the send
// queue's own mutex). The stream uses the annex's socket without owning
// it; it owns its peer address and its queued packets.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "net/hvconnection.h"
#include "net/packet.h"

class Upload;
class VNPAnnex;
class zu_address;

// One stream datagram. Either it wraps a finalized TCP frame (sent without
// its 5-byte header) or it holds its own bytes from offset 0, written by
// the maker (an upload's block). A block holds one reference on its upload
// until the packet is sent or discarded.
class VNPPacket : public TCPPacket {
public:
    // Owns the frame; length and close-after flag are the frame's.
    explicit VNPPacket(TCPPacket* packet);
    // A zero-filled buffer of length bytes, the stream at 0.
    VNPPacket(int length, Upload* upload);
    // Deletes the wrapped frame, gives the upload's reference back.
    ~VNPPacket() override;

    // A wrapped frame is copied with its frame.
    Packet* clone() override;
    // The upload's next block.
    void onSent() override;

    // One send-to of the datagram; count = the bytes the socket took.
    // 1 when all went, else 2.
    int sendTo(zu_socket* socket, int& count, const zu_address* address);

    TCPPacket* wrapped() const { return wrapped_; }
    Upload* upload() const { return upload_; }

private:
    TCPPacket* wrapped_ = nullptr;  // owned
    Upload* upload_ = nullptr;      // one reference
};

class VNPConnection : public HVConnection {
public:
    enum : int {
        kProbe = 120,
        kKeepAlive = 121,
        kBlock = 122,
        kFileHash = 123,
        kDataMessage = 70,
    };
    enum : int32_t {
        kFirstProbeIntervalMs = 8,
        kLastProbeIntervalMs = 60000,
        kKeepAliveMs = 10000,
        kSendStepMs = 1,
    };
    // Bytes of the data message a block is rebuilt into.
    static constexpr int kRebuildBytes = 4000;

    // Registers with the serverless gateway's annex and uses its socket;
    // "ERROR: prot NULL 1\n" without a TCP/IP protocol object (no peer
    // address: nothing can be sent).
    VNPConnection(uint32_t ipv4, int port, bool keepAlive);
    // Leaves the annex; the socket is forgotten, not closed.
    ~VNPConnection() override;

    // Virtual operations overridden, in the system's order.
    void clock(int elapsedMs) override;
    // Paced sending (see PACING); false once closing.
    bool doTask() override;
    // Remembers the pool only: the annex serves the socket.
    bool attach(SocketPool* pool) override;
    void detachAndDelete() override;
    // "VNP: " and the peer connection's description.
    const char* describe(zu_str& text) override;
    // Nothing is dialled: connected and handed to the pool.
    bool connect(SocketPool* pool) override;
    // Wraps the frame into a VNPPacket.
    void queuePacket(TCPPacket* packet) override;
    // The stream's address is where its datagrams come from: the peer
    // record and the stream keep it, whatever is given.
    void setRemoteIp(uint32_t ipv4) override;
    bool isVNPStream() override { return true; }

    // A ready datagram, queued as it is; null ignored.
    void queueRawPacket(VNPPacket* packet);
    // One datagram of length bytes (opcode included); the stream stands
    // after the opcode.
    void processMsg(int opcode, int length, zu_file* stream);
    void sendProbe();
    void sendKeepAlive();
    // The head of the send queue; true when a datagram went out.
    bool sendNext();

    // The annex is being deleted: its socket is no longer ours to use.
    void annexGone(VNPAnnex* annex);

    const Hash128& fileHash() const { return fileHash_; }
    int32_t probeInterval() const { return probeIntervalMs_; }
    int32_t probeTimer() const { return probeTimerMs_; }
    int32_t keepAliveTimer() const { return keepAliveMs_; }
    int32_t sendCredit() const { return sendCreditMs_; }
    void setSendCredit(int32_t ms) { sendCreditMs_ = ms; }
    int32_t receivedCount() const { return received_; }
    bool greeted() const { return firstMessageSeen_; }
    const zu_address* peerAddress() const { return peerAddress_; }

private:
    void queueSmall(const uint8_t* bytes, int length);

    Hash128 fileHash_;  // zero until a 123 names the file
    int32_t probeIntervalMs_ = kFirstProbeIntervalMs;
    int32_t probeTimerMs_ = 0;
    int32_t keepAliveMs_ = 0;
    int32_t sendCreditMs_ = 0;
    int32_t sendStepMs_ = kSendStepMs;
    int32_t received_ = 0;            // datagrams since the last keep-alive
    zu_address* peerAddress_ = nullptr;  // owned
    VNPAnnex* annex_ = nullptr;          // the one registered with; not owned
};
