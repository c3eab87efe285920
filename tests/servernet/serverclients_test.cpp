// Two vandrelclc processes and the test index server, set up as a new user
// would: both list the server in "server.met", have "auto" 1 and log in at
// start. A shares a file and offers it; B's remote front end searches,
// finds A's file and asks for it; B asks the server for its sources, is
// given A, connects to A and the finished file equals A's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "tests/support/console_clients.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/server_clients.h"

namespace {

using vxtest::ConsoleClient;

constexpr char kFileName[] = "kestrel-field-notes.bin";
constexpr size_t kFileSize = 1500000;  // above the small-file mark of the connection turn

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

size_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : size_t(-1);
}

class ServerClients : public ::testing::Test {
protected:
    void SetUp() override {
        index.start(folder.path());
        adminPort = vxtest::free_tcp_port();
        vxtest::prepareServerClient(a, 1, index.port());
        vxtest::prepareServerClient(b, 2, index.port(), "<adminDoorPort>" + std::to_string(adminPort) +
                                                           "</adminDoorPort>");
        shared = a.home.path() + "/shared";
        a.shareFolder(shared);
        vxtest::write_file(shared + "/" + kFileName, randomBytes(kFileSize, 29));
    }
    // Polls cond while reading both consoles, within seconds.
    template <typename Cond>
    bool within(int seconds, Cond cond) {
        for (int i = 0; i < seconds * 5; ++i) {
            if (cond()) return true;
            a.wait("\x01never\x01", 100);
            b.wait("\x01never\x01", 100);
        }
        return cond();
    }

    vxtest::TempDir folder;
    vxtest::IndexServerRun index;
    int adminPort = 0;
    ConsoleClient a, b;
    std::string shared;
};

TEST_F(ServerClients, BFindsAsFileThroughTheServerAndDownloadsItFromA) {
    const std::string hash = vxtest::rhash_ed2k(shared + "/" + kFileName);
    ASSERT_EQ(32u, hash.size());
    a.start();
    b.start({"-g"});
    // Both log in; A offers its file with its hash and size.
    ASSERT_TRUE(within(60, [&] { return index.clientWithDoor(a.door) && index.clientWithDoor(b.door); }))
        << "A:\n" << a.console->screen() << "\nB:\n" << b.console->screen();
    const int clientA = index.clientWithDoor(a.door);
    const int clientB = index.clientWithDoor(b.door);
    const std::string size = vxtest::hex(vxtest::py_pack("<I", {std::to_string(kFileSize)}));
    auto offered = [&] {
        for (const std::string& body : index.bodies(0x15, clientA))
            if (body.find(hash) != std::string::npos && body.find(size) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(within(60, offered)) << a.console->screen();

    // B's front end searches, finds the file and asks for it.
    vxtest::ChildResult front = vxtest::runFrontEnd(
        adminPort, {"send", "202", vxtest::searchPayload("kestrel"), "show", "187", "send", "207", hash});
    ASSERT_EQ(0, front.status) << front.out << front.err << "\nB:\n" << b.console->screen();
    EXPECT_NE(std::string::npos, front.out.find(hash)) << front.out;
    EXPECT_NE(std::string::npos, front.out.find(kFileName)) << front.out;

    // B asks the server for the file's sources, gets A and downloads.
    const std::string finished = b.settings() + "/incoming/" + kFileName;
    ASSERT_TRUE(within(180, [&] { return sizeOf(finished) == kFileSize; }))
        << "frames from B: " << index.bodies(0x19, clientB).size() << "\nB:\n" << b.console->screen()
        << "\nA:\n" << a.console->screen();
    bool asked = false;
    for (const std::string& body : index.bodies(0x19, clientB)) asked = asked || body.find(hash) == 0;
    EXPECT_TRUE(asked) << "no source request from B for the file";
    vxtest::ChildResult cmp = vxtest::run_child({"/usr/bin/cmp", finished, shared + "/" + kFileName});
    EXPECT_EQ(0, cmp.status) << cmp.out << cmp.err;
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

} // namespace
