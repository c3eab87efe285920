// A child process on a terminal the test makes (a pseudo-terminal): the
// test types into it and waits, with a bound, for texts on its screen, as a
// person at the console would. The child is a session leader with the
// terminal as its controlling terminal and its standard input, output and
// error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace vxtest {

class PtyChild {
public:
    // Starts argv (never through a shell) with the options' env and cwd
    // (their input is not used: type() feeds the terminal).
    explicit PtyChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~PtyChild();  // kills and reaps a child still running
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    void signal(int number);
    // Typed as they stand ("\r" is the Enter key on a terminal).
    void type(const std::string& keys);
    // True once text appears in the screen output after the point of the
    // last wait that succeeded; false when the output ends or the bound
    // passes first.
    bool wait_for(const std::string& text, int timeout_ms = 60000);
    // Everything the child wrote so far (the terminal turns "\n" into
    // "\r\n").
    const std::string& screen() const { return screen_; }
    // Waits for the exit and reads the rest of the output: the exit status,
    // 128 + signal, or -1 when the bound passes (the child is then killed).
    int finish(int timeout_ms = 60000);

private:
    // Reads what is there, waiting at most ms; false once the output ended.
    bool pump(int ms);

    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    std::string screen_;
    size_t seen_ = 0;  // where the next wait_for looks from
};

} // namespace vxtest
