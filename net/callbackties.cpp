/*
 * Turns asks into ties: asked() queues a low id with its time, tie() uses up that entry and
 * records the pair, and the lookups read the pairs alone. Expiry is lazy, run only by asked() and
 * tie(), so askCount() may still include expired asks. Ties have no age and last until replaced or
 * forgotten.
 */
#include "net/callbackties.h"

#include <algorithm>
#include <chrono>

#include "net/ipaddress.h"

namespace {

int64_t steadyMs() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int64_t CallbackTies::now() const { return clock_ ? clock_() : steadyMs(); }

// Stops at the first young ask, which relies on the queue being in time order. An ask made at 1000
// is held at 60999 and gone at 61000.
void CallbackTies::dropExpired(int64_t at) {
    while (!asks_.empty() && at - asks_.front().at >= kAskMs) asks_.pop_front();
}

void CallbackTies::asked(uint32_t lowId) {
    if (lowId == 0 || !isLowId(lowId)) return;
    const int64_t at = now();
    dropExpired(at);
    // A repeated ask renews the one kept.
    asks_.erase(std::remove_if(asks_.begin(), asks_.end(), [lowId](const Ask& a) { return a.lowId == lowId; }),
                asks_.end());
    // Checked after the removal above, so renewing an id in a full queue pushes out no other ask.
    if (asks_.size() >= kMaxAsks) asks_.pop_front();
    asks_.push_back({lowId, at});
}

bool CallbackTies::tie(ConnectionInterface* connection, uint32_t lowId) {
    if (!connection || lowId == 0 || !isLowId(lowId)) return false;
    dropExpired(now());
    auto ask = std::find_if(asks_.begin(), asks_.end(), [lowId](const Ask& a) { return a.lowId == lowId; });
    if (ask == asks_.end()) return false;
    asks_.erase(ask);
    // Clears both sides: with A tied to 5 and B to 7, tying A to 7 leaves one tie.
    ties_.erase(std::remove_if(ties_.begin(), ties_.end(),
                               [&](const Tie& t) { return t.connection == connection || t.lowId == lowId; }),
                ties_.end());
    ties_.push_back({connection, lowId});
    return true;
}

uint32_t CallbackTies::tiedId(const ConnectionInterface* connection) const {
    for (const Tie& t : ties_)
        if (t.connection == connection) return t.lowId;
    return 0;
}

ConnectionInterface* CallbackTies::tiedTo(uint32_t lowId) const {
    for (const Tie& t : ties_)
        if (t.lowId == lowId) return t.connection;
    return nullptr;
}

void CallbackTies::forget(const ConnectionInterface* connection) {
    ties_.erase(std::remove_if(ties_.begin(), ties_.end(),
                               [connection](const Tie& t) { return t.connection == connection; }),
                ties_.end());
}
