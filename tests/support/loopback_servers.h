// Helper servers on loopback for the network tests: a Python program of
// tests/support (or another program) started in the background, whose
// "PORT <n>" line gives the port it listens on, stopped with SIGTERM and
// expected to exit with status 0. Beside it: the count of this process's
// open descriptors, for leak checks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_child.h"

namespace vxtest {

class LoopbackServer {
public:
    // Runs python3 with the script of tests/support and its arguments.
    static std::unique_ptr<LoopbackServer> python(const std::string& script,
                                                  const std::vector<std::string>& args = {});
    explicit LoopbackServer(const std::vector<std::string>& argv);
    // Stops the server (if still running) and expects exit status 0.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The port from its "PORT <n>" line; 0 when none came within the bound.
    int port();
    // True once text appears in its standard output (within the bound).
    bool wait_for(const std::string& text, int timeout_ms = 30000);
    const std::string& out() const { return child_.out(); }
    // SIGTERM, then the exit status.
    int stop();

private:
    BackgroundChild child_;
    int port_ = -1;
    bool stopped_ = false;
};

// A loopback listener whose backlog is full (one connection queued, never
// accepted): a further connect to port stays unanswered until cancelled.
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    int port = 0;

private:
    int listener_ = -1;
    int filler_ = -1;
};

// Open descriptors of this process (entries of /proc/self/fd).
int open_descriptor_count();

// "http://127.0.0.1:<port>" followed by path.
std::string loopback_url(int port, const std::string& path);

} // namespace vxtest
