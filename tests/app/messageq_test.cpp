// The message queue driven by hand: posting with and without delays, the
// one-message-per-pass rule, the drain and the deletion of what is left.
#include "app/messageq.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// What happened to the messages, in order: "run A", "del A".
using Log = std::vector<std::string>;

class Recorded : public MessageQMessage {
public:
    Recorded(Log* log, std::string name, MessageQ* queue = nullptr, std::string follow = "")
        : log_(log), name_(std::move(name)), queue_(queue), follow_(std::move(follow)) {}
    ~Recorded() override { log_->push_back("del " + name_); }
    void execute() override {
        log_->push_back("run " + name_);
        // A message may post another one while it runs.
        if (queue_) queue_->post(new Recorded(log_, follow_), 0);
    }

private:
    Log* log_;
    std::string name_;
    MessageQ* queue_;
    std::string follow_;
};

// The names run by one pass (each run is followed by its deletion).
std::string runsOf(const Log& log, size_t from) {
    std::string out;
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].rfind("run ", 0) == 0) out += log[i].substr(4);
    return out;
}

struct Step {
    char kind;          // 'p': post name with delay; 'c': post name that posts follow; 't': pass
    const char* name;   // for 'p' and 'c'; for 't' the names expected to run
    int value;          // delay for posts, elapsed for a pass
};

struct Case {
    const char* label;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"no delay runs in the next pass", {{'p', "A", 0}, {'t', "A", 0}, {'t', "", 50}}},
    {"two run in consecutive passes, in posting order",
     {{'p', "A", 0}, {'p', "B", 0}, {'t', "A", 50}, {'t', "B", 50}, {'t', "", 50}}},
    {"a delay of 5000 ms is due once the elapsed values reach 5000",
     {{'p', "A", 5000}, {'t', "", 2000}, {'t', "", 2999}, {'t', "A", 1}}},
    {"due earlier but posted later runs after the earlier posted",
     {{'p', "A", 100}, {'p', "B", 10}, {'t', "A", 100}, {'t', "B", 0}}},
    {"a flood is worked off one message a pass",
     {{'p', "A", 0}, {'p', "B", 0}, {'p', "C", 0}, {'t', "A", 1000}, {'t', "B", 0}, {'t', "C", 0},
      {'t', "", 1000}}},
    {"a message posted while running runs in a later pass",
     {{'c', "A", 0}, {'t', "A", 0}, {'t', "X", 0}, {'t', "", 0}}},
    {"a message not yet due stays", {{'p', "A", 10}, {'t', "", 9}, {'t', "A", 1}}},
    {"a negative delay is due at once", {{'p', "A", -5}, {'t', "A", 0}}},
    {"huge elapsed times neither wrap nor lose a waiting message",
     {{'p', "A", INT32_MAX}, {'p', "B", 0}, {'p', "C", 0}, {'t', "A", INT32_MAX},
      {'t', "B", INT32_MAX}, {'t', "C", INT32_MAX}}},
};

TEST(MessageQ, PassesRunOneDueMessageInPostingOrder) {
    for (const Case& c : kCases) {
        Log log;
        {
            MessageQ queue;
            int pass = 0;
            for (const Step& s : c.steps) {
                if (s.kind == 'p') {
                    queue.post(new Recorded(&log, s.name), s.value);
                } else if (s.kind == 'c') {
                    queue.post(new Recorded(&log, s.name, &queue, "X"), s.value);
                } else {
                    size_t before = log.size();
                    EXPECT_EQ(0, queue.doTask(s.value)) << c.label;
                    EXPECT_EQ(s.name, runsOf(log, before)) << c.label << ", pass " << pass;
                    // Each message run in the pass was deleted right after.
                    for (size_t i = before; i < log.size(); i += 2) {
                        ASSERT_LT(i + 1, log.size()) << c.label;
                        EXPECT_EQ("del " + log[i].substr(4), log[i + 1]) << c.label;
                    }
                    ++pass;
                }
            }
        }
    }
}

TEST(MessageQ, DrainRunsEverythingInOrderAlsoWhatIsPostedMeanwhile) {
    Log log;
    MessageQ queue;
    queue.post(new Recorded(&log, "A"), 1000000);
    queue.post(new Recorded(&log, "B", &queue, "C"), 0);
    queue.post(new Recorded(&log, "D"), 5);
    queue.drain();
    EXPECT_EQ((Log{"run A", "del A", "run B", "del B", "run D", "del D", "run C", "del C"}), log);
    EXPECT_EQ(0, queue.count());
}

TEST(MessageQ, WhatIsLeftIsDeletedUnrunAndNullIsIgnored) {
    Log log;
    {
        MessageQ queue;
        queue.post(nullptr, 0);
        queue.post(nullptr, 10);
        EXPECT_EQ(0, queue.count());
        queue.post(new Recorded(&log, "A"), 100);
        queue.post(new Recorded(&log, "B"), 0);
        EXPECT_EQ(2, queue.count());
        EXPECT_EQ(0, queue.doTask(0));  // B runs
    }
    EXPECT_EQ((Log{"run B", "del B", "del A"}), log);
}

} // namespace
