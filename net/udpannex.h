// UDP sockets in the socket pool. Each active round a UDPAnnex reads every
// waiting datagram while the receive budget lasts and sends at most one
// queued datagram. A datagram whose first byte is the annex's protocol byte
// goes to handleOwn, any other to handleForeign (dropped here); datagrams
// from senders on the IP blacklist are read and counted but handed to
// nobody. UDPDynamicAnnex dispatches both kinds by opcode through a table
// of 256 handlers.
//
// RECEIVING: one zero-filled buffer of kReceiveBytes per annex; a longer
// datagram is cut there. The stream a handler reads holds exactly the
// datagram's own bytes: reading past them raises the stream's read error,
// never an earlier datagram's bytes, and the buffer is wiped after each
// datagram. A datagram that carries no opcode is dropped by every
// dispatch. A zu_err raised while a datagram is handled ends the receiving
// of that round; the annex stays.
//
// SENDING: queueDatagram appends to a locked queue of at most kMaxQueued
// datagrams; one queued beyond that is deleted (without onSent) and
// counted. A datagram is sent only while the send budget is above 0, and
// takes its size from it (never below 0). Each sent datagram is told
// onSent and deleted, whatever the send answered; nothing is retried.
//
// ERRORS: an error readiness (queued ICMP reports, which any host can
// forge) makes the socket layer drain the whole error queue; the round
// still reads and sends.
//
// Threads: doTask, the receiving, the sends and every handler run on the
// task thread; queueDatagram may be called from any thread (the queue's
// mutex is held only to append, look at or unlink). The handler table is
// set while the owner builds the annex, before it joins the pool.
// Ownership: the annex owns its queued datagrams and the current sender.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/list.h"
#include "net/connection.h"
#include "zumin/file/file.h"

class UDPAnnex;
class UDPPacket;
class zu_tcpip_address;

// One datagram as a handler sees it; the annex reuses one record. Valid
// only during the handler's call.
struct UDPMessage {
    int opcode = 0;
    UDPAnnex* annex = nullptr;
    // Positioned after the opcode; holds exactly length more bytes.
    zu_file* stream = nullptr;
    zu_tcpip_address* sender = nullptr;
    // The datagram's bytes after the opcode.
    int length = 0;
};

class UDPMessageHandler {
public:
    virtual void handle(UDPMessage* message) = 0;

protected:
    ~UDPMessageHandler() = default;
};

class UDPAnnex : public ClockedConnection {
public:
    // The most bytes of one datagram that are read.
    static constexpr int kReceiveBytes = 3072;
    // The most datagrams that may wait to be sent.
    static constexpr int kMaxQueued = 4096;

    // A new unbound datagram socket; zu_err "ERROR: UDPAnnex::UDPAnnex()"
    // when it cannot be made.
    explicit UDPAnnex(uint8_t protocolByte);
    // Bound to the port through the TCP/IP protocol object (wait passes to
    // a proxy); zu_err "couldn't create UDPAnnex: prot null" without one,
    // "couldn't create UDPAnnex" when the port cannot be had.
    UDPAnnex(int port, int wait, uint8_t protocolByte);
    // Frees the buffer and deletes every queued datagram.
    ~UDPAnnex() override;

    // Virtual operations in the system's order: those of Connection ...
    // True when it received or sent something.
    bool doTask() override;
    // "UDPAnnex (%.2f,%.2f)": receive and send rate, bytes per ms.
    const char* describe(zu_str& text) override;
    // ... then its own.
    // The stream stands after the protocol byte; length = datagram - 1.
    virtual void handleOwn(int length) = 0;
    // The stream stands at the first byte; length = the datagram's size.
    // Here: dropped.
    virtual void handleForeign(int length);

    // Any thread; the annex owns the datagram from now on.
    void queueDatagram(UDPPacket* packet);
    int queuedDatagrams() const { return sendQueue_.count(); }
    // Datagrams deleted unsent because the queue was full.
    int64_t droppedDatagrams() const { return dropped_.load(); }
    uint8_t protocolByte() const { return protocol_; }

protected:
    // The datagram being handled; null between datagrams. Owned.
    zu_tcpip_address* sender() const { return sender_; }
    // The stream over the current datagram.
    zu_ram_file_class& stream() { return stream_; }

private:
    void receive();
    void sendHead();

    zu_tcpip_address* sender_ = nullptr;  // owned
    char* buffer_ = nullptr;              // kReceiveBytes, zero-filled; owned
    zu_ram_file_class stream_;
    LLsafe sendQueue_;  // UDPPacket*, owned
    uint8_t protocol_;
    std::atomic<int64_t> dropped_{0};
};

class UDPDynamicAnnex : public UDPAnnex {
public:
    static constexpr int kOpcodes = 256;

    UDPDynamicAnnex(int port, int wait, uint8_t protocolByte);
    // On an unbound socket; nothing in the system uses it.
    explicit UDPDynamicAnnex(uint8_t protocolByte);

    // handlers[opcode] = handler (null clears it; the last setting wins);
    // an opcode outside 0..255 is ignored. Not owned.
    void setHandler(int opcode, UDPMessageHandler* handler);
    UDPMessageHandler* handler(int opcode) const;

    // Both dispatch by opcode (see dispatch).
    void handleOwn(int length) override;
    void handleForeign(int length) override;

protected:
    // The opcode of a datagram of length bytes at the stream's position;
    // false, and the datagram dropped, when it carries none.
    bool takeOpcode(int length, int& opcode);
    // Fills the message record for the datagram (opcode taken, length
    // bytes after it) and calls the handler.
    void deliver(UDPMessageHandler* handler, int opcode, int length);
    // takeOpcode, the opcode's handler (none: dropped), deliver.
    void dispatch(int length);

    UDPMessage message_;
    UDPMessageHandler* handlers_[kOpcodes];
};
