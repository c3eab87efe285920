/*
 * Drives the friend console commands at two levels. The fixture tests hand typed lines straight to
 * command objects and judge them by captured output, a scripted service that counts connects, and
 * the friend list. That list is one instance for the whole process, so the fixture empties it
 * around each test. The later tests start complete clients and helper peers on loopback, type the
 * same commands at a console, and judge by the screen, the exit status and the saved "friend.met".
 * Typed numbers count from 1, while friendAt() and folderAt() count from 0.
 */
#include "net/friendcommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/usercommand.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "net/ipaddress.h"
#include "tests/support/background_child.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/console_clients.h"
#include "tests/support/friend_peers.h"
#include "tests/support/pty_child.h"
#include "tests/support/sandbox.h"

namespace {

using vxtest::filledHash;
using vxtest::KeepingConnection;

uint32_t ip(const char* dotted) { return textToIp(dotted); }

class FriendCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TagIdTable::build();
        MetaTagNameMap::fill();
        // Cleared on entry as well as in TearDown, because a test elsewhere in the same process
        // may have left friends behind, and the numbers typed below assume a known list.
        FriendList::instance().clear();
    }
    void TearDown() override { FriendList::instance().clear(); }

    // A true result means the command took the line, not that it succeeded: lines with bad
    // arguments must pass here too. The assertion returns from this helper alone, so the calling
    // test carries on after a failure.
    void run(ServantCommand& command, const char* line) {
        UserCommand typed(line);
        ASSERT_TRUE(command.tryExecute(typed)) << line;
    }
    void addFriends(int n) {
        for (int i = 0; i < n; ++i) {
            UserMeta f(ip("10.0.0.1") + (static_cast<uint32_t>(i) << 24), static_cast<uint16_t>(4000 + i));
            f.setUserHash(filledHash(static_cast<uint8_t>(10 * i + 1)));
            FriendList::instance().addFriend(&f);
        }
    }

    // Friend 1 with one cached folder of that name, no files.
    static FriendCache* cachedFolder(const char* folder) {
        FriendCache* cache = FriendList::instance().friendAt(0);
        zu_str name(folder);
        LL names;
        names.append(&name);
        cache->setFolders(&names);
        // The list holds the address of a local string, so it is emptied here before that string
        // goes out of scope.
        names.clear();
        return cache;
    }

    vxtest::LinesUI ui;
    vxtest::FriendEventsUI events;
    // Must stay declared above afr and afri: members are initialised in declaration order, and
    // both take this object's address.
    vxtest::ScriptedService service;
    GetFriendSC gfr{"gfr", ""};
    AddFriendPeerSC afr{"afr", "", &service};
    AddFriendSC afri{"afri", "", &service};
    RemoveFriendSC rfr{"rfr", ""};
};

// With two friends, 3 is one past the end and 0 one before the start. "1x" shows that a leading
// valid digit is not enough. In the last case friend 1 exists but has no cached folders, so the
// complaint moves on to the directory number.
TEST_F(FriendCommandsTest, InvalidIndexesAreNamedWithTheArgument) {
    addFriends(2);
    struct Case {
        const char* line;
        std::string printed;
    } cases[] = {
        {"gfr 3", "Attempting to view invalid friend index: 3"},
        {"gfr 0", "Attempting to view invalid friend index: 0"},
        {"gfr x", "Attempting to view invalid friend index: x"},
        {"gfr 1x", "Attempting to view invalid friend index: 1x"},
        {"gfr 1 1", "Attempting to view invalid directory index: 1"},
    };
    for (const Case& c : cases) {
        ui.lines.clear();
        run(gfr, c.line);
        ASSERT_EQ(1u, ui.lines.size()) << c.line;
        EXPECT_EQ(c.printed, ui.lines[0]) << c.line;
    }
}

TEST_F(FriendCommandsTest, TheListShowsEachFriendConnectedOrNot) {
    addFriends(2);
    // Address, port and hash repeat what addFriends() gives its second friend, which is how the
    // live connection is matched to entry 2. The escape byte ending the name must be missing from
    // the printed "bob".
    KeepingConnection second(ip("10.0.0.2"), 4001, filledHash(11), "bob\x1b");
    service.addLive(&second);
    run(gfr, "gfr");
    EXPECT_EQ((std::vector<std::string>{"(1)\t10.0.0.1\t4000\t [not connected]", "(2)\tbob\t [connected]"}),
              ui.lines);
}

