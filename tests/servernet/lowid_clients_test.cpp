// Two vandrelclc processes and the test index server, as in the server
// road, with A given a low id: B, given A by the server as a source (its
// low id and port, no user hash), asks the server to have A call back
// (0x1C); the server relays it to A (0x35); A dials B and names its low id
// in the identity change (0x4D) that follows the greeting; B takes that
// connection for A's source and the finished file equals A's.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/console_clients.h"
#include "tests/support/held_port.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/server_clients.h"

namespace {

using vxtest::ConsoleClient;

constexpr char kFileName[] = "lowid-heron-survey.bin";
constexpr size_t kFileSize = 1500000;

class LowIdClients : public ::testing::Test {
protected:
    // Polls cond while reading both consoles, within seconds.
    template <typename Cond>
    bool within(int seconds, Cond cond) {
        return vxtest::within_reading({&a, &b}, seconds, cond);
    }
    std::string screens() { return "\nB:\n" + b.console->screen() + "\nA:\n" + a.console->screen(); }

    vxtest::TempDir folder;
    vxtest::IndexServerRun index;
    ConsoleClient a, b;
};

TEST_F(LowIdClients, BGetsAsFileThroughACallBack) {
    // Each client's door port is drawn before the server starts: the
    // server gives a low id to the login that names A's.
    const int adminPort = vxtest::held_tcp_port();
    vxtest::prepareServerClient(a, 1, 0);
    vxtest::prepareServerClient(b, 2, 0, "<adminDoorPort>" + std::to_string(adminPort) + "</adminDoorPort>");
    index.start(folder.path(), "{\"lowid\": [" + std::to_string(a.door) + "]}");
    for (ConsoleClient* c : {&a, &b}) vxtest::write_file(c->settings() + "/server.met", vxtest::oneServerMet(index.port()));
    const std::string shared = a.home.path() + "/shared";
    a.shareFolder(shared);
    vxtest::write_file(shared + "/" + kFileName, vxtest::random_bytes(kFileSize, 31));
    const std::string fileHash = vxtest::rhash_ed2k(shared + "/" + kFileName);
    ASSERT_EQ(32u, fileHash.size());

    a.start();
    b.start({"-g"});
    ASSERT_TRUE(within(60, [&] {
        for (const std::string& body : index.bodies(0x15, index.clientWithDoor(a.door)))
            if (body.find(fileHash) != std::string::npos) return true;
        return false;
    })) << screens();
    ASSERT_TRUE(within(60, [&] { return index.loggedIn(b.door); })) << screens();

    vxtest::ChildResult front = vxtest::runFrontEnd(
        adminPort, {"send", "202", vxtest::searchPayload("heron"), "show", "187", "send", "207", fileHash});
    ASSERT_EQ(0, front.status) << front.out << front.err << screens();
    EXPECT_NE(std::string::npos, front.out.find(fileHash)) << front.out;

    const std::string finished = b.settings() + "/incoming/" + kFileName;
    ASSERT_TRUE(within(120, [&] { return vxtest::file_size(finished) == kFileSize; })) << screens();
    vxtest::ChildResult cmp = vxtest::run_child({"/usr/bin/cmp", finished, shared + "/" + kFileName});
    EXPECT_EQ(0, cmp.status) << cmp.out << cmp.err;

    // B asked the server for the file's sources and for A's call-back by
    // the low id the server gave A (the first, 1).
    const int clientB = index.clientWithDoor(b.door);
    bool askedSources = false;
    for (const std::string& body : index.bodies(0x19, clientB)) askedSources = askedSources || body.find(fileHash) == 0;
    EXPECT_TRUE(askedSources);
    const std::vector<std::string> callbacks = index.bodies(0x1C, clientB);
    ASSERT_FALSE(callbacks.empty());
    EXPECT_EQ(vxtest::hex(vxtest::py_pack("<I", {"1"})), callbacks[0]);
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

} // namespace
