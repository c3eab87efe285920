/*
 * Runs posted work one message per pass. A pass does its counting and picking under the queue's
 * mutex, takes the chosen message out and only then executes it, so the queue no longer refers to
 * it and the pass alone deletes it.
 */
#include "app/messageq.h"

#include <climits>

MessageQMessage::~MessageQMessage() = default;

MessageQ::MessageQ() = default;

MessageQ::~MessageQ() {
    zu_mutex_guard hold(queue_.mutex);
    LLIterator it(&queue_);
    while (it.hasNext()) delete static_cast<MessageQMessage*>(it.next());
    queue_.clear();
}

void MessageQ::post(MessageQMessage* message, int32_t delay_ms) {
    if (!message) return;
    zu_mutex_guard hold(queue_.mutex);
    if (delay_ms != 0) message->countdown = delay_ms;
    queue_.append(message);
}

int MessageQ::doTask(int elapsed_ms) {
    MessageQMessage* due = nullptr;
    {
        zu_mutex_guard hold(queue_.mutex);
        LLIterator it(&queue_);
        while (it.hasNext()) {
            auto* m = static_cast<MessageQMessage*>(it.next());
            // A message waiting behind earlier due ones keeps counting down;
            // it stops at the bottom of the range rather than wrapping.
            int64_t left = static_cast<int64_t>(m->countdown) - elapsed_ms;
            m->countdown = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
            // Once one is chosen the loop goes on, so the rest still age: countdowns 50, 10, 30
            // after 30 ms become 20, -20, 0; the second runs now, the third waits for a later
            // pass.
            if (!due && m->countdown <= 0) {
                due = m;
                it.removeCurrent();
            }
        }
    }
    if (due) {
        due->execute();
        delete due;
    }
    return 0;
}

void MessageQ::drain() {
    for (;;) {
        MessageQMessage* m;
        {
            zu_mutex_guard hold(queue_.mutex);
            m = static_cast<MessageQMessage*>(queue_.removeAt(0));
        }
        if (!m) return;
        m->execute();
        delete m;
    }
}

int MessageQ::count() const { return queue_.count(); }
