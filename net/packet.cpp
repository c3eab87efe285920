/*
 * Builds, sends, receives and unpacks TCP frames, and builds and sends datagrams. A writer fills
 * an outgoing frame through its stream, finalize settles the length field, and writeTo sends it
 * over as many calls as the send budget needs. An incoming frame goes through readFrom: five
 * header bytes, then body bytes within the receive budget, then reset before the next frame. The
 * zlib classes hook into these two paths, packing in finalize and inflating once the last body
 * byte is in. The budgets are static, so what one connection spends is gone for the next.
 */
#include "net/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "meta/report.h"
#include "net/ipaddress.h"
#include "zumin/memory/memory.h"
#include "zumin/tcpip.h"

namespace {

constexpr int kHeaderBytes = 5;
constexpr int kGrowStep = 1024;

// A zero-filled buffer of size bytes that zu_realloc can grow.
char* zeroedBuffer(unsigned size) {
    char* b = static_cast<char*>(zu_malloc(static_cast<int>(size)));
    memset(b, 0, size);
    return b;
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------- budgets

int32_t ByteBudgets::receive = ByteBudgets::kUnlimited;
int32_t ByteBudgets::send = ByteBudgets::kUnlimited;
bool ByteBudgets::receiveStarved = false;

// Negative counts are taken as 0, so they cannot refill the budget, and an overspend stops at 0:
// 100 left less 150 gives 0.
void ByteBudgets::spendReceive(int bytes) { receive = std::max(0, receive - std::max(0, bytes)); }

void ByteBudgets::spendSend(int bytes) { send = std::max(0, send - std::max(0, bytes)); }

// ---------------------------------------------------------------- Packet

Packet::Packet(int size)
    : length_(size > 0 ? size : 0),
      payload_(size > 0 ? zeroedBuffer(static_cast<unsigned>(size)) : nullptr,
               size > 0 ? static_cast<unsigned>(size) : 0, kGrowStep) {}

Packet::~Packet() { zu_free(payload_.memory_at(0)); }

Packet* Packet::clone() { return nullptr; }

int Packet::readFrom(zu_socket*, int&) { return kIncomplete; }

int Packet::writeTo(zu_socket*, int&) { return kIncomplete; }

// length_ is left alone, so a caller that changes the data must set it too. Passing the current
// buffer again only restarts the stream over it, without freeing it.
void Packet::adoptBuffer(char* buffer, unsigned size) {
    char* old = payload_.memory_at(0);
    if (old != buffer) zu_free(old);
    payload_.init(buffer, buffer ? size : 0, kGrowStep);
}

// Patches bytes in place without moving the stream, so the write position survives. v = 300 is
// stored as 44, 1, 0, 0.
void Packet::putU32At(unsigned offset, uint32_t v) {
    uint8_t* p = reinterpret_cast<uint8_t*>(payload_.memory_at(offset));
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- TCPPacket

TCPPacket::TCPPacket(int bodyLength, uint8_t protocolByte, bool closeAfter)
    : Packet(static_cast<int>(std::min<int64_t>(int64_t(bodyLength) + kHeaderBytes, 0x7FFFFFFF))),
      closeAfter_(closeAfter) {
    // This n is only the hint: bodyLength 10 allocates 15 bytes and stores 10, and finalize
    // replaces it with the real count.
    uint8_t header[kHeaderBytes] = {protocolByte, 0, 0, 0, 0};
    uint32_t n = static_cast<uint32_t>(bodyLength);
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    payload_.write(header, kHeaderBytes);
    // A negative bodyLength sizes the packet below its header, yet five bytes have just been
    // written.
    if (length_ < kHeaderBytes) length_ = kHeaderBytes;
}

// The header built by the constructor, with protocol byte 0, is overwritten by the copied bytes.
// ZlibTCPPacket inherits this, so its clone is a plain TCPPacket carrying the bytes as they stand,
// and a later finalize would not pack it.
Packet* TCPPacket::clone() {
    TCPPacket* copy = new TCPPacket(length_ - kHeaderBytes, 0, false);
    copy->payload_.seek(0);
    copy->payload_.write(payload_.memory_at(0), static_cast<unsigned>(length_));
    copy->length_ = length_;
    return copy;
}

int TCPPacket::writeTo(zu_socket* socket, int& count) {
    // The peer's reader would refuse it and close; better not to send it.
    int32_t n = length_ - kHeaderBytes;
    if (!socket || n < 1 || n > kMaxFrameLength) return kError;
    int want = length_ - sendOffset_;
    if (ByteBudgets::send < want) want = ByteBudgets::send;
    // With the budget spent the socket is not touched and sendOffset_ stays, so a later round
    // resumes at the same byte.
    if (want <= 0) return kIncomplete;
    int w = socket->write(payload_.memory_at(static_cast<unsigned>(sendOffset_)),
                          static_cast<unsigned>(want));
    if (w < 0) return kError;
    if (w == 0) return kIncomplete;
    ByteBudgets::spendSend(w);
    // Added, not set, unlike in readFrom: the caller supplies the starting value.
    count += w;
    sendOffset_ += w;
    return sendOffset_ >= length_ ? kComplete : kIncomplete;
}

// The stream must stand at the end of the data, since whatever lies past the write position is not
// sent. A header, an opcode and 20 payload bytes give length 26 and n = 21.
void TCPPacket::finalize() {
    length_ = static_cast<int32_t>(payload_.tell());
    putU32At(1, static_cast<uint32_t>(length_ - kHeaderBytes));
}

// ---------------------------------------------------------------- ZlibTCPPacket

ZlibTCPPacket::ZlibTCPPacket(int bodyLength, uint8_t protocolByte, uint8_t packedProtocolByte)
    : TCPPacket(bodyLength, protocolByte, false), packedProtocol_(packedProtocolByte) {}

// Packs the payload and leaves the opcode readable at byte 5. Call it once: a second call would
// pack the packed bytes again.
void ZlibTCPPacket::finalize() {
    const unsigned written = payload_.tell();
    if (written < kHeaderBytes + 1) {  // no opcode: nothing to pack
        TCPPacket::finalize();
        return;
    }
    const uLong plain = written - (kHeaderBytes + 1);
    // The worst-case size, so compress cannot run out of room. The variable goes in as the
    // capacity of out and comes back as the bytes used.
    uLongf packed = compressBound(plain);
    char* out = static_cast<char*>(zu_malloc(static_cast<int>(packed)));
    int z = compress(reinterpret_cast<Bytef*>(out), &packed,
                     reinterpret_cast<const Bytef*>(payload_.memory_at(kHeaderBytes + 1)), plain);
    // The output went to its own buffer, so the plain frame is still intact and can go out as it
    // is.
    if (z != Z_OK) {
        zu_free(out);
        META_PRINT_ERROR("Problem zipping publish\n");
        TCPPacket::finalize();
        return;
    }
    // Packed n and the inflated payload must both pass the peer's reader.
    const int32_t p = static_cast<int32_t>(packed);
    // 100 packed bytes allow 10 x 100 + 1024 - 1 = 2023 plain bytes; a payload of 5000 that packs
    // to 100 therefore goes out plain.
    if (packed + 1 > uLong(kMaxFrameLength) ||
        plain > uLong(ZlibTCPReadPacket::inflateCap(p) - 1)) {
        zu_free(out);
        TCPPacket::finalize();
        return;
    }
    payload_.seek(kHeaderBytes + 1);
    payload_.write(out, static_cast<unsigned>(packed));
    zu_free(out);
    // Plain bytes left behind the packed data lie past this length and are not sent. The header is
    // patched after the write because growing the stream may move its buffer.
    length_ = p + kHeaderBytes + 1;
    *reinterpret_cast<uint8_t*>(payload_.memory_at(0)) = packedProtocol_;
    putU32At(1, static_cast<uint32_t>(p + 1));
}

// ---------------------------------------------------------------- TCPReadPacket

TCPReadPacket::TCPReadPacket(uint8_t expectedProtocolByte)
    : Packet(0), expectedProtocol_(expectedProtocolByte) {}

// Picks up where the last call stopped. The two steps are virtual, so a subclass changes which
// headers pass and what happens to a full body without changing this sequence.
int TCPReadPacket::readFrom(zu_socket* socket, int& count) {
    count = 0;
    if (failed_ || !socket) return kError;
    if (headerCount_ < kHeaderBytes) {
        int r = readHeader(socket, count);
        if (r != kComplete) return r;
    }
    return readBody(socket, count);
}

int TCPReadPacket::readHeader(zu_socket* socket, int& count) {
    return readHeaderAccepting(socket, count, -1);
}

int TCPReadPacket::readHeaderAccepting(zu_socket* socket, int& count, int also) {
    if (headerCount_ == kHeaderBytes) return failed_ ? kError : kComplete;
    // Asks only for the missing header bytes, so body bytes stay in the socket for the budgeted
    // read. After 3 bytes, the next call reads 2 more behind them.
    int r = socket->read(header_ + headerCount_, static_cast<unsigned>(kHeaderBytes - headerCount_));
    if (r < 0) return kError;
    if (r == 0) return kIncomplete;
    count = r;
    headerCount_ += r;
    if (headerCount_ < kHeaderBytes) return kIncomplete;
    uint32_t n = getU32(header_ + 1);
    bool known = header_[0] == expectedProtocol_ || (also >= 0 && header_[0] == also);
    // n counts the opcode, so 0 is no frame; above the maximum is refused
    // before anything is allocated.
    if (!known || n == 0 || n > uint32_t(kMaxFrameLength)) {
        failed_ = true;
        return kError;
    }
    // The body's buffer grows as its bytes arrive (growBody): a header
    // alone pins no more than kFirstBodyBytes.
    adoptBuffer(nullptr, 0);
    capacity_ = 0;
    // The range check above makes the cast exact. From here length_ is n, without the five header
    // bytes that an outgoing frame's length includes.
    length_ = static_cast<int32_t>(n);
    bodyCount_ = 0;
    return kComplete;
}

// Does nothing while there is room or once all n bytes are allocated. For n = 10000 the buffer
// goes 4096, 8192, 10000.
void TCPReadPacket::growBody() {
    if (bodyCount_ < capacity_ || capacity_ >= length_) return;
    const int64_t doubled = std::max<int64_t>(kFirstBodyBytes, int64_t(capacity_) * 2);
    const int32_t grown = static_cast<int32_t>(std::min<int64_t>(doubled, length_));
    char* b = static_cast<char*>(zu_realloc(payload_.memory_at(0), grown));
    // Clears only the added part; the bytes before it have already been received.
    memset(b + capacity_, 0, static_cast<size_t>(grown - capacity_));
    // The stream runs over the bytes held so far; at the end, over all n.
    payload_.init(b, static_cast<unsigned>(grown), kGrowStep);
    capacity_ = grown;
}

int TCPReadPacket::readBody(zu_socket* socket, int& count) {
    if (failed_) return kError;
    int want = length_ - bodyCount_;
    // With 5000 bytes missing and 1000 in the budget, want becomes 1000. The starved flag is set
    // only when bytes are missing and the budget is 0, which serve in the pool relies on.
    if (want > 0 && ByteBudgets::receive < want) {
        want = ByteBudgets::receive;
        if (want <= 0) ByteBudgets::receiveStarved = true;
    }
    // A body that is already full also ends here as incomplete, so reset must come between frames.
    if (want <= 0) return kIncomplete;
    // Reads into the room there is, growing it only once it is full: as
    // much as the socket holds (up to want) is taken in this one call.
    while (want > 0) {
        growBody();
        // At least 1, because want > 0 means the body is not full and growBody has just made room
        // if there was none.
        const int room = std::min(want, capacity_ - bodyCount_);
        int r = socket->read(payload_.memory_at(static_cast<unsigned>(bodyCount_)),
                             static_cast<unsigned>(room));
        if (r < 0) return kError;
        if (r == 0) break;
        ByteBudgets::spendReceive(r);
        count += r;
        bodyCount_ += r;
        want -= r;
        if (r < room) break;  // the socket has no more now
    }
    return bodyCount_ == length_ ? kComplete : kIncomplete;
}

// header_ keeps its old bytes until the next header overwrites them, so protocolByte is stale
// until then.
void TCPReadPacket::reset() {
    adoptBuffer(nullptr, 0);
    capacity_ = 0;
    headerCount_ = 0;
    bodyCount_ = 0;
    length_ = 0;
    failed_ = false;
}

// ---------------------------------------------------------------- ZlibTCPReadPacket

ZlibTCPReadPacket::ZlibTCPReadPacket(uint8_t protocolByte, uint8_t packedProtocolByte)
    : TCPReadPacket(protocolByte), packedProtocol_(packedProtocolByte) {}

// The packing and the inflating side both call this and must agree, or a sent frame would be
// refused. 100 gives 2024; from 99,898 upwards kInflateCap applies.
int32_t ZlibTCPReadPacket::inflateCap(int32_t packedBytes) {
    int64_t cap = int64_t(10) * std::max(0, packedBytes) + 1024;
    return static_cast<int32_t>(std::min<int64_t>(cap, kInflateCap));
}

int ZlibTCPReadPacket::readHeader(zu_socket* socket, int& count) {
    return readHeaderAccepting(socket, count, packedProtocol_);
}

int ZlibTCPReadPacket::readBody(zu_socket* socket, int& count) {
    int r = TCPReadPacket::readBody(socket, count);
    // Plain frames are done here; only a full body under the packed byte goes on to be inflated.
    if (r != kComplete || header_[0] != packedProtocol_) return r;
    const int32_t packed = length_ - 1;
    if (packed <= 0) {  // an opcode and no packed data
        failed_ = true;
        return kError;
    }
    const int32_t cap = inflateCap(packed);
    char* out = static_cast<char*>(zu_malloc(cap));
    const char* body = payload_.memory_at(0);
    // The opcode travels unpacked, so it is copied in front and the result has the layout of a
    // plain body.
    out[0] = body[0];
    uLongf inflated = static_cast<uLongf>(cap - 1);
    // Output that does not fit into cap - 1 bytes fails with Z_BUF_ERROR.
    int z = uncompress(reinterpret_cast<Bytef*>(out + 1), &inflated,
                       reinterpret_cast<const Bytef*>(body + 1), static_cast<uLong>(packed));
    if (z != Z_OK) {
        zu_free(out);
        // The body has been consumed and cannot be read again, so the error sticks until reset.
        failed_ = true;
        return kError;
    }
    const unsigned size = static_cast<unsigned>(inflated) + 1;
    out = static_cast<char*>(zu_realloc(out, static_cast<int>(size)));
    // Frees the packed body. length_, bodyCount_ and capacity_ keep the packed figures, so the
    // inflated size must come from the stream.
    adoptBuffer(out, size);
    return kComplete;
}

// ---------------------------------------------------------------- UDPPacket

UDPPacket::UDPPacket(int bodyLength, const zu_address* address, uint8_t protocolByte)
    : Packet(static_cast<int>(std::min<int64_t>(int64_t(bodyLength) + 1, 0x7FFFFFFF))),
      destination_(address ? address->clone() : nullptr) {
    payload_.write(&protocolByte, 1);
}

UDPPacket::UDPPacket(int bodyLength, uint32_t ipv4, int port, uint8_t protocolByte)
    : Packet(static_cast<int>(std::min<int64_t>(int64_t(bodyLength) + 1, 0x7FFFFFFF))) {
    // destination_ stays null on this path, which makes writeTo answer kError.
    if (!tcpipProtocol()) {
        META_PRINT_ERROR("ERROR: prot NULL 1\n");
        return;
    }
    // A dotted address needs no lookup, and datagrams never go through a
    // proxy: the plain resolve, never the proxy's name-only endpoint.
    zu_tcpip_address* to = zu_tcpip_protocol::resolve_plain(ipToText(ipv4));
    if (to) to->set_port(port);
    destination_ = to;
    payload_.write(&protocolByte, 1);
}

UDPPacket::~UDPPacket() { delete destination_; }

int UDPPacket::writeTo(zu_socket* socket, int& count) {
    count = 0;
    if (!socket || !destination_ || length_ <= 0) return kError;
    int r = socket->write_to(payload_.memory_at(0), static_cast<unsigned>(length_), destination_);
    if (r > 0) count = r;
    // A datagram cannot be resumed, so a short send counts as an error too. Datagrams are not
    // charged to the send budget.
    return r == length_ ? kComplete : kError;
}
