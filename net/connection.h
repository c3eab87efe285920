// Connection: every open socket of the process belongs to one, and the
// socket pool drives them all on the task thread. ClockedConnection adds
// the traffic clock: bytes per one-second sample, the mean of the last 8
// samples as the send and receive rates (bytes per millisecond), and 64-bit
// byte totals.
//
// Ownership: a connection owns its socket (cancelled and deleted with it);
// the pool owns its members and deletes them through detachAndDelete at the
// end of the round in which they were removed. Everything here runs on the
// task thread, so nothing is locked.
#pragma once

#include <cstdint>

#include "zumin/string/zustring.h"

class SocketPool;
class zu_socket;

class Connection {
public:
    Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Virtual operations in the system's order.
    // Cancels the socket (a thread blocked in it returns), then deletes it.
    virtual ~Connection();
    virtual void clock(int elapsedMs);
    // True when the connection did work in this round (read, wrote or
    // accepted something).
    virtual bool doTask() = 0;
    // Once only, with a socket and a pool: the socket joins the pool's set
    // for read, write and error readiness.
    virtual bool attach(SocketPool* pool);
    // Takes the socket out of the pool's set, then deletes this.
    virtual void detachAndDelete();
    // One line for the member listing; text may hold it.
    virtual const char* describe(zu_str& text);

    zu_socket* socket() const { return socket_; }
    SocketPool* pool() const { return pool_; }
    // Bytes of the current sample.
    int32_t bytesSent() const { return bytesSent_; }
    int32_t bytesReceived() const { return bytesReceived_; }
    void countSent(int bytes) { bytesSent_ += bytes; }
    void countReceived(int bytes) { bytesReceived_ += bytes; }

protected:
    bool attachable_ = true;
    SocketPool* pool_ = nullptr;
    zu_socket* socket_ = nullptr;  // owned
    int32_t bytesSent_ = 0;
    int32_t bytesReceived_ = 0;
};

class ClockedConnection : public Connection {
public:
    static constexpr int kSamples = 8;
    // A sample is taken once more than this many milliseconds gathered.
    static constexpr int kSampleMs = 1000;

    void clock(int elapsedMs) override;

    // Bytes per millisecond; every sample counts the same, missing ones as 0.
    double sendRate() const { return sendRate_; }
    double receiveRate() const { return receiveRate_; }
    // Bytes of completed samples.
    int64_t totalSent() const { return totalSent_; }
    int64_t totalReceived() const { return totalReceived_; }

protected:
    int32_t sampleTime_ = 0;  // ms since the last sample
    double sendSamples_[kSamples] = {};
    double receiveSamples_[kSamples] = {};
    int32_t sampleIndex_ = 0;  // shared by both rings
    double sendRate_ = 0;
    double receiveRate_ = 0;
    int64_t totalSent_ = 0;
    int64_t totalReceived_ = 0;
};