TEST_F(FriendCommandsTest, FoldersAreShownFromTheCacheUnlessRefreshIsAsked) {
    addFriends(1);
    cachedFolder("/music");
    service.connectResult = 1;
    run(gfr, "gfr 1");
    EXPECT_EQ((std::vector<std::string>{"1 directories:", "1) /music"}), ui.lines);
    // The connect count runs on through the whole test: 0 here proves the cache answered, the
    // refresh makes it 1, and asking for the uncached files makes it 2.
    EXPECT_EQ(0, service.connects);
    ui.lines.clear();
    run(gfr, "gfr 1 r");
    EXPECT_EQ(1, service.connects);
    EXPECT_EQ((std::vector<std::string>{"Waiting for connection.", "fetching requested dirs..."}), ui.lines);
    ui.lines.clear();
    run(gfr, "gfr 1 1");
    EXPECT_EQ(2, service.connects) << "no files cached: fetched";
    EXPECT_EQ("fetching requested files...", ui.lines.back());
    // The folder number typed has to be turned into its name and remembered, since the file
    // request concerns that folder.
    ASSERT_NE(nullptr, FriendList::instance().pendingFolder());
    EXPECT_STREQ("/music", FriendList::instance().pendingFolder()->c_str());
}

TEST_F(FriendCommandsTest, AListedFileIsDownloadedWithTheFriendAsItsSource) {
    // Supplies the message queue that a download request is posted to; the test counts its
    // messages and does not run them.
    Application app(nullptr, nullptr);
    addFriends(1);
    FriendCache* cache = cachedFolder("/music");
    FileList files;
    auto* file = new FileMeta;
    file->setFileName("a.ogg");
    files.add(file);
    cache->folderAt(0)->setFiles(&files);
    files.deleteAll();
    // The folder holds one file, so 2 is just out of range. It must leave the queue empty, which
    // lets the later count of 2 be credited wholly to the valid line.
    run(gfr, "gfr 1 1 2");
    EXPECT_EQ(std::vector<std::string>{"Attempting to download invalid file: 2"}, ui.lines);
    EXPECT_EQ(0, app.messageQueue().count());
    run(gfr, "gfr 1 1 1");
    EXPECT_EQ(2, app.messageQueue().count()) << "the download, then its source";
}

TEST_F(FriendCommandsTest, AfrTakesTheConnectionsPeerWithItsObservedAddress) {
    std::vector<std::unique_ptr<KeepingConnection>> live;
    for (int i = 0; i < 5; ++i) {
        // All five share one address and port and differ in their hashes, filled from 1, 21, 41,
        // 61 and 81.
        live.emplace_back(new KeepingConnection(ip("10.0.0.9"), 4662, filledHash(static_cast<uint8_t>(i * 20 + 1))));
        service.addLive(live.back().get());
    }
    // A number outside 1 to 5 is ignored without a word, unlike a missing or non-numeric argument,
    // which prints an error below.
    run(afr, "afr 7");
    run(afr, "afr 0");
    EXPECT_TRUE(ui.lines.empty());
    EXPECT_EQ(0, FriendList::instance().count());
    run(afr, "afr");
    run(afr, "afr x");
    EXPECT_EQ((std::vector<std::string>{"invalid peer index:", "invalid peer index:"}), ui.lines);
    live[2]->peer.setAddress(ip("1.2.3.4"));  // what the record says
    live[2]->seen = ip("10.7.7.7");           // where the socket was seen from
    ui.lines.clear();
    // Number 3 picks live[2], the connection whose recorded and observed addresses were just made
    // to differ, so the stored address reveals which of the two was used.
    run(afr, "afr 3");
    EXPECT_EQ(std::vector<std::string>{"added friend."}, ui.lines);
    ASSERT_EQ(1, FriendList::instance().count());
    EXPECT_EQ(ip("10.7.7.7"), FriendList::instance().friendAt(0)->peer().address());
}

