// Packets: every TCP frame and UDP datagram the client sends, and the
// reader that assembles incoming TCP frames for one connection.
//
// TCP frame (little-endian): u8 protocol byte (0xE3; 0xD4 when packed),
// u32 n = the bytes that follow, u8 opcode, n - 1 payload bytes (packed: a
// zlib stream of the payload). Datagram: u8 protocol byte, u8 opcode,
// payload; no length field.
//
// Frames move through non-blocking sockets in pieces over as many pool
// rounds as the byte budgets need: a write takes at most the send budget, a
// body read at most the receive budget (headers are read outside it).
// readFrom and writeTo answer 0 (not yet), 1 (done) or 2 (error: close).
//
// Threads: a packet is filled on whichever thread writes the message and
// belongs to the connection once queued; reading, writing and the budgets
// are the task thread's only (inside the socket pool's round), without a
// lock. Every buffer is zero-filled, so a byte nobody wrote goes out as 0,
// never as old memory.
#pragma once

#include <cstdint>

#include "zumin/file/file.h"

class zu_address;
class zu_socket;
class zu_tcpip_address;

// The largest n (opcode + payload) of a frame, in bytes, for every TCP
// protocol of the client. A reader refuses a larger n, and an n of 0, as a
// read error; no writer puts such a frame on the wire. A packed frame obeys
// it twice: its packed n, and its payload once inflated (the inflate cap
// below is the same size). One million bytes holds every message of the
// system: an upload block is 10,240 bytes, the part hashes of the largest
// file about 7,000. A writer of a list (file offers, search results, shared
// folders, lists for the front end) stops adding entries before its frame
// would pass it.
constexpr int32_t kMaxFrameLength = 1000000;
// Bytes a packed frame may inflate to, opcode included, whatever its size.
constexpr int32_t kInflateCap = 1000000;

// The two process-wide budgets, in bytes, for the rest of the current pool
// round. The socket pool refills them at the start of every active round;
// every budgeted read and write takes what it moved, never below 0. Task
// thread only.
struct ByteBudgets {
    static constexpr int32_t kUnlimited = 2147483647;

    static int32_t receive;
    static int32_t send;
    // Set when a budgeted read had bytes to take but found the receive
    // budget spent; the pool clears it before each member and does not count
    // a member that was throttled so and moved nothing as work.
    static bool receiveStarved;

    static void spendReceive(int bytes);
    static void spendSend(int bytes);
};

class Packet {
public:
    enum : int { kIncomplete = 0, kComplete = 1, kError = 2 };

    // A zero-filled buffer of size bytes (none for 0 or less), stream at 0,
    // data length = size, growing in steps of 1024 bytes.
    explicit Packet(int size);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Virtual operations in the system's order.
    virtual ~Packet();
    // A new packet with the same bytes; null unless a subclass makes one.
    virtual Packet* clone();
    // 0 here: outgoing packets are never read.
    virtual int readFrom(zu_socket* socket, int& count);
    // count += the bytes that went out in this call. 0 here.
    virtual int writeTo(zu_socket* socket, int& count);
    // Once completely sent, just before the owner deletes it.
    virtual void onSent() {}
    // After the writer's last byte, before the packet is queued.
    virtual void finalize() {}

    // Bytes of the packet: the allocation, or the frame once finalized.
    int32_t length() const { return length_; }
    // The writer's stream; for a complete read, the opcode and payload.
    zu_ram_file_class& payload() { return payload_; }
    const char* bytes() { return payload_.memory_at(0); }

protected:
    // The stream now runs over buffer (zu_malloc'ed, size bytes, owned from
    // now on; null for none); the previous buffer is freed.
    void adoptBuffer(char* buffer, unsigned size);
    // Writes v little-endian over the 4 bytes at offset, which exist.
    void putU32At(unsigned offset, uint32_t v);

    int32_t length_;
    zu_ram_file_class payload_;
};

// An outgoing frame. A close marker (close-after set; body length 1,
// protocol byte 0) is never written: it closes its connection when it
// reaches the head of the send queue.
class TCPPacket : public Packet {
public:
    // bodyLength is a size hint for the opcode and payload; the header is
    // written and the stream stands at 5, ready for the opcode.
    TCPPacket(int bodyLength, uint8_t protocolByte, bool closeAfter = false);

