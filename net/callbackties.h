// CallbackTies: which incoming connection is a low-id peer calling this
// client back. A low id is no address anyone can be dialled or seen at, so
// a connection is taken for the holder of a low id only when this client
// asked a server to have that low id call back (the ask), and then an
// incoming connection named that low id in its identity change (the tie).
// What a peer merely states in its hello ties nothing.
//
// Bounds: at most kMaxAsks asks are kept (the oldest goes first), each for
// kAskMs; one ask ties one connection. A connection holds one tie at most
// and a low id is tied to one connection at most (the newest), so the
// ties never outnumber the live connections.
//
// Times are milliseconds of a steady clock; a test may script the clock.
// Threads: the task thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class ConnectionInterface;

class CallbackTies {
public:
    static constexpr int64_t kAskMs = 60000;
    static constexpr size_t kMaxAsks = 256;

    using Clock = int64_t (*)();

    // A call-back to lowId was asked for now (0 and real addresses: nothing).
    void asked(uint32_t lowId);
    // Whether an ask for lowId younger than kAskMs is held; when it is,
    // it is used up and the connection is tied to lowId.
    bool tie(ConnectionInterface* connection, uint32_t lowId);
    // The low id the connection is tied to, else 0.
    uint32_t tiedId(const ConnectionInterface* connection) const;
    // The connection tied to lowId, else null.
    ConnectionInterface* tiedTo(uint32_t lowId) const;
    // The connection has gone: its tie goes.
    void forget(const ConnectionInterface* connection);

    size_t askCount() const { return asks_.size(); }
    size_t tieCount() const { return ties_.size(); }
    // Null restores the steady clock.
    void setClock(Clock clock) { clock_ = clock; }

private:
    struct Ask {
        uint32_t lowId;
        int64_t at;  // ms
    };
    struct Tie {
        ConnectionInterface* connection;
        uint32_t lowId;
    };
    int64_t now() const;
    void dropExpired(int64_t now);

    std::deque<Ask> asks_;  // oldest first
    std::vector<Tie> ties_;
    Clock clock_ = nullptr;
};
