/*
 * Moves framed packets between one socket and a connection's reader and send queue, and dials
 * outgoing sockets. doTask takes readiness from the pool's socket set and runs readStep and
 * sendStep up to twice each. They end a connection with pool_->remove, which only queues the
 * deletion, so the object stays usable for the rest of the round. dial comes earlier, on a connect
 * thread, and calls handOver last, after socket_ and connected_ are set, because the task thread
 * may take over at once.
 */
#include "net/tcpconnection.h"

#include <algorithm>

#include "base/taskthread.h"
#include "meta/report.h"
#include "net/connectqueue.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

constexpr const char* kSource = "net/tcpconnection";

std::atomic<TaskPacer*> connectClock{nullptr};

TaskPacer& dialClock() {
    static TaskPacer system;
    TaskPacer* injected = connectClock.load();
    return injected ? *injected : system;
}

// Waits up to TCPConnection::kConnectWaitMs by the dial clock for the
// connecting socket; the readiness seen (writable, error), 0 when the time
// ran out or the dial was cancelled.
int waitForConnect(zu_socket* socket, const std::atomic<bool>& cancelled) {
    // Fetched once, so a clock swapped during the wait cannot mix readings of two clocks; an
    // injected clock must outlive the dial.
    TaskPacer& clock = dialClock();
    const zu_time start = clock.now();
    for (;;) {
        if (cancelled.load()) return 0;
        int64_t gone = clock.now().ms_since(start);
        if (gone >= TCPConnection::kConnectWaitMs) return 0;
        // The last slice shrinks to the time left: with 7,950 ms gone it is 50 ms, not 100.
        int slice = static_cast<int>(
            std::min<int64_t>(TCPConnection::kConnectWaitMs - gone, TCPConnection::kConnectSliceMs));
        int flags = socket->wait(ZU_WRITABLE, slice, nullptr);
        if (flags) return flags;
    }
}

}  // namespace

void TCPConnection::setConnectClock(TaskPacer* clock) { connectClock.store(clock); }

TCPConnection::TCPConnection(uint32_t ipv4, int port, uint8_t protocolByte)
    : reader_(new TCPReadPacket(protocolByte)), peerPort_(port) {
    setPeerIp(ipv4);
}

TCPConnection::TCPConnection(zu_socket* socket, uint8_t protocolByte)
    : reader_(new TCPReadPacket(protocolByte)) {
    socket_ = socket;
}

TCPConnection::~TCPConnection() {
    {
        zu_mutex_guard guard(sendQueue_.mutex);
        LLIterator it(&sendQueue_);
        while (TCPPacket* p = static_cast<TCPPacket*>(it.next())) delete p;
        sendQueue_.clear();
        queuedBytes_ = 0;
    }
    delete reader_;
}

// dial resolves addressText_, not peerIp_, so changing the number alone would still dial the old
// address.
void TCPConnection::setPeerIp(uint32_t ipv4) {
    peerIp_ = ipv4;
    addressText_ = ipToText(ipv4);
}

const char* TCPConnection::addressText() { return addressText_.c_str(); }

const char* TCPConnection::describe(zu_str&) { return "TCP"; }

void TCPConnection::setReadPacket(TCPReadPacket* reader) {
    // Without the equality test, passing the current reader would delete it and keep a dangling
    // pointer.
    if (!reader || reader == reader_) return;
    delete reader_;
    reader_ = reader;
}

void TCPConnection::queuePacket(TCPPacket* packet) { appendToQueue(packet); }

void TCPConnection::appendToQueue(TCPPacket* packet) {
    if (!packet) return;
    zu_mutex_guard guard(sendQueue_.mutex);
    sendQueue_.append(packet);
    // The length is read under the lock, because once it is released the task thread may send and
    // delete the packet. Unlinking subtracts length() again, so it must not change while the
    // packet is queued.
    queuedBytes_ += packet->length();
}

void TCPConnection::unlinkFromQueue(TCPPacket* packet) {
    zu_mutex_guard guard(sendQueue_.mutex);
    if (sendQueue_.remove(packet)) queuedBytes_ -= packet->length();
}

bool TCPConnection::handleMessage(int opcode, zu_file*) {
    META_PRINT_VERBOSE("Unknown msg from TCPConnection: %d\n", opcode);
    return true;
}

int TCPConnection::handleFirstMessage(int opcode, zu_file* stream) {
    // The answer is ignored, so a false for the first message does not drop the connection.
    handleMessage(opcode, stream);
    return 1;
}

bool TCPConnection::attach(SocketPool* pool) {
    if (!ClockedConnection::attach(pool)) return false;
    if (connected_) onConnected();
    return true;
}

// ---------------------------------------------------------------- the round

