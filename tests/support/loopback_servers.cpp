#include "tests/support/loopback_servers.h"

#include <dirent.h>
#include <signal.h>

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
    port_ = 0;
    if (!child_.wait_for_output("PORT ")) return 0;
    size_t at = child_.out().find("PORT ");
    // The line is written whole; wait for its end all the same.
    while (child_.out().find('\n', at) == std::string::npos)
        if (!child_.wait_for_output(child_.out() + "\n", 30000)) return 0;
    port_ = atoi(child_.out().c_str() + at + 5);
    return port_;
}

bool LoopbackServer::wait_for(const std::string& text, int timeout_ms) {
    return child_.wait_for_output(text, timeout_ms);
}

int LoopbackServer::stop() {
    stopped_ = true;
    child_.signal(SIGTERM);
    ChildResult r = child_.finish(30000);
    return r.timed_out ? -1 : r.status;
}

int open_descriptor_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

std::string loopback_url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace vxtest
