/*
 * Binds a socket's life to its connection and turns byte counts into rates. The socket joins the
 * pool's set in attach() and leaves it in detachAndDelete(), before the destructor deletes it.
 * ClockedConnection::clock() moves the running counts into samples and totals.
 */
#include "net/connection.h"

#include "net/socketpool.h"
#include "zumin/tcpip.h"

Connection::Connection() = default;

Connection::~Connection() {
    if (!socket_) return;
    socket_->cancel();
    delete socket_;
    socket_ = nullptr;
}

void Connection::clock(int) {}

bool Connection::attach(SocketPool* pool) {
    if (!socket_ || !pool || !attachable_) return false;
    socket_->add_to_set(pool->socketSet(), ZU_READABLE | ZU_WRITABLE | ZU_ERROR);
    attachable_ = false;
    pool_ = pool;
    return true;
}

void Connection::detachAndDelete() {
    // Only an attached socket is in a set.
    if (socket_ && pool_) socket_->remove_from_set(pool_->socketSet());
    // Comes last, since no member may be touched afterwards.
    delete this;
}

const char* Connection::describe(zu_str&) { return "???"; }

void ClockedConnection::clock(int elapsedMs) {
    sampleTime_ += elapsedMs;
    if (sampleTime_ <= kSampleMs) return;
    // Divided by the time really gathered: 3000 bytes in 1500 ms give 2.0.
    sendSamples_[sampleIndex_] = double(bytesSent_) / sampleTime_;
    receiveSamples_[sampleIndex_] = double(bytesReceived_) / sampleTime_;
    sampleIndex_ = (sampleIndex_ + 1) % kSamples;
    totalSent_ += bytesSent_;
    totalReceived_ += bytesReceived_;
    bytesSent_ = 0;
    bytesReceived_ = 0;
    sampleTime_ = 0;
    double sent = 0, received = 0;
    for (int i = 0; i < kSamples; ++i) {
        sent += sendSamples_[i];
        received += receiveSamples_[i];
    }
    // 0.125 is 1 / kSamples, so the two change together.
    sendRate_ = 0.125 * sent;
    receiveRate_ = 0.125 * received;
}
