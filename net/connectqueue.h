// The connect queue: outgoing TCP connections are dialled on connect
// threads of their own, so that a blocking connect never holds the task
// thread, and the queue bounds how many dial at once (option
// "maxConnecting"; 0 and anything above kMaxDials mean kMaxDials).
//
// A connection waits, in arrival order, until a dial is free, then runs on
// one ConnectThread. A dial to a peer IPv4 and port that is already waiting
// or running is refused and its object deleted; so is one that finds
// kMaxWaiting connections waiting.
//
// Ownership: the queue owns the waiting connections; a connect thread owns
// its connection until it hands it to the pool (success) or deletes it
// (failure). A connection leaves the queue (done) before the pool may see
// it, so every pointer the queue holds is alive; the duplicate check still
// compares only the addresses copied at enqueue and never reads a listed
// connection.
//
// Threads and locks: enqueue runs on the task thread, done on the connect
// threads; the queue's recursive mutex guards both lists and the limit.
// Connect threads are started under it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/thread.h"
#include "zumin/threads/linux/mutex.h"

class SocketPool;
class TCPConnection;

class ConnectQueue {
public:
    // The most connections that may wait; one more is refused.
    static constexpr int kMaxWaiting = 1000;
    // Above this many waiting, every further one prints a warning.
    static constexpr int kBigWaiting = 700;
    // The most connect threads that run at once whatever the limit says
    // (limit 0 included): a setting can only lower it. Each dial waits at
    // most 8 s, so 64 threads still try 8 peers a second.
    static constexpr uint32_t kMaxDials = 64;

    // pool: where connected connections go; not owned.
    explicit ConnectQueue(SocketPool* pool, uint32_t limit = 0);
    // Cancels the running dials, deletes the waiting connections and
    // returns once every connect thread has finished with the queue and the
    // pool (so the owner deletes the queue before the pool).
    virtual ~ConnectQueue();
    ConnectQueue(const ConnectQueue&) = delete;
    ConnectQueue& operator=(const ConnectQueue&) = delete;

    // False when refused: the same object already queued (kept), or another
    // one for the same IPv4 and port, or the waiting list full (deleted).
    // Null is ignored and gives true.
    bool enqueue(TCPConnection* connection);
    // The connection's dial is over: it leaves both lists, and a waiting
    // one starts while the limit allows. Compares pointers only.
    virtual void done(TCPConnection* connection);
    // Running dials are not affected; waiting ones start as running ones
    // finish.
    void setLimit(uint32_t limit);
    uint32_t limit() const;

    int waitingCount() const;
    int runningCount() const;
    zu_mutex& mutex() { return mutex_; }

private:
    friend class ConnectThread;

    struct Entry {
        TCPConnection* connection;
        uint32_t ipv4;  // copied at enqueue
        int32_t port;
    };

    // Under the mutex: the entry of the same peer, waiting or running.
    const Entry* findPeer(uint32_t ipv4, int32_t port) const;
    // Under the mutex: whether one more dial may start now (the limit, at
    // most kMaxDials).
    bool dialFree() const;
    // Under the mutex: the entry joins the running list and its thread
    // starts.
    void startDial(const Entry& entry);
    // A connect thread's last touch of the queue, once the connection is in
    // the pool or deleted.
    void dialEnded();

    mutable zu_mutex mutex_;
    std::deque<Entry> waiting_;  // arrival order
    std::vector<Entry> running_;
    SocketPool* pool_;
    uint32_t limit_;
    bool closing_ = false;
    int dials_ = 0;  // connect threads that have not ended
};

// Dials one connection once and ends; deletes itself when finished.
class ConnectThread : public Thread {
public:
    ConnectThread(TCPConnection* connection, ConnectQueue* queue, SocketPool* pool);

    void runOnce() override;
    void onFinished() override { delete this; }

private:
    TCPConnection* connection_;
    ConnectQueue* queue_;
    SocketPool* pool_;
};