    // A copy of every byte, send offset 0, close-after clear.
    Packet* clone() override;
    // Sends from the send offset, at most the send budget. A frame whose n
    // is 0 or above kMaxFrameLength is refused (2) without sending a byte.
    int writeTo(zu_socket* socket, int& count) override;
    // length = the write position; n = length - 5.
    void finalize() override;

    bool closeAfter() const { return closeAfter_; }
    int32_t sendOffset() const { return sendOffset_; }

protected:
    int32_t sendOffset_ = 0;
    bool closeAfter_;
};

// An outgoing frame whose payload finalize packs (zlib, default level)
// under the packed protocol byte. It goes out plain when packing fails, and
// when the peer's reader could not inflate it (payload above the cap that
// the packed size allows it).
class ZlibTCPPacket : public TCPPacket {
public:
    ZlibTCPPacket(int bodyLength, uint8_t protocolByte, uint8_t packedProtocolByte);

    void finalize() override;

protected:
    uint8_t packedProtocol_;
};

// The reader of one connection's incoming frames. It cycles: header
// incomplete, body incomplete, complete; the connection handles the
// message and calls reset for the next frame. After an error it keeps
// answering 2 until reset.
class TCPReadPacket : public Packet {
public:
    explicit TCPReadPacket(uint8_t expectedProtocolByte);

    // count = the bytes read in this call; one call may complete the header
    // and read body bytes.
    int readFrom(zu_socket* socket, int& count) override;
    // Virtual operations after those of Packet.
    // Reads up to the 5 header bytes, outside the budget; count = bytes read.
    virtual int readHeader(zu_socket* socket, int& count);
    // Reads body bytes within the receive budget; count += bytes read.
    virtual int readBody(zu_socket* socket, int& count);

    // Frees the body; the next call starts a new frame.
    void reset();

    // The header's protocol byte; meaningful once the header is complete.
    uint8_t protocolByte() const { return header_[0]; }
    // Bytes the body's buffer holds now (allocated, zero-filled).
    int32_t bodyCapacity() const { return capacity_; }

    // The body's buffer starts at this many bytes (or n, when smaller) and
    // doubles as the bytes arrive, up to n: a frame pins at most about
    // twice what has arrived of it, whatever its header announces.
    static constexpr int32_t kFirstBodyBytes = 4096;

protected:
    // readHeader accepting the expected byte and, when not negative, also.
    int readHeaderAccepting(zu_socket* socket, int& count, int also);

    uint8_t header_[5] = {0, 0, 0, 0, 0};
    int32_t headerCount_ = 0;
    uint8_t expectedProtocol_;
    int32_t bodyCount_ = 0;
    int32_t capacity_ = 0;  // bytes of the body's buffer
    bool failed_ = false;

private:
    // Makes room for the next body bytes when the buffer is full.
    void growBody();
};

// A reader that also accepts packed frames and inflates them: the stream
// then holds the opcode and the inflated payload (length keeps the packed
// n). With p packed bytes the payload may inflate to at most
// min(10 x p + 1024, kInflateCap) - 1 bytes.
class ZlibTCPReadPacket : public TCPReadPacket {
public:
    ZlibTCPReadPacket(uint8_t protocolByte, uint8_t packedProtocolByte);

    int readHeader(zu_socket* socket, int& count) override;
    int readBody(zu_socket* socket, int& count) override;

    // The most bytes p packed bytes may inflate to, the opcode included.
    static int32_t inflateCap(int32_t packedBytes);

protected:
    uint8_t packedProtocol_;
};

// An outgoing datagram: always sent whole, as the bodyLength + 1 bytes
// allocated, whatever was written.
class UDPPacket : public Packet {
public:
    // The destination is a copy of address.
    UDPPacket(int bodyLength, const zu_address* address, uint8_t protocolByte);
    // The destination is the raw IPv4 value (first octet lowest) and port;
    // without a TCP/IP protocol object "ERROR: prot NULL 1\n" is printed as
    // an error, nothing is written and the datagram cannot be sent.
    UDPPacket(int bodyLength, uint32_t ipv4, int port, uint8_t protocolByte);
    ~UDPPacket() override;

    // One send-to of all length bytes; count = the bytes sent (0 when the
    // send failed); 1 when all went, else 2.
    int writeTo(zu_socket* socket, int& count) override;

    // Null when it could not be made.
    const zu_address* destination() const { return destination_; }

protected:
    zu_address* destination_ = nullptr;  // owned
};
