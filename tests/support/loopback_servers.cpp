/*
 * Starts helper programs as child processes and learns their port by parsing their output, once,
 * on the first request. Stopping signals the child and then collects its status; the destructor
 * does this only if no caller has. Separately, a listener with one unaccepted connection gives
 * tests a port where further connects hang.
 */
#include "tests/support/loopback_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vxtest {

std::unique_ptr<LoopbackServer> LoopbackServer::python(const std::string& script,
                                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{"python3", support_path(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<LoopbackServer>(argv);
}

LoopbackServer::LoopbackServer(const std::vector<std::string>& argv) : child_(argv) {}

LoopbackServer::~LoopbackServer() {
    if (!stopped_) {
        EXPECT_EQ(0, stop()) << out();
    }
}

int LoopbackServer::port() {
    if (port_ >= 0) return port_;
    // Set before waiting, so a failed wait is remembered and later calls return 0 at once.
    port_ = 0;
    if (!child_.wait_for_output("PORT ")) return 0;
    size_t at = child_.out().find("PORT ");
    // The line is written whole; wait for its end all the same.
    while (child_.out().find('\n', at) == std::string::npos)
        if (!child_.wait_for_output(child_.out() + "\n", 30000)) return 0;
    // Skips the five characters of "PORT "; atoi stops at the newline, so "PORT 4661\n" gives
    // 4661.
    port_ = atoi(child_.out().c_str() + at + 5);
    return port_;
}

bool LoopbackServer::wait_for(const std::string& text, int timeout_ms) {
    return child_.wait_for_output(text, timeout_ms);
}

int LoopbackServer::stop() {
    // Set first, so the destructor does not signal and collect the child again.
    stopped_ = true;
    child_.signal(SIGTERM);
    ChildResult r = child_.finish(30000);
    // A timeout gives -1, so the destructor's expectation of 0 fails.
    return r.timed_out ? -1 : r.status;
}

FullBacklog::FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&s), sizeof s));
    // A backlog of 0 holds one connection; the system drops the SYNs of
    // every later one.
    EXPECT_EQ(0, ::listen(listener_, 0));
    // The bind left the port zero, so the system chose one; s now holds it for the connect below.
    socklen_t n = sizeof s;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&s), &n);
    port = ntohs(s.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, connect(filler_, reinterpret_cast<sockaddr*>(&s), sizeof s));
}

FullBacklog::~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
}

int open_descriptor_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // With 0, 1 and 2 open, the listing shows four entries and the result is 3.
    return n - 1;  // the listing's own descriptor
}

std::string loopback_url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace vxtest
