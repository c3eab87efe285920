// The socket pool: every connection of the process, driven from one task of
// the task thread. Each round it waits up to 100 ms on one socket set for
// all members, refills the two byte budgets from this client's limits, and
// lets every member clock its traffic and do its work.
//
// BUDGETS: a limit is in bytes per millisecond; 0 is no limit. An active
// round (one in which some socket was ready) gets trunc(limit) x the
// milliseconds since the previous active round, at most 2,147,483,647; a
// limit of 5.9 gives what 5 gives. A limit above 0 and below 1 carries the
// fraction of its product to the next active round, so a slow limit moves
// traffic slowly instead of stopping it. Members are served in order, the
// first taking the budget first; the order rotates by one every active
// round.
//
// WORK: the round reports work when a member's doTask did, except a member
// whose read was throttled by a spent receive budget and that moved no
// byte: it could not move anything, and the task thread must not spin at
// 1 ms passes for it.
//
// MEMBERS: any thread hands a connection over with add and ends one with
// remove; both only queue it. At the end of every round the additions are
// attached, then the removals are detached and deleted, so a removed member
// stays valid until then. A member that raises zu_err is removed; the round
// goes on for the others and the pending lists are still processed.
//
// Threads and locks: add and remove take the add mutex and the remove mutex
// (each guards its pending list only, held just to queue or to take the
// list); the member count is atomic, as both threads change it. Everything
// else (members, set, budgets, rates) is the task thread's.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/list.h"
#include "base/taskthread.h"
#include "zumin/threads/linux/mutex.h"

class Connection;
class zu_socket_set;

class SocketPool : public TimeSliceTask {
public:
    // How long a round waits for socket events (ms).
    static constexpr int kWaitMs = 100;

    // Raises zu_err "SocketPool :prot null" without a TCP/IP protocol
    // object, whose socket set it uses.
    SocketPool();
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // Virtual operations in the system's order.
    // Waits; when something is ready, unlimited budgets and every member
    // clocked and run in order; then processPending.
    int doTask(int elapsedMs) override;
    // Attaches the pending additions, then detaches and deletes the pending
    // removals (additions first: added and removed in one round is attached
    // and deleted).
    virtual void processPending();
    // processPending, then every member is detached and deleted.
    ~SocketPool() override;

    // Any thread; null ignored. Queued once however often it is called.
    void add(Connection* connection);
    void remove(Connection* connection);

    // Members plus pending additions that are not members yet.
    int memberCount() const { return memberCount_.load(); }
    // Prints "(%d) %s" for each member in order, numbered from 1, with its
    // description.
    void listMembers();

    zu_socket_set* socketSet() { return socketSet_; }

protected:
    // clock and, with run, doTask of one member; a zu_err removes the
    // member. Answers whether the member did work (see WORK above).
    bool serve(Connection* member, int elapsedMs, bool run);
    // clock of every member, as in a round where nothing was ready.
    void clockAll(int elapsedMs);

    LL pendingRemovals_;    // under removeMutex_
    LL pendingAdditions_;   // under addMutex_
    zu_mutex addMutex_;
    zu_mutex removeMutex_;
    LL members_;            // in serving order; task thread
    zu_socket_set* socketSet_ = nullptr;  // owned
    std::atomic<int32_t> memberCount_{0};
};

// The pool the client uses: budgets from this client's limits, rotation,
// total rates and the peak rate estimates.
class STSocketPool : public SocketPool {
public:
    static constexpr int kPeakRing = 8;
    // The peak estimates are updated once more active time than this (ms)
    // has gathered.
    static constexpr int kPeakMs = 4000;

    STSocketPool();

    int doTask(int elapsedMs) override;
    // Virtual operation after those of SocketPool: clock and run every member,
    // sum their rates, rotate the order by one. True when one did work.
    virtual bool runMembers(int elapsedMs);

    // The budget of one direction for an active round of activeMs; carry
    // holds the fraction a limit below 1 leaves for the next round.
    static int32_t budgetFor(double limit, int32_t activeMs, double& carry);

    // Sums of the members' rates after the last active round (bytes per ms).
    double totalSendRate() const { return totalSendRate_; }
    double totalReceiveRate() const { return totalReceiveRate_; }

protected:
    // The peak estimates of both directions from the current rates.
    void updatePeakRates();

    int32_t activeTime_ = 0;  // ms since the last active round
    int32_t peakTimer_ = 0;   // ms of active time since the last peak update
    double upSamples_[kPeakRing];
    int32_t upIndex_ = 0;
    double downSamples_[kPeakRing];
    int32_t downIndex_ = 0;
    double totalSendRate_ = 0;
    double totalReceiveRate_ = 0;
    double receiveCarry_ = 0;  // bytes below 1 left by a limit below 1
    double sendCarry_ = 0;
};
