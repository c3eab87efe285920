#include "net/udpannex.h"

#include <cstdlib>
#include <cstring>

#include "meta/report.h"
#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

constexpr const char* kSource = "net/udpannex";

char* zeroedReceiveBuffer() {
    char* b = static_cast<char*>(calloc(UDPAnnex::kReceiveBytes, 1));
    if (!b) zu_error_at(kSource, 1)("out of memory");
    return b;
}

}  // namespace

// ---------------------------------------------------------------- UDPAnnex

UDPAnnex::UDPAnnex(uint8_t protocolByte) : stream_(nullptr, 0, 0), protocol_(protocolByte) {
    zu_tcpip_sock* s = new zu_tcpip_sock(zu_tcpip_sock::kDatagram);
    if (s->error()) {
        delete s;
        zu_error_at(kSource, 2)("ERROR: UDPAnnex::UDPAnnex()");
    }
    s->set_blocking(false);
    socket_ = s;
    buffer_ = zeroedReceiveBuffer();
    stream_.init(buffer_, 0, 0);
}

UDPAnnex::UDPAnnex(int port, int wait, uint8_t protocolByte)
    : stream_(nullptr, 0, 0), protocol_(protocolByte) {
    zu_tcpip_protocol* protocol = tcpipProtocol();
    if (!protocol) zu_error_at(kSource, 3)("couldn't create UDPAnnex: prot null");
    zu_socket* s = protocol->listen(port, wait, zu_tcpip_sock::kDatagram, nullptr);
    if (!s) zu_error_at(kSource, 4)("couldn't create UDPAnnex");
    s->set_blocking(false);
    socket_ = s;
    buffer_ = zeroedReceiveBuffer();
    stream_.init(buffer_, 0, 0);
}

UDPAnnex::~UDPAnnex() {
    {
        zu_mutex_guard guard(sendQueue_.mutex);
        LLIterator it(&sendQueue_);
        while (UDPPacket* p = static_cast<UDPPacket*>(it.next())) delete p;
        sendQueue_.clear();
    }
    delete sender_;
    free(buffer_);
}

const char* UDPAnnex::describe(zu_str& text) {
    text.format("UDPAnnex (%.2f,%.2f)", receiveRate_, sendRate_);
    return text.c_str();
}

void UDPAnnex::handleForeign(int) {}

void UDPAnnex::queueDatagram(UDPPacket* packet) {
    if (!packet) return;
    {
        zu_mutex_guard guard(sendQueue_.mutex);
        if (sendQueue_.count() < kMaxQueued) {
            sendQueue_.append(packet);
            return;
        }
    }
    // Not sent, so not onSent: a sender that queues its next datagram from
    // onSent must not be called back into a full queue.
    dropped_.fetch_add(1);
    delete packet;
}

bool UDPAnnex::doTask() {
    if (!pool_ || !socket_) return false;
    bool work = false;
    try {
        const bool queued = sendQueue_.count() > 0;
        int wanted = ZU_READABLE | ZU_ERROR | (queued ? ZU_WRITABLE : 0);
        // An error readiness (ICMP reports: anyone can forge them) has had
        // the socket's whole error queue drained by the socket layer; the
        // round reads and sends as usual, or a flood of reports would leave
        // the socket deaf.
        int flags = socket_->ready_flags(pool_->socketSet(), wanted);
        if (flags & ZU_READABLE) {
            // Datagrams held back by a spent budget are no work: the task
            // thread must not spin at 1 ms passes while nothing can move.
            if (ByteBudgets::receive > 0) {
                work = true;
                receive();
            } else {
                ByteBudgets::receiveStarved = true;
            }
        }
        // A datagram goes only while the send budget is above 0 (it may
        // then take the budget below its size, never below 0).
        if ((flags & ZU_WRITABLE) && queued && ByteBudgets::send > 0) {
            work = true;
            sendHead();
        }
    } catch (zu_err&) {
        // A handler failed mid-datagram: its bytes must not linger.
        memset(buffer_, 0, kReceiveBytes);
        stream_.init(buffer_, 0, 0);
    }
    return work;
}

void UDPAnnex::receive() {
    delete sender_;
    sender_ = nullptr;
    while (ByteBudgets::receive > 0) {
        zu_tcpip_address* from = nullptr;
        int n = socket_->read_from(buffer_, kReceiveBytes, &from);
        if (n <= 0) {
            delete from;
            return;
        }
        sender_ = from;
        ByteBudgets::spendReceive(n);
        countReceived(n);
        if (PersistedBlacklist::instance().isAllowedAddress(from)) {
            // The stream ends where this datagram ends.
            stream_.init(buffer_, static_cast<unsigned>(n), 0);
            if (stream_.read_8() == protocol_) {
                handleOwn(n - 1);
            } else {
                stream_.seek(0);
                handleForeign(n);
            }
        }
        memset(buffer_, 0, static_cast<size_t>(n));
        stream_.init(buffer_, 0, 0);
        delete sender_;
        sender_ = nullptr;
    }
}

void UDPAnnex::sendHead() {
    UDPPacket* head = static_cast<UDPPacket*>(sendQueue_.get(0));
    if (!head) return;
    int count = 0;
    try {
        head->writeTo(socket_, count);
    } catch (zu_err&) {
        META_PRINT_VERBOSE("UDPAnnex::writeToSocket zu_err\n");
    }
    countSent(count);
    ByteBudgets::spendSend(count);
    sendQueue_.remove(head);
    head->onSent();
    delete head;
}

// ---------------------------------------------------------------- UDPDynamicAnnex

UDPDynamicAnnex::UDPDynamicAnnex(int port, int wait, uint8_t protocolByte)
    : UDPAnnex(port, wait, protocolByte) {
    for (UDPMessageHandler*& h : handlers_) h = nullptr;
}

UDPDynamicAnnex::UDPDynamicAnnex(uint8_t protocolByte) : UDPAnnex(protocolByte) {
    for (UDPMessageHandler*& h : handlers_) h = nullptr;
}

void UDPDynamicAnnex::setHandler(int opcode, UDPMessageHandler* handler) {
    if (opcode < 0 || opcode >= kOpcodes) return;
    handlers_[opcode] = handler;
}

UDPMessageHandler* UDPDynamicAnnex::handler(int opcode) const {
    return opcode >= 0 && opcode < kOpcodes ? handlers_[opcode] : nullptr;
}

void UDPDynamicAnnex::handleOwn(int length) { dispatch(length); }

void UDPDynamicAnnex::handleForeign(int length) { dispatch(length); }

bool UDPDynamicAnnex::takeOpcode(int length, int& opcode) {
    if (length <= 0) return false;
    opcode = stream().read_8();
    return true;
}

void UDPDynamicAnnex::deliver(UDPMessageHandler* handler, int opcode, int length) {
    message_.opcode = opcode;
    message_.annex = this;
    message_.stream = &stream();
    message_.sender = sender();
    message_.length = length;
    handler->handle(&message_);
}

void UDPDynamicAnnex::dispatch(int length) {
    int opcode = 0;
    if (!takeOpcode(length, opcode)) return;
    UDPMessageHandler* h = handler(opcode);
    if (h) deliver(h, opcode, length - 1);
}
