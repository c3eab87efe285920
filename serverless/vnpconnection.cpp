/*
 * Carries peer messages over a UDP socket borrowed from the annex. Outgoing frames are wrapped in
 * VNPPackets and queued; clock earns send credit, doTask spends it, and sendNext sends the head of
 * the queue. Incoming datagrams arrive through processMsg, which handles the stream's own opcodes
 * and passes the others to handleMessage. The first greeting sets firstMessageSeen_, which
 * switches clock from probing to keep-alives.
 */
#include "serverless/vnpconnection.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/appui.h"
#include "meta/report.h"
#include "meta/serializable.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "serverless/grelmgateway.h"
#include "serverless/vnpannex.h"
#include "transfer/upload.h"
#include "zumin/file/file.h"
#include "zumin/memory/memory.h"
#include "zumin/tcpip.h"

namespace {

constexpr int kFrameHeaderBytes = 5;
// Opcode and u32 start of a block; opcode and hash of a file naming.
constexpr int kBlockHeaderBytes = 5;
constexpr int kFileHashBytes = 17;

}  // namespace

// ---------------------------------------------------------------- VNPPacket

VNPPacket::VNPPacket(TCPPacket* packet) : TCPPacket(0, 0, packet && packet->closeAfter()), wrapped_(packet) {
    // The frame's bytes are sent from the frame itself.
    adoptBuffer(nullptr, 0);
    // Keeps the whole frame's size, header included, although sendTo leaves the header out.
    length_ = packet ? packet->length() : 0;
}

// A length of zero or less makes an empty packet, which sendTo answers with kError.
VNPPacket::VNPPacket(int length, Upload* upload) : TCPPacket(0, 0), upload_(upload) {
    if (length > 0) {
        char* buffer = static_cast<char*>(zu_malloc(length));
        memset(buffer, 0, static_cast<size_t>(length));
        adoptBuffer(buffer, static_cast<unsigned>(length));
    } else {
        adoptBuffer(nullptr, 0);
    }
    length_ = length > 0 ? length : 0;
    // Balanced by the release in the destructor, so the upload stays referenced while the packet
    // waits in the queue.
    if (upload_) upload_->retain();
}

VNPPacket::~VNPPacket() {
    delete wrapped_;
    if (upload_) upload_->release();
}

Packet* VNPPacket::clone() {
    // A wrapped frame holds no bytes of its own: copy the frame.
    if (wrapped_) return new VNPPacket(static_cast<TCPPacket*>(wrapped_->clone()));
    return TCPPacket::clone();
}

// Runs only after a complete send, so each block that goes out asks the upload for the one after
// it.
void VNPPacket::onSent() {
    if (upload_) upload_->sendNextBlock();
}

// A wrapped frame of 25 bytes goes out as 20 bytes from offset 5; one of 5 bytes or fewer has
// nothing to send and gives kError. A datagram is not resumed, so a short write is an error too,
// though count still reports the bytes the socket took.
int VNPPacket::sendTo(zu_socket* socket, int& count, const zu_address* address) {
    count = 0;
    const char* bytes = nullptr;
    int n = 0;
    if (wrapped_) {
        n = wrapped_->length() - kFrameHeaderBytes;
        if (n > 0) bytes = wrapped_->bytes() + kFrameHeaderBytes;
    } else {
        n = length_;
        if (n > 0) bytes = payload_.memory_at(0);
    }
    if (!socket || !address || !bytes || n <= 0) return kError;
    int r = socket->write_to(bytes, static_cast<unsigned>(n), address);
    if (r > 0) count = r;
    return r == n ? kComplete : kError;
}

// ---------------------------------------------------------------- VNPConnection

VNPConnection::VNPConnection(uint32_t ipv4, int port, bool keepAlive) : HVConnection(ipv4, port, 0, keepAlive) {
    connected_ = true;
    if (!tcpipProtocol()) {
        META_PRINT_ERROR("ERROR: prot NULL 1\n");
    } else {
        // A dotted address: no lookup, and never through a proxy.
        zu_tcpip_address* to = zu_tcpip_protocol::resolve_plain(ipToText(ipv4));
        // If the address does not resolve, peerAddress_ stays null and each later sendTo fails
        // with kError.
        if (to) to->set_port(port);
        peerAddress_ = to;
    }
    GrelmGateway* gateway = GrelmGateway::current();
    annex_ = gateway ? gateway->annex() : nullptr;
    if (annex_) {
        socket_ = annex_->socket();
        annex_->addStream(this);
    }
}

VNPConnection::~VNPConnection() {
    // Done while the object is still whole, because removeStream reads peerIp() to find the entry.
    if (annex_) annex_->removeStream(this);
    // The annex's socket: not ours to close.
    socket_ = nullptr;
    delete peerAddress_;
}

// Drops both borrowed pointers, so the destructor makes no call into the deleted annex. A call for
// an annex other than the registered one is ignored.
void VNPConnection::annexGone(VNPAnnex* annex) {
    if (!annex || annex != annex_) return;
    annex_ = nullptr;
    socket_ = nullptr;
    setClosing();
}

void VNPConnection::clock(int elapsedMs) {
    HVConnection::clock(elapsedMs);
    sendCreditMs_ += elapsedMs;
    if (firstMessageSeen_) {
        keepAliveMs_ += elapsedMs;
        if (keepAliveMs_ > kKeepAliveMs) {
            keepAliveMs_ = 0;
            sendKeepAlive();
        }
        return;
    }
    probeTimerMs_ += elapsedMs;
    if (probeTimerMs_ <= probeIntervalMs_) return;
    probeTimerMs_ = 0;
    // The doubled interval decides between probe and close. Waits of 8, 16 and so on up to 16384
    // ms each end in a probe, twelve in all; the wait of 32768 ms raises the interval to 65536,
    // above the limit of 60000, and closes the stream after at least 65 seconds without a
    // greeting.
    probeIntervalMs_ *= 2;
    if (probeIntervalMs_ <= kLastProbeIntervalMs)
        sendProbe();
    else
        setClosing();
}

