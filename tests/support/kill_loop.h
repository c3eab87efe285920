// The kill-at-any-moment test shared by every writer of state files: a
// child process saves in a loop, is killed with SIGKILL at a random moment,
// and a check looks at what it left; so for a number of rounds.
//
// The child announces each finished save with a line "<progress> <n>\n"
// (n = 1, 2, ...) on standard output, flushed at once. Each round waits
// (with a bound) for a randomly chosen n >= 2, measures the time between
// the announcements n - 1 and n (one save), waits a random part of that
// time, and kills: the kill falls anywhere within the following save.
// Nothing is asserted about time: the delay only picks the moment.
//
// With at_system_calls the kill falls at a step instead of after a delay:
// the loop traces the child (ptrace) and kills it as it enters a system
// call of save number kill_save, the r-th call in round r, so that the
// rounds together kill it between every two steps of that save, the narrow
// moments included (between two renames, say). The rounds run until a save
// is over before the round's call comes (every step was hit: covered), or
// to the bound. Where the system refuses the tracing, the timed kill is
// used instead and traced stays false.
//
// A child is usually the test binary itself, run again with a filter that
// selects a disabled test doing the saving (self_executable() and
// child_test_argv()).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace vxtest {

struct KillLoopOptions {
    std::vector<std::string> argv;  // the saving child
    ChildOptions child;             // its environment and folder
    int rounds = 20;
    std::string progress = "saved";
    int max_saves = 4;        // killed after 2..max_saves announced saves
    unsigned seed = 1;
    int timeout_ms = 60000;   // bound on each wait for the child
    bool at_system_calls = false;
    // With at_system_calls: the save that is killed. The child announces
    // save kill_save - 1 before it; 0 is the announcement of a child that
    // is ready, so that its first save can be the one killed.
    int kill_save = 2;
};

struct KillLoopResult {
    int rounds = 0;          // rounds run to the check
    std::string failure;     // empty when every round passed
    bool traced = false;     // the kills fell at system calls
    bool covered = false;    // traced, and a save was over before the round's call
};

// check(round) runs after each kill and answers "" or what is wrong. The
// loop stops at the first failure: a failed check, or a child that ended
// by itself or never announced its saves.
KillLoopResult kill_loop(const KillLoopOptions& options,
                         const std::function<std::string(int round)>& check);

// The running test binary.
std::string self_executable();
// The test binary run for one (usually disabled) test alone.
std::vector<std::string> child_test_argv(const std::string& test_name);

} // namespace vxtest
