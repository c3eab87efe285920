// UngreetedSet: the accepted client-to-client connections whose hello has
// not completed yet, in accept order, with the address each came from. The
// door admits by it, so that peers that connect and never greet cannot
// fill the pool and shut every real peer out:
//   - the pool's members other than un-greeted connections must be below
//     the door's bound (min(maxCon + 10, 2 x maxCon));
//   - un-greeted connections have a cap of their own, of the same size; at
//     the cap the oldest un-greeted connection of the address that holds
//     the most of them is closed to make room for the new one.
// An evicted connection stays listed (and counted against the members)
// until the pool deletes it, but is never chosen twice or counted towards
// the cap.
//
// A connection joins when the door builds it and leaves when its hello is
// accepted or it is deleted, whichever comes first. The set does not own
// the connections; a set that goes first makes its members forget it.
//
// Threads: task thread only (the door, the connections' greeting and their
// deletion by the pool); the service's shutdown deletes the pool while the
// task thread no longer runs it.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

class HVConnection;

class UngreetedSet {
public:
    UngreetedSet() = default;
    UngreetedSet(const UngreetedSet&) = delete;
    UngreetedSet& operator=(const UngreetedSet&) = delete;
    ~UngreetedSet();

    // The door's bound for a maxCon: min(maxCon + 10, 2 x maxCon).
    static int64_t doorBound(int64_t maxCon);

    // Whether a new connection may be accepted with members in the pool and
    // bound from doorBound; at the cap it first evicts (see above). With a
    // bound of 0 or less nothing is admitted.
    bool admit(int members, int64_t bound);

    // The connection joins, seen from ipv4 (raw). Once only; null ignored.
    void add(HVConnection* connection, uint32_t ipv4);
    // The connection leaves (greeted or deleted); nothing when not listed.
    void remove(HVConnection* connection);

    // Listed connections, evicted ones included.
    int size() const { return static_cast<int>(index_.size()); }
    // Listed connections not evicted: what the cap counts.
    int waiting() const { return waiting_; }
    // How many connections were closed to make room.
    int evictions() const { return evictions_; }

private:
    struct Entry {
        HVConnection* connection;
        uint32_t ipv4;
        bool evicted;
    };
    // Closes the oldest waiting connection of the address that holds the
    // most waiting ones; false when none waits.
    bool evictOne();

    std::list<Entry> entries_;  // accept order
    std::unordered_map<HVConnection*, std::list<Entry>::iterator> index_;
    std::unordered_map<uint32_t, int> perAddress_;  // waiting ones only
    int waiting_ = 0;
    int evictions_ = 0;
};
