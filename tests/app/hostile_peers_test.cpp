// A running client against 200 hostile peers at once (silent, slow,
// flooding, never reading, garbling; tests/support/hostile_peers.py) and
// one honest peer among them, which must be greeted and have its
// folder-list request answered, each within a bound of 30 s. The client
// must go on and shut down in order afterwards. Its memory before and
// after is a report of bench/hostile_peers_bench.cpp, not a test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/background_child.h"
#include "tests/support/held_port.h"
#include "tests/support/sandbox.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"

namespace {

TEST(HostilePeers, AnHonestPeerIsGreetedAndAnsweredAmong200HostileOnes) {
    vxtest::TempDir home;
    const int port = vxtest::held_tcp_port();
    const std::string settings = home.path() + "/.Vandrelix";
    ASSERT_EQ(0, mkdir(settings.c_str(), 0700));
    vxtest::write_file(settings + "/pref.xml",
                       "<AppOptions><doorPort>" + std::to_string(port) + "</doorPort></AppOptions>");
    vxtest::ChildOptions options;
    options.env["HOME"] = home.path();
    options.cwd = home.path();
    vxtest::BackgroundChild client({vxtest::client_path(), "-l"}, options);
    // The door answers once the client has loaded its options.
    ASSERT_TRUE(vxtest::wait_until([&] {
        int fd = vxtest::dialLoopback(port);
        if (fd < 0) return false;
        close(fd);
        return true;
    }));

    vxtest::ChildOptions peersOptions;
    peersOptions.timeout_ms = 180000;
    vxtest::ChildResult peers = vxtest::run_python("hostile_peers.py", {std::to_string(port)}, peersOptions);
    EXPECT_EQ(0, peers.status) << peers.out << peers.err;
    EXPECT_NE(std::string::npos, peers.out.find("HOSTILE 200\n")) << peers.out;
    EXPECT_NE(std::string::npos, peers.out.find("GREETED\n")) << peers.out;
    EXPECT_NE(std::string::npos, peers.out.find("FOLDERS ")) << peers.out;

    client.signal(SIGTERM);
    vxtest::ChildResult r = client.finish();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Caught signal 15. Shutting down ...\nBye.\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("runtime error")) << r.err;
}

}  // namespace
