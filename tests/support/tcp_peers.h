// Real TCP over loopback for the tests of framed connections, doors and the
// connect queue:
//   LoopbackTcpPair    a connected pair: one end for the code under test,
//                      the other a plain descriptor the test reads and writes
//   RecordingConnection a TCPConnection that logs what it is told into a Log
//                      that outlives it (the pool deletes its members)
//   RecordingDoor      a TCPDoor that builds RecordingConnections
//   ScriptedClock      a dial clock that answers the times a test chose
//   listeningPort / refusingPort  ports of this machine's loopback
//   DoorClients        the test's blocking clients dialled to a door
//
// Header-only, so that only tests that link the connection layer use it.
// Logs are written on the task thread (the test's) and, for the dial
// events, on connect threads: those fields are atomic.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/taskthread.h"
#include "net/packet.h"
#include "net/tcpconnection.h"
#include "net/tcpdoor.h"
#include "tests/support/socket_ends.h"
#include "zumin/tcpip.h"

namespace vxtest {

inline uint32_t loopbackIp() { return 0x0100007Fu; }  // 127.0.0.1, raw

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(static_cast<uint16_t>(port));
    return s;
}

inline int localPortOf(int fd) {
    sockaddr_in s{};
    socklen_t n = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
    return ntohs(s.sin_port);
}

// A bound loopback port with nobody listening: a connect is refused at once.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s = loopbackAddress(0);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s));
        port = localPortOf(fd_);
    }
    ~RefusingPort() { close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port = 0;

private:
    int fd_ = -1;
};

// A plain loopback listener the test accepts from itself.
class PlainListener {
public:
    PlainListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s = loopbackAddress(0);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s));
        EXPECT_EQ(0, listen(fd_, 16));
        port = localPortOf(fd_);
    }
    ~PlainListener() { close(fd_); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;
    // Blocking accept of the next connection.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Connections waiting to be accepted right now.
    bool pending() {
        int fl = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        fcntl(fd_, F_SETFL, fl);
        if (c < 0) return false;
        close(c);
        return true;
    }
    int port = 0;

private:
    int fd_ = -1;
};