bool VNPConnection::doTask() {
    if (closing_) {
        if (pool_) pool_->remove(this);
        return false;
    }
    // One step of credit is held back: with a credit of 11 and a step of 1, up to ten datagrams go
    // out and 1 remains. The next 10 ms then allow ten more.
    while (sendCreditMs_ - sendStepMs_ > 0) {
        if (!sendNext()) {
            sendCreditMs_ = sendStepMs_;
            break;
        }
        sendCreditMs_ -= sendStepMs_;
    }
    return true;
}

bool VNPConnection::attach(SocketPool* pool) {
    pool_ = pool;
    return true;
}

void VNPConnection::detachAndDelete() { delete this; }

const char* VNPConnection::describe(zu_str& text) {
    zu_str peer;
    HVConnection::describe(peer);
    text.format("VNP: %s", peer.c_str());
    return text.c_str();
}

bool VNPConnection::connect(SocketPool* pool) {
    connected_ = true;
    handOver(pool);
    return true;
}

void VNPConnection::queuePacket(TCPPacket* packet) {
    if (packet) appendToQueue(new VNPPacket(packet));
}

void VNPConnection::setRemoteIp(uint32_t) {
    peer_.setAddress(peerIp());
}

void VNPConnection::queueRawPacket(VNPPacket* packet) {
    appendToQueue(packet);
}

void VNPConnection::queueSmall(const uint8_t* bytes, int length) {
    auto* packet = new VNPPacket(length, nullptr);
    packet->payload().write(bytes, static_cast<unsigned>(length));
    queueRawPacket(packet);
}

void VNPConnection::sendProbe() {
    const uint8_t bytes[2] = {uint8_t(kProbe), uint8_t(firstMessageSeen_ ? 1 : 0)};
    queueSmall(bytes, 2);
}

void VNPConnection::sendKeepAlive() {
    const uint32_t n = static_cast<uint32_t>(received_);
    const uint8_t bytes[5] = {uint8_t(kKeepAlive), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    queueSmall(bytes, 5);
    // The count restarts when the keep-alive is queued, not when it is sent, so a lost keep-alive
    // takes its number with it.
    received_ = 0;
}

bool VNPConnection::sendNext() {
    auto* head = static_cast<VNPPacket*>(sendQueue_.get(0));
    if (!head) return false;
    // A close-after packet marks the end: the packets queued before it have been taken off
    // already, and its own bytes are not sent.
    if (head->closeAfter()) {
        if (pool_) pool_->remove(this);
        return false;
    }
    int count = 0;
    const int r = head->sendTo(socket_, count, peerAddress_);
    countSent(count);
    unlinkFromQueue(head);
    if (r == Packet::kComplete) {
        // Must come before the delete, since the packet's reference is what holds the upload
        // during this call.
        head->onSent();
        delete head;
        return true;
    }
    delete head;
    if (pool_) pool_->remove(this);
    return false;
}

void VNPConnection::processMsg(int opcode, int length, zu_file* stream) {
    META_PRINT("VNPConnection::processMsg %d", opcode);
    // Counted before the opcode is examined, so datagrams dropped below are included.
    ++received_;
    switch (opcode) {
    case kHello:
    case kHelloAnswer:
        // Every greeting is read and checked, not only the first.
        firstMessageSeen_ = true;
        // The flag is already set, so even a greeting that fails to read ends the probing.
        handleFirstMessage(opcode, stream);
        return;
    case kProbe:
    case kKeepAlive:
        return;
    case kBlock: {
        // A block does not name its file, so it is useless until a kFileHash datagram has set
        // fileHash_.
        if (fileHash_.isZero() || length < kBlockHeaderBytes) return;
        const uint32_t start = stream->read_32();
        const int dataLength = length - kBlockHeaderBytes;
        // Hash, start, end and the data: the layout of a data message.
        const int messageLength = 24 + dataLength;
        // 24 is 16 for the hash plus 4 + 4 for the offsets, so at most 3976 data bytes fit. A
        // datagram of 1285 bytes carries 1280 and becomes a message of 1304, whose end offset is
        // start + 1280, one past the last byte.
        if (messageLength > kRebuildBytes) return;
        std::vector<char> buffer(kRebuildBytes);
        zu_ram_file_class message(buffer.data(), static_cast<unsigned>(messageLength), 0);
        message.write(fileHash_.data, 16);
        writeU32(&message, start);
        writeU32(&message, start + static_cast<uint32_t>(dataLength));
        // The data goes straight into the memory behind message, after the 24 bytes just written.
        // The seek then returns to the hash, where handleMessage has to begin reading.
        if (dataLength > 0) stream->readAll(buffer.data() + 24, static_cast<unsigned>(dataLength));
        message.seek(0);
        handleMessage(kDataMessage, &message);
        return;
    }
    case kFileHash: {
        if (length < kFileHashBytes) return;
        // Read into a local first, so that a read that raises leaves the previous file's hash in
        // place.
        Hash128 hash;
        stream->readAll(hash.data, 16);
        fileHash_ = hash;
        return;
    }
    default:
        handleMessage(opcode, stream);
        return;
    }
}
