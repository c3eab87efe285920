/*
 * Runs each outgoing connect on a thread of its own and keeps the rest waiting until a place is
 * free. enqueue starts a dial, lists the connection as waiting or refuses it; done frees a place
 * and starts the next ones; dialEnded counts the thread out. An entry leaves running_ in done, but
 * its thread stays counted in dials_ until its last use of the queue, and the destructor waits for
 * that count. The lists and the count change only under mutex_.
 */
#include "net/connectqueue.h"

#include <algorithm>

#include "meta/report.h"
#include "net/tcpconnection.h"
#include "zumin/time.h"

namespace {

// How often the destructor looks whether the last dial has let go (ms).
constexpr int kDrainPollMs = 5;

}  // namespace

ConnectQueue::ConnectQueue(SocketPool* pool, uint32_t limit) : pool_(pool), limit_(limit) {}

ConnectQueue::~ConnectQueue() {
    std::deque<Entry> waiting;
    {
        zu_mutex_guard guard(mutex_);
        closing_ = true;
        waiting.swap(waiting_);
        // Under the mutex each listed connection is still alive: its thread has to pass done,
        // which needs this mutex, before it deletes the object or the pool gets it.
        for (const Entry& e : running_) e.connection->cancelConnect();
    }
    // No thread was started for these, so nobody else will delete them.
    for (const Entry& e : waiting) delete e.connection;
    for (;;) {
        {
            zu_mutex_guard guard(mutex_);
            if (dials_ == 0) return;
        }
        zu_sleep_ms(kDrainPollMs);
    }
}

const ConnectQueue::Entry* ConnectQueue::findPeer(uint32_t ipv4, int32_t port) const {
    for (const Entry& e : waiting_)
        if (e.ipv4 == ipv4 && e.port == port) return &e;
    for (const Entry& e : running_)
        if (e.ipv4 == ipv4 && e.port == port) return &e;
    return nullptr;
}

bool ConnectQueue::enqueue(TCPConnection* connection) {
    if (!connection) return true;
    bool refused = false;
    {
        zu_mutex_guard guard(mutex_);
        // The new object is the caller's until it is listed: reading it is safe.
        Entry entry{connection, connection->peerIp(), connection->peerPort()};
        if (const Entry* same = findPeer(entry.ipv4, entry.port)) {
            // The queue already owns this object, so it must not reach the delete below.
            if (same->connection == connection) return false;
            refused = true;
        } else if (closing_) {
            refused = true;
        } else if (dialFree()) {
            // Set before the thread starts, because connect() leaves the queue from that thread.
            connection->queue_ = this;
            startDial(entry);
        } else if (waiting_.size() >= size_t(kMaxWaiting)) {
            refused = true;
        } else {
            connection->queue_ = this;
            waiting_.push_back(entry);
            if (waiting_.size() > size_t(kBigWaiting))
                META_PRINT("Really big Connecting list: %d", int(waiting_.size()));
        }
    }
    if (refused) delete connection;
    return !refused;
}

bool ConnectQueue::dialFree() const {
    // Limits of 0 and 100 both give 64, a limit of 10 gives 10. If the limit drops to 10 while 20
    // dials run, nothing new starts until done has brought the list down to 9.
    const uint32_t bound = limit_ == 0 || limit_ > kMaxDials ? kMaxDials : limit_;
    return running_.size() < bound;
}

void ConnectQueue::startDial(const Entry& entry) {
    running_.push_back(entry);
    ++dials_;
    ConnectThread* thread = new ConnectThread(entry.connection, this, pool_);
    thread->start();
    // Every dial ends in done(), which waits for the mutex held here, so the
    // thread cannot have finished yet: Stopped means it never started.
    if (thread->state() != Thread::Stopped) return;
    delete thread;
    --dials_;
    // The mutex has been held since push_back, so the entry is still the last one.
    running_.pop_back();
    entry.connection->queue_ = nullptr;
    entry.connection->onConnectFailed();
    delete entry.connection;
}

void ConnectQueue::done(TCPConnection* connection) {
    zu_mutex_guard guard(mutex_);
    auto same = [connection](const Entry& e) { return e.connection == connection; };
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), same), waiting_.end());
    auto at = std::find_if(running_.begin(), running_.end(), same);
    if (at == running_.end()) return;
    running_.erase(at);
    // A loop, because a raised limit can have opened several places and a thread that fails to
    // start gives its place back.
    while (!closing_ && !waiting_.empty() && dialFree()) {
        Entry next = waiting_.front();
        waiting_.pop_front();
        startDial(next);
    }
}

void ConnectQueue::dialEnded() {
    zu_mutex_guard guard(mutex_);
    --dials_;
}

void ConnectQueue::setLimit(uint32_t limit) {
    zu_mutex_guard guard(mutex_);
    limit_ = limit;
}

uint32_t ConnectQueue::limit() const {
    zu_mutex_guard guard(mutex_);
    return limit_;
}

int ConnectQueue::waitingCount() const {
    zu_mutex_guard guard(mutex_);
    return static_cast<int>(waiting_.size());
}

int ConnectQueue::runningCount() const {
    zu_mutex_guard guard(mutex_);
    return static_cast<int>(running_.size());
}

// ---------------------------------------------------------------- ConnectThread

ConnectThread::ConnectThread(TCPConnection* connection, ConnectQueue* queue, SocketPool* pool)
    : connection_(connection), queue_(queue), pool_(pool) {}

void ConnectThread::runOnce() {
    // On success connect() has already left the queue and handed the
    // connection to the pool, which may have deleted it since.
    bool ok = connection_->connect(pool_);
    requestStop();
    if (!ok) {
        // The queue must drop the pointer before the object is deleted.
        queue_->done(connection_);
        delete connection_;
    }
    // The last use of queue_: once the count is down, the queue's destructor may return.
    queue_->dialEnded();
}