bool TCPConnection::doTask() {
    if (!pool_) return false;
    if (closing_) {
        pool_->remove(this);
        return false;
    }
    bool work = false;
    try {
        int flags = socket_->ready_flags(pool_->socketSet(), ZU_READABLE | ZU_WRITABLE | ZU_ERROR);
        if (flags & ZU_ERROR) {
            pool_->remove(this);
            return false;
        }
        if ((flags & ZU_READABLE) && readStep() && readStep()) work = true;
        if (flags & ZU_WRITABLE) {
            bool queued = sendQueue_.count() > 0;
            // The second step runs only if the first returned true, and work needs both. A single
            // queued packet is sent but reports no work, as the second step finds the queue empty;
            // two sent packets report work.
            if (queued && sendStep() && sendStep()) work = true;
        }
    } catch (zu_err&) {
        META_PRINT_VERBOSE("Exception in TCPConnection::doTask %s\n", addressText_.c_str());
        pool_->remove(this);
    }
    return work;
}

bool TCPConnection::readStep() {
    if (readPaused_) return false;
    int count = 0;
    // The flag is static and other members set it too; cleared here, a true after the read comes
    // from this read.
    ByteBudgets::receiveStarved = false;
    int r = reader_->readFrom(socket_, count);
    countReceived(count);
    if (r == Packet::kError) {
        reader_->reset();
        pool_->remove(this);
        return false;
    }
    // Held back by a spent budget, not by the socket: the round could not
    // move a byte and must not keep the task thread busy.
    if (r == Packet::kIncomplete) return !(count == 0 && ByteBudgets::receiveStarved);
    zu_file* stream = &reader_->payload();
    stream->seek(0);
    int opcode = stream->read_8();
    bool keep;
    if (!firstMessageSeen_) {
        firstMessageSeen_ = true;
        keep = handleFirstMessage(opcode, stream) != 2;
    } else {
        keep = handleMessage(opcode, stream);
    }
    // A dropped connection keeps its complete reader, so the second step of
    // this round hands over nothing more.
    if (keep)
        reader_->reset();
    else
        pool_->remove(this);
    return true;
}

bool TCPConnection::sendStep() {
    // The head is used without holding the mutex: only the task thread unlinks packets, other
    // threads just append. After kIncomplete it stays in front for the next round.
    TCPPacket* head = static_cast<TCPPacket*>(sendQueue_.get(0));
    if (!head) return false;
    if (head->closeAfter()) {
        pool_->remove(this);
        return false;
    }
    int count = 0;
    int r = head->writeTo(socket_, count);
    countSent(count);
    if (r == Packet::kIncomplete) return false;
    // Unlinked before onSent, with the mutex released again, so onSent can queue another packet
    // and queuedBytes no longer counts this one.
    unlinkFromQueue(head);
    if (r == Packet::kError) {
        delete head;
        pool_->remove(this);
        return false;
    }
    head->onSent();
    delete head;
    return true;
}

// ---------------------------------------------------------------- dialling

void TCPConnection::leaveQueue() {
    ConnectQueue* queue = queue_;
    queue_ = nullptr;
    if (queue) queue->done(this);
}

void TCPConnection::handOver(SocketPool* pool) {
    leaveQueue();
    if (pool) pool->add(this);
}

bool TCPConnection::connect(SocketPool* pool) { return dial(pool, 0, 0, false); }

bool TCPConnection::dial(SocketPool* pool, int option, int localPort, bool reusePort) {
    if (socket_) {
        leaveQueue();
        return true;
    }
    zu_socket* socket = nullptr;
    try {
        zu_tcpip_protocol* protocol = tcpipProtocol();
        if (!protocol) zu_error_at(kSource, 1)("Protocol is NULL\n");
        zu_address* address = protocol->resolve(addressText_, 0, 0);
        if (!address)
            zu_error_at(kSource, 2)("Address generated from name '%s' was NULL\n", addressText_.c_str());
        address->set_port(peerPort_);
        socket = protocol->connect(address, zu_tcpip_sock::kStream, false, option, localPort, reusePort);
        delete address;
        if (!socket) zu_error_at(kSource, 3)("Socket could not be connected\n");
        // The comparison is exact: 0 after a timeout or cancel fails, and so does writable
        // together with error, which a refused connect can show.
        if (waitForConnect(socket, connectCancelled_) != ZU_WRITABLE) zu_error_at(kSource, 4)("BAD connection\n");
    } catch (zu_err&) {
        delete socket;
        onConnectFailed();
        return false;
    }
    socket->set_blocking(false);
    socket_ = socket;
    connected_ = true;
    // Nothing may touch this object afterwards: once add has queued it, the task thread may
    // attach, run and even delete it.
    handOver(pool);
    return true;
}
