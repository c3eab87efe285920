// Stream socket pairs and a small framed socket-pool member for the tests
// of packets and of the pool.
//
// FramedMember is a ClockedConnection over one end of a pair: it reads
// frames with a TCPReadPacket and writes queued TCPPackets, at most two
// steps of each per round, and reports work as the framed connections do
// (a read step that got a message or was merely incomplete counts; a write
// counts once two packets were completed). It keeps what it saw in a Log
// that outlives it, since the pool deletes its members. The test keeps the
// other end and reads or writes it directly.
//
// Header-only, so that only tests that link the connection layer use it.
// Task thread (the test's) only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/socket_ends.h"
#include "zumin/error.h"

namespace vxtest {

// Both ends of a connected stream pair.
class StreamPair : public SocketEnds {
public:
    StreamPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        adopt(fds[0], fds[1]);
    }

    // What the peer end can take now, without blocking; the bytes taken.
    size_t feed(const std::string& bytes, size_t from = 0) {
        size_t at = from;
        while (at < bytes.size()) {
            ssize_t w = ::send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        return at - from;
    }
    // Bytes the member end has not read yet.
    int waitingAtMember(zu_tcpip_sock* member) const { return waitingAt(member->descriptor()); }
    void shutdownPeerWrites() { shutdown(peer_, SHUT_WR); }
};

class FramedMember : public ClockedConnection {
public:
    struct Log {
        int attachCalls = 0;
        bool deleted = false;
        int64_t received = 0;  // every byte read, headers included
        int64_t sent = 0;
        int clockedMs = 0;
        int doTaskCalls = 0;
        std::vector<std::string> messages;  // opcode and payload of each
    };

    // socket: owned; null for a member without one.
    FramedMember(zu_tcpip_sock* socket, Log* log, uint8_t protocolByte = 0xE3)
        : log_(log), reader_(protocolByte) {
        socket_ = socket;
    }
    ~FramedMember() override {
        for (TCPPacket* p : queue_) delete p;
        log_->deleted = true;
    }

    // Raise zu_err from the next doTask.
    bool raise = false;

    void queue(TCPPacket* packet) { queue_.push_back(packet); }

    bool attach(SocketPool* pool) override {
        ++log_->attachCalls;
        return ClockedConnection::attach(pool);
    }
    void clock(int elapsedMs) override {
        log_->clockedMs += elapsedMs;
        ClockedConnection::clock(elapsedMs);
    }
    bool doTask() override {
        ++log_->doTaskCalls;
        if (raise) zu_error_at("tests/framed_member", 1)("member failed");
        if (!socket_ || !pool_) return false;
        int flags = socket_->ready_flags(pool_->socketSet(), ZU_READABLE | ZU_WRITABLE | ZU_ERROR);
        if (flags & ZU_ERROR) {
            pool_->remove(this);
            return false;
        }
        bool work = false;
        if ((flags & ZU_READABLE) && readStep() && readStep()) work = true;
        if ((flags & ZU_WRITABLE) && !queue_.empty() && sendStep() && sendStep()) work = true;
        return work;
    }

private:
    bool readStep() {
        int count = 0;
        int r = reader_.readFrom(socket_, count);
        countReceived(count);
        log_->received += count;
        if (r == Packet::kError) {
            reader_.reset();
            pool_->remove(this);
            return false;
        }
        if (r == Packet::kComplete) {
            log_->messages.emplace_back(reader_.bytes(), reader_.payload().size());
            reader_.reset();
        }
        return true;
    }
    bool sendStep() {
        if (queue_.empty()) return false;
        TCPPacket* head = queue_.front();
        int count = 0;
        int r = head->writeTo(socket_, count);
        countSent(count);
        log_->sent += count;
        if (r == Packet::kIncomplete) return false;
        queue_.pop_front();
        if (r == Packet::kComplete) head->onSent();
        delete head;
        if (r == Packet::kError) pool_->remove(this);
        return r == Packet::kComplete;
    }

    Log* log_;
    TCPReadPacket reader_;
    std::deque<TCPPacket*> queue_;  // owned
};

}  // namespace vxtest
