// Two vandrelclc processes and the test index server, set up as a new user
// would: both list the server in "server.met", have "auto" 1 and log in at
// start. A shares a file and offers it; B's remote front end searches,
// finds A's file and asks for it; B asks the server for its sources, is
// given A, connects to A and the finished file equals A's.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/console_clients.h"
#include "tests/support/held_port.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/server_clients.h"

namespace {

using vxtest::ConsoleClient;

constexpr char kFileName[] = "kestrel-field-notes.bin";
constexpr size_t kFileSize = 1500000;  // above the small-file mark of the connection turn

class ServerClients : public ::testing::Test {
protected:
    // The index server with its script, A sharing the file and B with its
    // front end's port; nothing started.
    void prepare(const std::string& script = "{}") {
        index.start(folder.path(), script);
        adminPort = vxtest::held_tcp_port();
        vxtest::prepareServerClient(a, 1, index.port());
        vxtest::prepareServerClient(b, 2, index.port(), "<adminDoorPort>" + std::to_string(adminPort) +
                                                           "</adminDoorPort>");
        shared = a.home.path() + "/shared";
        a.shareFolder(shared);
        vxtest::write_file(shared + "/" + kFileName, vxtest::random_bytes(kFileSize, 29));
    }
    // Polls cond while reading both consoles, within seconds.
    template <typename Cond>
    bool within(int seconds, Cond cond) {
        return vxtest::within_reading({&a, &b}, seconds, cond);
    }

    std::string hash() { return vxtest::rhash_ed2k(shared + "/" + kFileName); }
    // A's connection to the server, once A's offer holds the file's hash
    // and size; 0 when it never came.
    int offeredByA(const std::string& fileHash) {
        const std::string size = vxtest::hex(vxtest::py_pack("<I", {std::to_string(kFileSize)}));
        int client = 0;
        const bool offered = within(60, [&] {
            client = index.clientWithDoor(a.door);
            for (const std::string& body : index.bodies(0x15, client))
                if (body.find(fileHash) != std::string::npos && body.find(size) != std::string::npos) return true;
            return false;
        });
        return offered ? client : 0;
    }
    // B's finished file, once it stands whole, against A's by cmp; B asked
    // the server for the file's sources.
    void expectFinishedFromTheServersSources(const std::string& fileHash) {
        const std::string finished = b.settings() + "/incoming/" + kFileName;
        ASSERT_TRUE(within(120, [&] { return vxtest::file_size(finished) == kFileSize; }))
            << "B:\n" << b.console->screen() << "\nA:\n" << a.console->screen();
        bool asked = false;
        for (const std::string& body : index.bodies(0x19, index.clientWithDoor(b.door)))
            asked = asked || body.find(fileHash) == 0;
        EXPECT_TRUE(asked) << "no source request from B for the file";
        vxtest::ChildResult cmp = vxtest::run_child({"/usr/bin/cmp", finished, shared + "/" + kFileName});
        EXPECT_EQ(0, cmp.status) << cmp.out << cmp.err;
    }

    vxtest::TempDir folder;
    vxtest::IndexServerRun index;
    int adminPort = 0;
    ConsoleClient a, b;
    std::string shared;
};

// The server's feature flags: packed frames, the alternative offer form
// and multi-file source requests (0x29), or none of them.
class ServerClientsWithFlags : public ServerClients, public ::testing::WithParamInterface<int> {};

TEST_P(ServerClientsWithFlags, BFindsAsFileThroughTheServerAndDownloadsItFromA) {
    prepare("{\"flags\": " + std::to_string(GetParam()) + "}");
    const std::string fileHash = hash();
    ASSERT_EQ(32u, fileHash.size());
    a.start();
    b.start({"-g"});
    ASSERT_NE(0, offeredByA(fileHash)) << a.console->screen();
    ASSERT_TRUE(within(60, [&] { return index.loggedIn(b.door); })) << b.console->screen();

    // B's front end searches, finds the file and asks for it.
    vxtest::ChildResult front = vxtest::runFrontEnd(
        adminPort, {"send", "202", vxtest::searchPayload("kestrel"), "show", "187", "send", "207", fileHash});
    ASSERT_EQ(0, front.status) << front.out << front.err << "\nB:\n" << b.console->screen();
    EXPECT_NE(std::string::npos, front.out.find(fileHash)) << front.out;
    EXPECT_NE(std::string::npos, front.out.find(kFileName)) << front.out;

    expectFinishedFromTheServersSources(fileHash);
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

INSTANTIATE_TEST_SUITE_P(Flags, ServerClientsWithFlags, ::testing::Values(0x29, 0));

// A download asked for before the server has answered the login: its first
// source request waits for the login instead of the next 900,000 ms.
TEST_F(ServerClients, ADownloadAskedBeforeTheLoginGetsItsSourcesOnceLoggedIn) {
    prepare(R"({"login_delay_ms": 3000})");
    const std::string fileHash = hash();
    ASSERT_EQ(32u, fileHash.size());
    a.start();
    ASSERT_NE(0, offeredByA(fileHash)) << a.console->screen();
    b.start({"-g"});
    // The file's record (hash, two zeros, the name and size tags), handed
    // to B's front end's download request at once.
    const std::string name = kFileName;
    const std::string record = vxtest::hex(vxtest::py_pack(
        "<16sIHI BBH" + std::to_string(name.size()) + "s BBI",
        {"x:" + fileHash, "0", "0", "2", "130", "1", std::to_string(name.size()), "s:" + name, "131", "2",
         std::to_string(kFileSize)}));
    vxtest::ChildResult front = vxtest::runFrontEnd(adminPort, {"send", "226", record, "send", "225", "expect", "199"});
    ASSERT_EQ(0, front.status) << front.out << front.err << "\nB:\n" << b.console->screen();

    expectFinishedFromTheServersSources(fileHash);
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

} // namespace
