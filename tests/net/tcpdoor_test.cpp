/*
 * Runs a listening door inside a real socket pool, with clients dialling it over loopback. The
 * fixture lets the system choose the port, reads it back from the door's socket and uses it for
 * later dials. No background thread drives the pool: a test calls doTask itself, then compares the
 * door's log, the clients' sockets and the pool's member count. A log must be declared before the
 * pool, because members still in the pool write to it while being torn down.
 */
#include "net/tcpdoor.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/real_clock.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"

namespace {

using vxtest::hex;
using vxtest::RecordingDoor;

class TCPDoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The protocol object is process-wide, so it is made once and reused by later tests.
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
    void TearDown() override {
        // The blacklist is a singleton; a range left in it would refuse the next test's loopback
        // clients.
        PersistedBlacklist::instance().load("/nonexistent/blacklist.txt");  // empties it
        clients_.closeAll();
    }

    // A listening door on a free port, in the pool.
    RecordingDoor* openDoor(SocketPool& pool, RecordingDoor::Log& log) {
        // Port 0 asks the system for a free port, so the number is known only after listen().
        auto* door = new RecordingDoor(0, &log);
        EXPECT_TRUE(door->listen(1000));
        std::unique_ptr<zu_tcpip_address> local(door->socket()->local_address());
        port_ = local->port();
        pool.add(door);
        pool.processPending();
        return door;
    }
    int client() { return clients_.dial(port_); }
    static bool ended(int fd) { return vxtest::DoorClients::ended(fd); }

    int port_ = 0;
    vxtest::DoorClients clients_;
    vxtest::CaptureUI ui_;
};

TEST_F(TCPDoorTest, ADoorAcceptsAndTheNewConnectionCarriesFrames) {
    RecordingDoor::Log log;  // outlives the pool
    STSocketPool pool;
    openDoor(pool, log);
    int fd = client();
    // Little-endian frame of 8 bytes: E3, 03 00 00 00, 01, 'h', 'i'. The length 3 counts the
    // opcode and the two payload bytes, which is what the connection should deliver.
    const std::string hello = vxtest::py_pack("<BIB2s", {"0xE3", "3", "1", "s:hi"});
    ASSERT_EQ(ssize_t(hello.size()), ::send(fd, hello.data(), hello.size(), 0));
    // The clock lives in the lambda's own capture, so every probe hands the pool the time since
    // the previous one.
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        // The count is tested first, so connections[0] is not touched before something was
        // accepted.
        return log.accepted == 1 && !log.connections[0]->first.empty();
    }));
    EXPECT_EQ(hex("\x01hi"), hex(log.connections[0]->first[0]));
    // The door and the connection it accepted.
    EXPECT_EQ(2, pool.memberCount());
    // The accepted socket's peer is the client.
    std::unique_ptr<zu_tcpip_address> peer(log.built[0]->socket()->remote_address());
    EXPECT_EQ(vxtest::loopbackIp(), peer->raw_ipv4());
    EXPECT_EQ(vxtest::localPortOf(fd), peer->port());
}

TEST_F(TCPDoorTest, OneConnectionIsTakenPerRoundKeptOrClosedAsTheDoorAndTheBlacklistSay) {
    struct Case {
        const char* name;
        bool allow;
        bool blacklisted;
        bool kept;
    } cases[] = {
        {"allowed", true, false, true},
        {"not allowed", false, false, false},
        {"blacklisted", true, true, false},
    };
    for (const auto& c : cases) {
        PersistedBlacklist::instance().load("/nonexistent/blacklist.txt");
        if (c.blacklisted) PersistedBlacklist::instance().addRange(vxtest::loopbackIp(), 8, true);
        RecordingDoor::Log log;  // outlives the pool
        STSocketPool pool;
        log.allow = c.allow;
        openDoor(pool, log);
        std::vector<int> fds;
        // Connected, so all three wait at the listener before the first round.
        for (int i = 0; i < 3; ++i) fds.push_back(client());
        // Counts the clients that have seen their connection end.
        auto closed = [&] { return int(std::count_if(fds.begin(), fds.end(), ended)); };
        for (int round = 1; round <= 3; ++round) {
            pool.doTask(1);
            if (c.kept) {
                EXPECT_EQ(round, log.accepted) << c.name;
            } else {
                EXPECT_EQ(0, log.accepted) << c.name;
                // The close reaches the client a little later, hence the wait. The equality after
                // it then proves that no more than one connection was refused per round.
                ASSERT_TRUE(vxtest::wait_until([&] { return closed() >= round; })) << c.name;
                EXPECT_EQ(round, closed()) << c.name;
            }
        }
        // Kept: the door plus three connections. Refused: the door alone.
        EXPECT_EQ(c.kept ? 4 : 1, pool.memberCount()) << c.name;
        if (c.kept) {
            EXPECT_EQ(0, closed()) << c.name;
        }
    }
}

TEST_F(TCPDoorTest, ADoorWithoutASocketSaysSoAndRemovesItself) {
    RecordingDoor::Log log;  // outlives the pool
    vxtest::RecordingConnection::Log other;
    vxtest::LoopbackTcpPair pair;
    STSocketPool pool;
    TCPDoor* held = new RecordingDoor(0, &log);
    // Registers the pointer so that it is set to null when the door goes; otherwise held would
    // dangle after the round.
    held->watchedBy(&held);
    // listen() was not called, so this door joins with no socket.
    pool.add(held);
    pool.processPending();
    // A door alone without a socket leaves the set empty: every round is a
    // time-out. A second member makes the round active.
    pool.add(new vxtest::RecordingConnection(pair.takeMember(), &other));
    pool.processPending();
    pool.doTask(1);
    EXPECT_TRUE(log.deleted);
    EXPECT_EQ(nullptr, held);
    EXPECT_EQ("TCPDoor: socket NULL", ui_.printed());
    EXPECT_EQ(1, pool.memberCount());
}

TEST_F(TCPDoorTest, ADoorWhoseSocketFailsIsRemovedAndItsOwnerForgetsIt) {
    RecordingDoor::Log log;  // outlives the pool
    STSocketPool pool;
    TCPDoor* held = openDoor(pool, log);
    held->watchedBy(&held);
    held->socket()->cancel();  // a listener shut down reports hang-up
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        return log.deleted;
    }));
    EXPECT_EQ(nullptr, held);
    EXPECT_EQ(0, pool.memberCount());
}

TEST_F(TCPDoorTest, ListeningOnAPortInUseIsAnErrorNamingThePortAndTheReason) {
    vxtest::PlainListener taken;
    RecordingDoor::Log log;
    {
        // The inner scope destroys the failed door before the next one is made.
        RecordingDoor door(taken.port, &log);
        EXPECT_FALSE(door.listen(1000));
        EXPECT_EQ(nullptr, door.socket());
        EXPECT_EQ("TCPDoor: can't listen on port " + std::to_string(taken.port) + ": " + strerror(EADDRINUSE),
                  ui_.errors());
    }
    RecordingDoor door(0, &log);
    EXPECT_TRUE(door.listen(1000));
    EXPECT_FALSE(door.listen(1000));  // it already has its socket
    zu_str text;
    EXPECT_STREQ("TCPDoor", door.describe(text));
}

}  // namespace