TEST_F(FriendCommandsTest, AfriTakesAnAddressAndADoorPort) {
    struct Case {
        const char* line;
        bool added;
    } cases[] = {
        {"afri 127.0.0.1 5000", true}, {"afri 127.0.0.1", false},    {"afri", false},
        {"afri x 5000", false},        {"afri 127.0.0.2 0", false},  {"afri 127.0.0.2 65536", false},
    };
    for (const Case& c : cases) {
        // Emptied for each case so that the expected count is simply 1 or 0. The port cases sit on
        // either side of the valid range: 0 is too low and 65536 is one more than sixteen bits can
        // hold.
        FriendList::instance().clear();
        ui.lines.clear();
        run(afri, c.line);
        EXPECT_EQ(c.added ? 1 : 0, FriendList::instance().count()) << c.line;
        ASSERT_EQ(1u, ui.lines.size()) << c.line;
        EXPECT_EQ(c.added ? "added friend." : "invalid peer index:", ui.lines[0]) << c.line;
    }
}

TEST_F(FriendCommandsTest, RfrRemovesByNumberAndPrintsNothing) {
    addFriends(3);
    run(rfr, "rfr 2");
    run(rfr, "rfr 9");
    run(rfr, "rfr");
    EXPECT_TRUE(ui.lines.empty());
    // Removing number 2 closes the gap: the former third friend, port 4002, moves to index 1. The
    // out-of-range 9 and the missing number change nothing.
    ASSERT_EQ(2, FriendList::instance().count());
    EXPECT_EQ(4002, FriendList::instance().friendAt(1)->peer().port());
}

// ---- two and three clients on loopback ----

using Client = vxtest::ConsoleClient;
using vxtest::fetchUntil;

TEST(FriendClients, AFriendAddedByAddressIsBrowsedAndItsFilesFetched) {
    Client a, b;
    b.prepare(2, "");
    a.prepare(1, "");
    const std::string shared = b.home.path() + "/shared";
    b.shareFolder(shared);
    // The name carries a real clear-screen sequence. Printed raw it would act on the terminal, so
    // the listing must drop the escape byte and leave the harmless text "[2J", as checked below.
    vxtest::write_file(shared + "/song\x1b[2J.ogg", std::string(5000, 's'));
    b.start();
    a.start();

    a.befriend(b);
    a.type("gfr");
    ASSERT_TRUE(a.wait("(1)\t127.0.0.1\t" + std::to_string(b.door) + "\t [not connected]")) << a.console->screen();

    ASSERT_TRUE(fetchUntil(a, "gfr 1", "1 directories:\r\n1) " + shared + "\r\n")) << a.console->screen();
    EXPECT_NE(std::string::npos, a.console->screen().find("Asking ")) << a.console->screen();
    ASSERT_TRUE(fetchUntil(a, "gfr 1 1", "1 files:\r\n")) << a.console->screen();
    ASSERT_TRUE(a.wait("song[2J.ogg")) << a.console->screen();
    EXPECT_EQ(std::string::npos, a.console->screen().find("\x1b[2J")) << a.console->screen();
    // The download request and its source go through the queue; the next
    // line runs after them.
    a.type("gfr 1 1 1");
    a.type("vp");
    EXPECT_TRUE(a.wait("Connections.")) << a.console->screen();

    EXPECT_EQ(0, a.quit());
    EXPECT_EQ(0, b.quit());
    // The friend kept the typed address and learnt the hash it connected with.
    vxtest::ChildResult read = vxtest::run_python("friend_met.py", {a.settings() + "/friend.met"});
    ASSERT_EQ(0, read.status) << read.err;
    const std::string line = read.out;
    EXPECT_EQ(0u, line.find("127.0.0.1 " + std::to_string(b.door) + " ")) << line;
    EXPECT_EQ(std::string::npos, line.find(std::string(32, '0'))) << line;
}

