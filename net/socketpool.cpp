/*
 * Waits on a socket set and gives each member connection its turn. add and remove only queue a
 * connection under a mutex; processPending applies both queues at the end of a round, so that
 * members_ does not change while it is being walked. doTask polls, fills the shared ByteBudgets
 * when a socket is ready and runs the members through serve, which keeps one connection's
 * exception from ending the round. STSocketPool computes the budgets from the limits in
 * OwnIdentity and adds rate totals, peak estimates and a rotating order.
 */
#include "net/socketpool.h"

#include <algorithm>
#include <cmath>

#include "app/stringtable.h"
#include "meta/report.h"
#include "net/connection.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

constexpr int kIgnoredWaitError = 10022;

// Takes every item of list into out, under the list's mutex.
void takeAll(LL& list, zu_mutex& mutex, LL& out) {
    zu_mutex_guard guard(mutex);
    out.appendAll(&list);
    list.clear();
}

double singlePrecision(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

// ---------------------------------------------------------------- SocketPool

SocketPool::SocketPool() {
    zu_tcpip_protocol* protocol = tcpipProtocol();
    if (!protocol) zu_error_at("net/socketpool", 60)("SocketPool :prot null");
    socketSet_ = protocol->new_socket_set();
}

SocketPool::~SocketPool() {
    // Queued connections become members first, so they are detached with the rest. An exception
    // from one does not stop the loop.
    processPending();
    LLIterator it(&members_);
    while (Connection* c = static_cast<Connection*>(it.next())) {
        try {
            c->detachAndDelete();
        } catch (zu_err&) {
        }
    }
    members_.clear();
    memberCount_.store(0);
    delete socketSet_;
}

void SocketPool::add(Connection* connection) {
    if (!connection) return;
    zu_mutex_guard guard(addMutex_);
    // memberCount_ includes connections still waiting: 3 members and 1 queued give 4. A duplicate
    // in the queue is not counted twice.
    if (pendingAdditions_.addUnique(connection)) memberCount_.fetch_add(1);
}

void SocketPool::remove(Connection* connection) {
    if (!connection) return;
    zu_mutex_guard guard(removeMutex_);
    pendingRemovals_.addUnique(connection);
}

void SocketPool::processPending() {
    // The lists are taken under their mutexes and worked through without
    // them, so that attach and the destructors may add and remove freely.
    LL additions;
    takeAll(pendingAdditions_, addMutex_, additions);
    LLIterator a(&additions);
    while (Connection* c = static_cast<Connection*>(a.next())) {
        // add counted this connection a second time because it looks only at its own queue; that
        // count is taken back here.
        if (members_.contains(c)) {
            memberCount_.fetch_sub(1);
            continue;
        }
        members_.append(c);
        try {
            c->attach(this);
        } catch (zu_err&) {
            // Removals are taken after this loop, so a connection whose attach failed is gone by
            // the end of the same call.
            remove(c);
        }
    }
    // Additions come first: a connection both added and removed since the last round is attached
    // and then deleted, not left behind as a member.
    LL removals;
    takeAll(pendingRemovals_, removeMutex_, removals);
    LLIterator r(&removals);
    while (Connection* c = static_cast<Connection*>(r.next())) {
        if (members_.remove(c)) memberCount_.fetch_sub(1);
        {
            // Added again since the additions were taken: it must not be
            // attached after it is gone.
            zu_mutex_guard guard(addMutex_);
            if (pendingAdditions_.remove(c)) memberCount_.fetch_sub(1);
        }
        try {
            c->detachAndDelete();
        } catch (zu_err&) {
        }
    }
}

// The clock advances even when run is false. An exception only queues the removal, because the
// caller is still walking members_.
bool SocketPool::serve(Connection* member, int elapsedMs, bool run) {
    try {
        member->clock(elapsedMs);
        if (!run) return false;
        int32_t before = member->bytesSent() + member->bytesReceived();
        ByteBudgets::receiveStarved = false;
        bool work = member->doTask();
        // Work claimed by a member that found the receive budget empty and whose byte total did
        // not change is not counted, so the pool does not report a busy round for it.
        if (work && ByteBudgets::receiveStarved &&
            member->bytesSent() + member->bytesReceived() == before)
            work = false;
        ByteBudgets::receiveStarved = false;
        return work;
    } catch (zu_err&) {
        META_PRINT_VERBOSE("*** Exception in stsocketpool::run()\n");
        remove(member);
        return false;
    }
}

void SocketPool::clockAll(int elapsedMs) {
    LLIterator it(&members_);
    while (Connection* c = static_cast<Connection*>(it.next())) serve(c, elapsedMs, false);
}

int SocketPool::doTask(int elapsedMs) {
    bool work = false;
    try {
        if (socketSet_->poll(kWaitMs) <= 0) {
            clockAll(elapsedMs);
        } else {
            ByteBudgets::receive = ByteBudgets::kUnlimited;
            ByteBudgets::send = ByteBudgets::kUnlimited;
            LLIterator it(&members_);
            // serve stands left of the ||, so it is called for each member even after work is
            // true.
            while (Connection* c = static_cast<Connection*>(it.next()))
                work = serve(c, elapsedMs, true) || work;
        }
    } catch (zu_err&) {
    }
    processPending();
    return work ? 1 : 0;
}

// Numbers follow the current order of members_, which STSocketPool rotates, so a connection's
// number can change between listings.
void SocketPool::listMembers() {
    int n = 0;
    LLIterator it(&members_);
    while (Connection* c = static_cast<Connection*>(it.next())) {
        zu_str text;
        const char* line = c->describe(text);
        META_PRINT("(%d) %s", ++n, line ? line : "");
    }
}

// ---------------------------------------------------------------- STSocketPool

STSocketPool::STSocketPool() {
    // Filling the rings with the stored peaks lets the first averages start from them and not from
    // 0.
    const OwnIdentity& me = OwnIdentity::instance();
    for (int i = 0; i < kPeakRing; ++i) {
        upSamples_[i] = me.peakUpRate;
        downSamples_[i] = me.peakDownRate;
    }
}

// The limit is in bytes per millisecond, and 0 means no limit. Below 1 the fraction is carried
// over: 0.5 for 25 ms gives 12 and carries 0.5, and the next 25 ms give 13.
int32_t STSocketPool::budgetFor(double limit, int32_t activeMs, double& carry) {
    if (limit == 0) {
        carry = 0;
        return ByteBudgets::kUnlimited;
    }
    const double active = std::max(0, activeMs);
    double bytes;
    if (limit > 0 && limit < 1) {
        bytes = limit * active + carry;
        double whole = std::floor(bytes);
        carry = bytes - whole;
        bytes = whole;
    } else {
        // From 1 upwards the fraction of the limit is dropped: 2.7 for 100 ms gives 200 bytes.
        carry = 0;
        bytes = std::trunc(limit) * active;
    }
    if (bytes <= 0) return 0;  // a negative limit moves nothing
    // Checked before the cast, since converting a double outside the int32_t range is undefined.
    if (bytes >= double(ByteBudgets::kUnlimited)) return ByteBudgets::kUnlimited;
    return static_cast<int32_t>(bytes);
}

int STSocketPool::doTask(int elapsedMs) {
    bool work = false;
    // Time builds up over rounds with nothing ready, so the next active round gets the budget for
    // all of it: 150 ms idle plus 50 ms at limit 10 gives 2000 bytes.
    activeTime_ = static_cast<int32_t>(
        std::min<int64_t>(int64_t(activeTime_) + std::max(0, elapsedMs), 0x7FFFFFFF));
    try {
        int ready = socketSet_->poll(kWaitMs);
        if (ready < 0) {
            // Read at once, before another socket call can replace it.
            int code = zu_socket_last_error();
            if (code != kIgnoredWaitError) {
                zu_str text = uiText("socketSetProb");
                if (text.length() == 0)
                    META_PRINT("ERROR(%d) problem with socket set. Try reducing max connections", code);
                else
                    META_PRINT("ERROR(%d) %s", code, text.c_str());
            }
        } else if (ready == 0) {
            clockAll(elapsedMs);
        } else {
            const OwnIdentity& me = OwnIdentity::instance();
            ByteBudgets::receive = budgetFor(me.maxDown(), activeTime_, receiveCarry_);
            ByteBudgets::send = budgetFor(me.maxUp(), activeTime_, sendCarry_);
            peakTimer_ = static_cast<int32_t>(
                std::min<int64_t>(int64_t(peakTimer_) + activeTime_, 0x7FFFFFFF));
            if (peakTimer_ > kPeakMs) {
                updatePeakRates();
                peakTimer_ = 0;
            }
            work = runMembers(elapsedMs);
            // Cleared only after the members ran; the budgets and peakTimer_ above have already
            // used it.
            activeTime_ = 0;
        }
    } catch (zu_err&) {
        META_PRINT_VERBOSE("*** Exception in stsocketpool::run()\n");
    }
    processPending();
    return work ? 1 : 0;
}

bool STSocketPool::runMembers(int elapsedMs) {
    bool work = false;
    LLIterator it(&members_);
    while (Connection* c = static_cast<Connection*>(it.next()))
        work = serve(c, elapsedMs, true) || work;
    // Summed in a second walk, after each member has had its turn. Members that are not a
    // ClockedConnection have no rates to add.
    double sent = 0, received = 0;
    LLIterator rates(&members_);
    while (Connection* c = static_cast<Connection*>(rates.next())) {
        if (ClockedConnection* clocked = dynamic_cast<ClockedConnection*>(c)) {
            sent += clocked->sendRate();
            received += clocked->receiveRate();
        }
    }
    totalSendRate_ = sent;
    totalReceiveRate_ = received;
    // The budgets are shared and spent in list order, so the first member moves to the back and
    // another goes first next time: A B C becomes B C A.
    if (members_.count() > 1) members_.append(members_.removeAt(0));
    return work;
}

namespace {

// One direction's peak estimate from its current rate r and its ring.
void updatePeak(double r, double& peak, double* ring, int32_t& index) {
    // Idle samples are skipped, so a quiet spell does not pull the peak down.
    if (r == 0) return;
    double p = peak;
    // A lower rate enters softened: peak 100 and r = 60 store (300 + 60) / 4 = 90.
    ring[index] = r >= p ? r : singlePrecision((3 * p + r) / 4);
    index = (index + 1) % STSocketPool::kPeakRing;
    double sum = 0;
    for (int i = 0; i < STSocketPool::kPeakRing; ++i) sum += ring[i];
    // A mean only while kPeakRing is 8, so the factor and the ring size must change together.
    // Seven entries of 100 and one of 90 give 98.75.
    p = singlePrecision(0.125 * sum);
    // The peak does not end below the current rate: a jump from 100 to 200 averages 112.5 but sets
    // 200.
    if (r > p) p = r;
    peak = p;
}

}  // namespace

void STSocketPool::updatePeakRates() {
    OwnIdentity& me = OwnIdentity::instance();
    updatePeak(me.currentDownRate, me.peakDownRate, downSamples_, downIndex_);
    updatePeak(me.currentUpRate, me.peakUpRate, upSamples_, upIndex_);
}
