/*
 * Checks the order in which registered initialiser objects run, by having each one append a signed
 * letter to a shared string that the tests compare. Objects register by being constructed and
 * leave by being destroyed, so each test clears the string first and keeps its objects on the
 * stack.
 */
#include "zumin/init.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string trail;

class Recorder : public zu_init_class {
public:
    Recorder(const char* name, int level) : name_(name), level_(level) {}
    int priority() override { return level_; }
    void init() override { trail += std::string("+") + name_; }
    void uninit() override { trail += std::string("-") + name_; }

private:
    const char* name_;
    int level_;
};

class ThreadRecorder : public zu_thread_init_class {
public:
    void thread_init() override { trail += "+T"; }
    void thread_uninit() override { trail += "-T"; }
};

TEST(InitTest, LevelsInOrderAndTheLastMadeFirstWithinALevel) {
    trail.clear();
    // Level 12 lies outside the range 0 to 9, so X must appear in neither trail.
    Recorder a("A", 3), b("B", 3), zero("Z", 0), outside("X", 12);
    ThreadRecorder t;  // default priority 1
    EXPECT_FALSE(zu_is_initialised());
    zu_init_all();
    EXPECT_TRUE(zu_is_initialised());
    EXPECT_EQ("+Z+B+A+T", trail);
    trail.clear();
    zu_uninit_all();
    EXPECT_FALSE(zu_is_initialised());
    // Thread initialisers first, then levels 9 down to 0, list order kept.
    EXPECT_EQ("-T-B-A-Z", trail);
}

TEST(InitTest, DestroyedInitialisersLeaveTheLists) {
    trail.clear();
    {
        Recorder gone("G", 2);
        ThreadRecorder t;
    }
    Recorder kept("K", 2);
    zu_init_all();
    zu_uninit_all();
    EXPECT_EQ("+K-K", trail);
}

} // namespace