TEST(FriendClients, AClientThatShowsFriendsOnlyRefusesAStranger) {
    Client b, c;
    b.prepare(2, "<frAllow>2</frAllow>");
    c.prepare(3, "");
    b.start();
    c.start();
    // Friendship is one-sided here: c lists b, but b has no entry for c, which is what makes c a
    // stranger to it.
    c.befriend(b);
    ASSERT_TRUE(fetchUntil(c, "gfr 1", "Client does not give out files")) << c.console->screen();
    // A further command that still gets its answer shows that the refusal left the client running.
    c.type("vp");
    EXPECT_TRUE(c.wait("Connections.")) << c.console->screen();
    EXPECT_EQ(0, c.quit());
    EXPECT_EQ(0, b.quit());
}

// A stranger that dials in from the typed address and claims the typed
// port is not the typed friend: "gfr" dials the port, the peer listening
// there is greeted and becomes the friend, and "friend.met" keeps its hash.
TEST(FriendClients, AStrangerClaimingTheTypedPortIsNotTheTypedFriend) {
    const std::string ownHash = "00112233445566778899aabbccddeeff";
    const std::string friendHash = "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1";
    const std::string strangerHash = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
    auto record = vxtest::run_python("hello_peer.py", {"record", "--hash", ownHash, "--claim", "0.0.0.0", "--port",
                                                       "0", "--name", "a"});
    ASSERT_EQ(0, record.status) << record.err;
    Client a;
    // The identity record is made beforehand and placed in the settings, so the client starts with
    // ownHash and both helper peers can be told which hash to expect. Just the first output line
    // is used, without its newline.
    a.prepare(1, "<ConSvcOpt_You>" + record.out.substr(0, record.out.find('\n')) + "</ConSvcOpt_You>");
    const std::string door = std::to_string(a.door);
    vxtest::BackgroundChild real({"python3", vxtest::support_path("hello_peer.py"), "accept", "--hash", friendHash,
                                  "--name", "realFriend", "--expect-hash", ownHash, "--expect-port", door});
    ASSERT_TRUE(real.wait_for_output("PORT ")) << real.out();
    // The newline is awaited separately because output may arrive in pieces, and a port cut short
    // would still look like a number. In "PORT 40123" the digits start at offset 5 and the newline
    // is at 10, so five characters are taken.
    ASSERT_TRUE(real.wait_for_output("\n")) << real.out();
    const std::string out = real.out();
    const std::string typedPort = out.substr(5, out.find('\n') - 5);
    a.start();
    a.type("afri 127.0.0.1 " + typedPort);
    ASSERT_TRUE(a.wait("added friend.")) << a.console->screen();

    vxtest::BackgroundChild stranger({"python3", vxtest::support_path("hello_peer.py"), "dial", door, "--hash",
                                      strangerHash, "--port", typedPort, "--name", "stranger", "--expect-hash",
                                      ownHash, "--expect-port", door, "--hold"});
    // The stranger's handshake has to be complete before "gfr" is typed; otherwise "[not
    // connected]" could appear merely because it had not arrived yet.
    ASSERT_TRUE(stranger.wait_for_output("ANSWER ok\nSEEN 127.0.0.1\n")) << stranger.out();
    a.type("gfr");
    ASSERT_TRUE(a.wait("(1)\t127.0.0.1\t" + typedPort + "\t [not connected]")) << a.console->screen();
    a.type("gfr 1");
    // This output comes from the process listening on the typed port, so it proves that the client
    // dialled out rather than reusing the stranger's open connection.
    ASSERT_TRUE(real.wait_for_output("HELLO ok\n")) << real.out() << a.console->screen();
    ASSERT_TRUE(fetchUntil(a, "gfr", "(1)\trealFriend\t [connected]")) << a.console->screen();

    EXPECT_EQ(0, a.quit());
    // Both peers end by themselves once the client has closed their
    // connections (a signal could meet them already exiting).
    EXPECT_EQ(0, stranger.finish().status) << stranger.out();
    EXPECT_EQ(0, real.finish().status) << real.out();
    // Read after the client has quit, so the file is in its final state. Matching hash and name as
    // one string ties them to the same entry.
    vxtest::ChildResult read = vxtest::run_python("friend_met.py", {a.settings() + "/friend.met"});
    ASSERT_EQ(0, read.status) << read.err;
    EXPECT_NE(std::string::npos, read.out.find(" " + friendHash + " realFriend")) << read.out;
    EXPECT_EQ(std::string::npos, read.out.find(strangerHash)) << read.out;
}

} // namespace