// A blocking client connected to a loopback port, from the loopback address
// source (raw IPv4, 127.0.0.0/8; 0: the system's choice); -1 on failure.
inline int dialLoopback(int port, uint32_t source = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = source;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in s = loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clients the test dials to a door on loopback, blocking; closed by
// closeAll() or when the set goes.
class DoorClients {
public:
    DoorClients() = default;
    ~DoorClients() { closeAll(); }
    DoorClients(const DoorClients&) = delete;
    DoorClients& operator=(const DoorClients&) = delete;

    int dial(int port, uint32_t source = 0) {
        int fd = dialLoopback(port, source);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    // The newest client closed before the set goes.
    void closeLast() {
        close(fds_.back());
        fds_.pop_back();
    }
    void closeAll() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    // The client's stream ended (the door's side closed it).
    static bool ended(int fd) {
        char b;
        return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }

private:
    std::vector<int> fds_;
};

class LoopbackTcpPair : public SocketEnds {
public:
    LoopbackTcpPair() {
        PlainListener listener;
        const int peer = dialLoopback(listener.port);
        const int member = listener.accept();
        EXPECT_GE(peer, 0);
        EXPECT_GE(member, 0);
        adopt(member, peer);
        int on = 1;
        setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // All of bytes, however long the peer end needs to take them, while
    // pump() (a pool round, say) runs between tries.
    void feed(const std::string& bytes, const std::function<void()>& pump = nullptr) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t w = ::send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w > 0) {
                at += static_cast<size_t>(w);
            } else if (pump) {
                pump();
            } else {
                ADD_FAILURE() << "the peer end took only " << at << " bytes";
                return;
            }
        }
    }
    // The peer end's stream has ended (the member end closed).
    bool peerSawEnd() {
        char b;
        return ::recv(peer_, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    void closePeer() {
        close(peer_);
        peer_ = -1;
    }
};

class RecordingConnection : public TCPConnection {
public:
    struct Log {
        std::vector<std::string> first;     // opcode byte and payload
        std::vector<std::string> messages;  // the later ones
        std::vector<bool> work;             // each doTask's answer
        std::atomic<int> connected{0};
        std::atomic<int> failed{0};
        std::atomic<bool> deleted{false};
        int firstAnswer = 1;                 // handleFirstMessage's result
        bool keep = true;                    // handleMessage's result
        // Read this many payload bytes whatever the message holds.
        int overread = 0;
        // Queued by onConnected, in order.
        std::vector<TCPPacket*> hello;
    };

    RecordingConnection(uint32_t ipv4, int port, Log* log, uint8_t protocolByte = 0xE3)
        : TCPConnection(ipv4, port, protocolByte), log_(log) {}
    RecordingConnection(zu_socket* socket, Log* log, uint8_t protocolByte = 0xE3)
        : TCPConnection(socket, protocolByte), log_(log) {}
    ~RecordingConnection() override { log_->deleted = true; }

    bool doTask() override {
        bool w = TCPConnection::doTask();
        log_->work.push_back(w);
        return w;
    }
    int handleFirstMessage(int opcode, zu_file* stream) override {
        log_->first.push_back(take(opcode, stream));
        return log_->firstAnswer;
    }
    bool handleMessage(int opcode, zu_file* stream) override {
        log_->messages.push_back(take(opcode, stream));
        return log_->keep;
    }
    void onConnected() override {
        ++log_->connected;
        for (TCPPacket* p : log_->hello) queuePacket(p);
        log_->hello.clear();
    }
    void onConnectFailed() override { ++log_->failed; }

    using TCPConnection::setPeerIp;

private:
    std::string take(int opcode, zu_file* stream) {
        std::string out(1, static_cast<char>(opcode));
        unsigned n = stream->size() - stream->tell();
        if (log_->overread > 0) {
            std::string extra(size_t(log_->overread), '\0');
            stream->readAll(&extra[0], unsigned(extra.size()));  // raises when short
            return out + extra;
        }
        std::string body(n, '\0');
        if (n) stream->readAll(&body[0], n);
        return out + body;
    }

    Log* log_;
};

class RecordingDoor : public TCPDoor {
public:
    struct Log {
        int accepted = 0;  // connections built
        bool allow = true;
        bool deleted = false;
        std::vector<RecordingConnection::Log*> connections;  // in order
        std::vector<RecordingConnection*> built;
        // Every built connection logs into a fresh Log kept here.
        std::vector<std::unique_ptr<RecordingConnection::Log>> owned;
    };

    RecordingDoor(int port, Log* log) : TCPDoor(port), log_(log) {}
    ~RecordingDoor() override { log_->deleted = true; }

    bool acceptAllowed() override { return log_->allow; }
    Connection* newConnection(zu_socket* socket) override {
        ++log_->accepted;
        log_->owned.push_back(std::make_unique<RecordingConnection::Log>());
        log_->connections.push_back(log_->owned.back().get());
        auto* c = new RecordingConnection(socket, log_->owned.back().get());
        log_->built.push_back(c);
        return c;
    }

private:
    Log* log_;
};

// The dial clock of a test: answers the chosen milliseconds in order, then
// the last one for ever; counts its reads. Any thread.
class ScriptedClock : public TaskPacer {
public:
    explicit ScriptedClock(std::vector<int64_t> times) : times_(std::move(times)) {}
    zu_time now() override {
        size_t i = reads_.fetch_add(1);
        int64_t ms = times_.empty() ? 0 : times_[std::min(i, times_.size() - 1)];
        zu_time t;
        t.set_ms(ms);
        return t;
    }
    int reads() const { return reads_.load(); }

private:
    std::vector<int64_t> times_;
    std::atomic<size_t> reads_{0};
};

// Installs a dial clock for the life of the object.
class DialClockScope {
public:
    explicit DialClockScope(TaskPacer* clock) { TCPConnection::setConnectClock(clock); }
    ~DialClockScope() { TCPConnection::setConnectClock(nullptr); }
};

// A finalized frame of opcode and payload from the connection layer itself.
inline TCPPacket* framePacket(int opcode, const std::string& payload, uint8_t protocolByte = 0xE3) {
    auto* p = new TCPPacket(int(payload.size()) + 1, protocolByte, false);
    uint8_t op = static_cast<uint8_t>(opcode);
    p->payload().write(&op, 1);
    if (!payload.empty()) p->payload().write(payload.data(), unsigned(payload.size()));
    p->finalize();
    return p;
}

}  // namespace vxtest
