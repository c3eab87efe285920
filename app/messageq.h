// The message queue: how work crosses into the task thread. Any thread posts
// a MessageQMessage, optionally delayed by some milliseconds; each pass of
// the task thread lowers every queued message's countdown by the elapsed
// time and runs at most one due message (the first due one in posting
// order), then deletes it. At shut-down drain() runs whatever is left.
//
// Threads: post() from any thread; doTask() on the task thread; drain() on
// the thread that stops the application, after the task thread has ended.
// The queue's own recursive mutex (the LLsafe's) is held while a message is
// appended or looked for, never while one runs, so a running message may
// post further messages. The queue owns the messages in it.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/taskthread.h"

class MessageQMessage {
public:
    MessageQMessage() = default;
    MessageQMessage(const MessageQMessage&) = delete;
    MessageQMessage& operator=(const MessageQMessage&) = delete;

    // Virtual operations in the system's order.
    virtual ~MessageQMessage();
    // Runs the message's work; the queue deletes it afterwards.
    virtual void execute() = 0;

    // Milliseconds until the message is due; 0 or below: due. Changed only
    // under the queue's lock once posted.
    int32_t countdown = 0;
};

class MessageQ : public TimeSliceTask {
public:
    MessageQ();
    MessageQ(const MessageQ&) = delete;
    MessageQ& operator=(const MessageQ&) = delete;

    // Lowers every countdown by elapsed_ms and runs the first due message
    // (taken out under the lock, run and deleted after it). Always 0: the
    // queue never asks for a quick next pass.
    int doTask(int elapsed_ms) override;
    // Deletes every message still queued without running it.
    ~MessageQ() override;

    // Takes ownership. A null message is ignored; a non-zero delay becomes
    // the countdown (0 leaves it as it is). Any thread.
    void post(MessageQMessage* message, int32_t delay_ms);
    // Runs and deletes every queued message in order, whatever its
    // countdown, also those posted meanwhile, until the queue is empty.
    void drain();
    // Messages waiting.
    int count() const;

private:
    LLsafe queue_;  // MessageQMessage*, posting order, owned
};
