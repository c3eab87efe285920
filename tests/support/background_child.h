// A child process that runs while the test goes on: the test waits (with a
// bound) for a text in its output, for it to block in a timed wait, signals
// it and collects its exit status. Beside it: waiting for a file to be
// written, waiting for any child (adopted daemons too) to exit, and
// adopting the daemons that the test's children leave behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace vxtest {

class BackgroundChild {
public:
    // Starts argv (never through a shell) with the options' input, env and
    // cwd; a uid of 0 or more runs it as that user and group, with no
    // supplementary groups. A held child waits just before its exec until
    // release(), so that a tracer can attach before the program's first
    // step, however late the test gets the processor back after the fork.
    BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options = {},
                    int uid = -1, int gid = -1, bool held = false);
    ~BackgroundChild();  // kills and reaps a child still running
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const { return pid_; }
    // Lets a held child go on to its exec; nothing for one that is not held.
    void release();
    // True once text has appeared in standard output; false when the output
    // ends or the bound passes first.
    bool wait_for_output(const std::string& text, int timeout_ms = 60000);
    void signal(int number);
    // Reads the rest of the output and waits for the exit; the child is
    // killed when the bound passes (timed_out set).
    ChildResult finish(int timeout_ms = 60000);
    const std::string& out() const { return result_.out; }

private:
    // Reads what is there, waiting at most ms; false when both streams ended.
    bool pump(int ms);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int hold_ = -1;  // write end of the pipe a held child waits on
    bool done_ = false;
    ChildResult result_;
};

// The test process adopts orphaned descendants (a daemon whose parent has
// exited), so that wait_for_exit can reap them.
bool become_subreaper();

// Waits for the child (or adopted process) to exit and reaps it: its exit
// status, 128 + signal, or -1 when the bound passes first.
int wait_for_exit(pid_t pid, int timeout_ms = 60000);

// Waits until the file at path exists and a writer has closed it (or it was
// complete before the call); false when the bound passes first.
bool wait_for_file(const std::string& path, int timeout_ms = 60000);

// Waits until the process is blocked in poll with a timeout above 0 (asleep
// in a timed wait rather than busy); false when the bound passes first.
bool wait_until_polling(pid_t pid, int timeout_ms = 60000);

} // namespace vxtest
