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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace vxtest {

// Both ends of a connected stream pair; the peer end is non-blocking and
// closed with the object unless taken.
class StreamPair {
public:
    StreamPair() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        member_ = fds[0];
        peer_ = fds[1];
        fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    }
    ~StreamPair() {
        if (member_ >= 0) close(member_);
        if (peer_ >= 0) close(peer_);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    // The member end as a non-blocking socket that owns the descriptor.
    zu_tcpip_sock* takeMember() {
        zu_tcpip_sock* s = new zu_tcpip_sock(member_, zu_tcpip_sock::kStream);
        s->set_blocking(false);
        member_ = -1;
        return s;
    }
    int peer() const { return peer_; }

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
    // Everything waiting at the peer end.
    std::string drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // Bytes the member end has not read yet.
    int waitingAtMember(zu_tcpip_sock* member) const {
        int n = 0;
        ioctl(member->descriptor(), FIONREAD, &n);
        return n;
    }
    void shutdownPeerWrites() { shutdown(peer_, SHUT_WR); }

private:
    int member_ = -1;
    int peer_ = -1;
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
