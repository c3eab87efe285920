// A whole download from a peer over loopback: a running vandrelclc makes a
// Python peer (tests/support/transfer_peer.py, written from the message
// tables) its friend, browses it, fetches its file through "gfr" and takes
// the data from it, at either "pr" level; the finished file equals the
// source, stands in the incoming folder and its metadata file is gone. The
// same peer sending what must change nothing (unrequested and misshapen
// blocks, a "dd" link tag, a connect-back, an identity change) changes no
// byte and dials nothing. A client killed in the middle of a transfer
// resumes from its metadata file after a restart.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_child.h"
#include "tests/support/console_clients.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"

namespace {

using vxtest::ConsoleClient;

// 3 crumbs of one part: small enough for seconds, enough for several
// requests of three ranges.
constexpr size_t kFileBytes = 1300000;
const char kFileName[] = "served.bin";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class PeerTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        source = files.path() + "/" + kFileName;
        data = vxtest::random_bytes(kFileBytes, 27);
        vxtest::write_file(source, data);
        hash = vxtest::rhash_ed2k(source);
        ASSERT_EQ(32u, hash.size());
    }

    // The peer, listening; its port.
    int startPeer(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"python3", vxtest::support_path("transfer_peer.py"), "--file", source,
                                      "--file-hash", hash};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer.reset(new vxtest::BackgroundChild(argv));
        if (!peer->wait_for_output("PORT ", 30000)) return 0;
        if (!peer->wait_for_output("\n", 30000)) return 0;
        const std::string& out = peer->out();
        return std::stoi(out.substr(out.find("PORT ") + 5));
    }

    // Friend, browse, fetch: the download starts with the friend as its
    // source.
    void fetchFromPeer(ConsoleClient& c, int port) {
        c.type("afri 127.0.0.1 " + std::to_string(port));
        ASSERT_TRUE(c.wait("added friend.")) << c.console->screen();
        ASSERT_TRUE(vxtest::fetchUntil(c, "gfr 1", "1 directories:")) << c.console->screen();
        ASSERT_TRUE(vxtest::fetchUntil(c, "gfr 1 1", "1 files:")) << c.console->screen();
        c.type("gfr 1 1 1");
    }

    std::string incoming(ConsoleClient& c) const { return c.settings() + "/incoming/" + kFileName; }

    // True once pred holds, checked five times a second for at most the
    // bound while the console keeps being read.
    template <typename Pred>
    static bool waitWhileReading(ConsoleClient& c, Pred pred, int seconds = 120) {
        for (int i = 0; i < seconds * 5; ++i) {
            if (pred()) return true;
            c.wait("\x01never\x01", 200);
        }
        return pred();
    }

    // The finished file stands in the incoming folder, whole.
    bool waitFinished(ConsoleClient& c) {
        return waitWhileReading(c, [&] {
            return exists(incoming(c)) && vxtest::read_file(incoming(c)).size() == data.size();
        });
    }

    // What the peer printed so far.
    std::string peerSaid() {
        peer->wait_for_output("\x01never\x01", 100);
        return peer->out();
    }

    void expectFinished(ConsoleClient& c) {
        ASSERT_TRUE(waitFinished(c)) << c.console->screen() << "\npeer:\n" << peerSaid();
        EXPECT_TRUE(vxtest::read_file(incoming(c)) == data) << "the file differs from its source";
        EXPECT_EQ(0, vxtest::count_files(c.settings() + "/temp", ".met")) << "a metadata file is left";
    }

    vxtest::TempDir files;
    std::string source;
    std::string data;
    std::string hash;
    std::unique_ptr<vxtest::BackgroundChild> peer;
};

TEST_F(PeerTransfer, AFriendsFileArrivesWholeAtEitherLevel) {
    for (const char* level : {"0", "1"}) {
        SCOPED_TRACE(std::string("pr ") + level);
        const int port = startPeer({"--pr", level});
        ASSERT_NE(0, port) << peerSaid();
        ConsoleClient c;
        ASSERT_NO_FATAL_FAILURE(c.prepare(1, ""));
        ASSERT_NO_FATAL_FAILURE(c.start());
        c.type("verbose");
        fetchFromPeer(c, port);
        expectFinished(c);
        // The level decides the hash-list request, when the download asks
        // before it is done.
        const bool newer = std::string(level) == "1";
        EXPECT_EQ(std::string::npos, peerSaid().find(newer ? "GOT 0x51" : "GOT 0x69")) << peerSaid();
        EXPECT_NE(std::string::npos, peerSaid().find("GOT 0x54")) << peerSaid();
        EXPECT_NE(std::string::npos, peerSaid().find("GOT 0x58")) << peerSaid();
        EXPECT_EQ(0, c.quit());  // an orderly quit
        peer->signal(SIGTERM);
        peer->finish();
    }
}

TEST_F(PeerTransfer, WhatAPeerMustNotDoChangesNoByteAndDialsNothing) {
    const int port = startPeer({"--faults"});
    ASSERT_NE(0, port) << peerSaid();
    ConsoleClient c;
    ASSERT_NO_FATAL_FAILURE(c.prepare(1, ""));
    ASSERT_NO_FATAL_FAILURE(c.start());
    c.type("verbose");
    fetchFromPeer(c, port);
    expectFinished(c);
    EXPECT_EQ(std::string::npos, peerSaid().find("DIAL SEEN")) << peerSaid();
    const std::string& screen = c.console->screen();
    EXPECT_NE(std::string::npos, screen.find("Dropped a block")) << screen;
    EXPECT_NE(std::string::npos, screen.find("Dropped an unrequested block")) << screen;
    EXPECT_NE(std::string::npos, screen.find("Dropped an unasked link tag")) << screen;
    EXPECT_NE(std::string::npos, screen.find("Refused a call-back")) << screen;
    EXPECT_NE(std::string::npos, screen.find("Refused an identity change")) << screen;
    EXPECT_EQ(0, c.quit());  // an orderly quit
}

TEST_F(PeerTransfer, AKilledClientResumesFromItsMetadataFile) {
    // The peer serves about half the file and then holds every request.
    const int port = startPeer({"--stop-after", std::to_string(kFileBytes / 2)});
    ASSERT_NE(0, port) << peerSaid();
    ConsoleClient c;
    ASSERT_NO_FATAL_FAILURE(c.prepare(1, ""));
    ASSERT_NO_FATAL_FAILURE(c.start());
    fetchFromPeer(c, port);
    ASSERT_TRUE(peer->wait_for_output("SERVED ", 120000)) << c.console->screen() << peerSaid();
    // A metadata file is written when the download is made.
    ASSERT_TRUE(waitWhileReading(c, [&] { return vxtest::count_files(c.settings() + "/temp", ".met") > 0; }));
    c.console->signal(SIGKILL);
    c.console->finish();
    peer->signal(SIGTERM);
    peer->finish();

    const int again = startPeer({});
    ASSERT_NE(0, again) << peerSaid();
    ASSERT_NO_FATAL_FAILURE(c.start());
    // Peer sources are not stored (nor was the friend, killed before it
    // saved): the friend is added and the same file asked for again; the
    // friend becomes its source once more.
    fetchFromPeer(c, again);
    ASSERT_TRUE(c.wait("You are already downloading")) << c.console->screen();
    expectFinished(c);
    EXPECT_EQ(0, c.quit());  // an orderly quit
}

} // namespace
