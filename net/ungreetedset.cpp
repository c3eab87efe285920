#include "net/ungreetedset.h"

#include <algorithm>

#include "net/hvconnection.h"

UngreetedSet::~UngreetedSet() {
    for (Entry& e : entries_) e.connection->forgetUngreeted(this);
}

int64_t UngreetedSet::doorBound(int64_t maxCon) { return std::min(maxCon + 10, 2 * maxCon); }

bool UngreetedSet::admit(int members, int64_t bound) {
    if (bound <= 0) return false;
    // Greeted peers, doors and sockets count against the bound; connections
    // still waiting for their hello have the cap below instead.
    if (int64_t(members) - size() >= bound) return false;
    if (waiting_ >= bound && !evictOne()) return false;
    return true;
}

void UngreetedSet::add(HVConnection* connection, uint32_t ipv4) {
    if (!connection || index_.count(connection)) return;
    entries_.push_back(Entry{connection, ipv4, false});
    index_[connection] = std::prev(entries_.end());
    ++perAddress_[ipv4];
    ++waiting_;
    connection->joinUngreeted(this);
}

void UngreetedSet::remove(HVConnection* connection) {
    auto found = index_.find(connection);
    if (found == index_.end()) return;
    auto it = found->second;
    if (!it->evicted) {
        --waiting_;
        if (--perAddress_[it->ipv4] <= 0) perAddress_.erase(it->ipv4);
    }
    entries_.erase(it);
    index_.erase(found);
}

bool UngreetedSet::evictOne() {
    int most = 0;
    for (const auto& a : perAddress_) most = std::max(most, a.second);
    if (most == 0) return false;
    // In accept order, the first waiting connection of an address holding
    // the most: on a tie, the address whose oldest waits longest.
    for (Entry& e : entries_) {
        if (e.evicted || perAddress_[e.ipv4] != most) continue;
        e.evicted = true;
        --waiting_;
        if (--perAddress_[e.ipv4] <= 0) perAddress_.erase(e.ipv4);
        ++evictions_;
        e.connection->setClosing();
        return true;
    }
    return false;
}
