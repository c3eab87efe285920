/*
 * Keeps a list of receivers with their intervals and, on each pass, adds the elapsed time to the
 * live entries and ticks those that are due. Receivers join and leave through their own
 * constructor and destructor. A removal made during a pass only clears the entry's receiver, and
 * the end of that pass frees the entry.
 */
#include "app/tickthread.h"

namespace {

// Built before main, as the application expects to find it.
const bool kTickServiceBuilt = (TickThread::instance(), true);

} // namespace

TickReceiver::TickReceiver(int seconds) { TickThread::instance().addReceiver(this, seconds); }

TickReceiver::~TickReceiver() { TickThread::instance().removeReceiver(this); }

TickThread::TickThread() = default;

TickThread::~TickThread() {
    zu_mutex_guard hold(mutex_);
    LLIterator it(&entries_);
    while (it.hasNext()) delete static_cast<Entry*>(it.next());
    entries_.clear();
}

TickThread& TickThread::instance() {
    static TickThread service;
    return service;
}

void TickThread::addReceiver(TickReceiver* receiver, int seconds) {
    if (!receiver) return;
    zu_mutex_guard hold(mutex_);
    entries_.append(new Entry{receiver, static_cast<int64_t>(seconds) * 1000, 0});
}

void TickThread::removeReceiver(TickReceiver* receiver) {
    if (!receiver) return;
    zu_mutex_guard hold(mutex_);
    LLIterator it(&entries_);
    while (it.hasNext()) {
        auto* e = static_cast<Entry*>(it.next());
        if (e->receiver != receiver) continue;
        // True here only inside an onTick() call on the walking thread, since other threads wait
        // for the mutex.
        if (walking_) {
            e->receiver = nullptr;  // the walk in progress stands on this list
        } else {
            it.removeCurrent();
            delete e;
        }
    }
}

void TickThread::dropRemovedLocked() {
    LLIterator it(&entries_);
    while (it.hasNext()) {
        auto* e = static_cast<Entry*>(it.next());
        if (e->receiver) continue;
        it.removeCurrent();
        delete e;
    }
}

int TickThread::doTask(int elapsed_ms) {
    zu_mutex_guard hold(mutex_);
    if (walking_) return 0;  // a receiver's onTick() drove a pass itself
    walking_ = true;
    LLIterator it(&entries_);
    while (it.hasNext()) {
        auto* e = static_cast<Entry*>(it.next());
        if (!e->receiver) continue;
        e->elapsed_ms += elapsed_ms;
        // The test is strict and any excess is dropped: with a 1 second interval and passes of 250
        // ms, 1000 does not tick yet, the fifth pass reaches 1250 and ticks, and counting restarts
        // from 0.
        if (e->elapsed_ms > e->interval_ms) {
            e->elapsed_ms = 0;
            e->receiver->onTick();
        }
    }
    walking_ = false;
    dropRemovedLocked();
    return 0;
}

int TickThread::count() const {
    zu_mutex_guard hold(mutex_);
    int n = 0;
    LLIterator it(const_cast<LL*>(&entries_));
    while (it.hasNext())
        if (static_cast<Entry*>(it.next())->receiver) ++n;
    return n;
}
