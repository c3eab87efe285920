/*
 * Runs the connection service against real sockets: doors on loopback ports, Python helper
 * processes as peers and port holders, and rounds of the socket pool driven by the tests. A call
 * such as setDoorPort() or addConnection() leaves work for the pool, so its socket effects are
 * checked after processPending(), a doTask() round or a helper thread has run. The own identity is
 * one object shared by the services of the process; the main fixture resets it before a test,
 * because opening a door writes its port there. The tests cover the door, the service's end, the
 * stored options, dialling and the choice of which peers make room.
 */
#include "net/hvconnectionservice.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/hash128.h"
#include "base/taskthread.h"
#include "meta/usermeta.h"
#include "net/connectqueue.h"
#include "net/hvconnection.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/punchconnection.h"
#include "net/socketpool.h"
#include "tests/support/background_child.h"
#include "tests/support/capture_ui.h"
#include "tests/support/held_port.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/options_sandbox.h"
#include "tests/support/pool_thread.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/socket_states.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace {

// Two different 128-bit hashes, as 32 hex digits. They must stay different, because connect()
// refuses a peer that carries the own hash.
const char kOwnHash[] = "00112233445566778899aabbccddeeff";
const char kPeerHash[] = "0123456789abcdef0123456789abcdef";

// Raw IPv4 of a dotted address (first octet lowest).
uint32_t ip4(const char* dotted) {
    in_addr a;
    EXPECT_EQ(1, inet_pton(AF_INET, dotted, &a));
    return a.s_addr;
}

// A door whose accepted connections are counted.
class CountingDoor : public HVDoor {
public:
    // The counter is borrowed from the service that makes the door, so it has to outlive the door.
    // It is atomic, which lets a pool on another thread raise it.
    CountingDoor(int port, uint8_t protocolByte, std::atomic<int>* accepted)
        : HVDoor(port, protocolByte), accepted_(accepted) {}
    Connection* newConnection(zu_socket* socket) override {
        // Counted before the base class makes the connection, so the number tells how often the
        // door was asked for one, whatever becomes of it.
        ++*accepted_;
        return HVDoor::newConnection(socket);
    }

private:
    std::atomic<int>* accepted_;
};

// An outgoing connection that counts its arrival in the pool.
class CountingConnection : public HVConnection {
public:
    CountingConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive, std::atomic<int>* connected)
        : HVConnection(ipv4, port, protocolByte, keepAlive), connected_(connected) {}
    void onConnected() override {
        // The arrival is counted before the base class acts on it, so a failure in there would not
        // hide that the connect succeeded.
        ++*connected_;
        HVConnection::onConnected();
    }

private:
    std::atomic<int>* connected_;
};

// A service whose two factory methods hand out counting doors and counting connections. With two
// of these the dialling side and the accepting side can be told apart: one dial should raise
// connected on the one and accepted on the other.
class CountingService : public HVConnectionService {
public:
    CountingService() : HVConnectionService(0xE3, 4662) {}
    TCPConnection* newConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive,
                                 int localPort) override {
        // A dial from a given local port goes to the base class, which makes a PunchConnection for
        // it; such connections are not counted.
        if (localPort) return HVConnectionService::newConnection(ipv4, port, protocolByte, keepAlive, localPort);
        return new CountingConnection(ipv4, port, protocolByte, keepAlive, &connected);
    }
    TCPDoor* newDoor(int port, uint8_t protocolByte) override {
        return new CountingDoor(port, protocolByte, &accepted);
    }
    // These are members of the derived class and so are destroyed before the base class destructor
    // runs. The tests therefore call shutdown() while the counters still exist.
    std::atomic<int> accepted{0};
    std::atomic<int> connected{0};
};

// Shared ground of the service tests: captured output, a set of client sockets and a known own
// identity. The tests make their own services and shut them down before the fixture closes the
// clients.
class HVConnectionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The protocol object belongs to the process and survives a test, so it is made once and
        // then reused.
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        UserMeta& me = OwnIdentity::instance().identity();
        me.setUserHash(Hash128::fromHex(kOwnHash));
        // Addresses and port go back to zero because earlier tests leave theirs behind: opening a
        // door sets the port, and the inner address test sets both addresses.
        me.setAddress(0);
        me.setInnerAddress(0);
        me.setPort(0);
        // Several tests lower the limit to reach a bound with few sockets, and the room tests
        // count on the default.
        OwnIdentity::instance().maxCon = OwnIdentity::kDefaultMaxCon;
    }
    void TearDown() override {
        clients_.closeAll();
    }

    // Runs the pool's additions and removals.
    static void settle(HVConnectionService& service) { service.socketPool()->processPending(); }
    // A door on a free port, in the pool.
    static int openDoor(HVConnectionService& service) {
        // The holder binds a free port and keeps it until this function returns, so no other
        // process can be given the number before the door is open. A door can open beside it
        // because the holder never listens.
        vxtest::HeldPort held;
        service.setDoorPort(held.port());
        settle(service);
        EXPECT_NE(nullptr, service.door());
        return held.port();
    }
    // The hash given here is not the own one, so connect() treats the peer as someone else
    // although it sits on the same machine.
    static UserMeta loopbackPeer(int port) {
        UserMeta peer(vxtest::loopbackIp(), 0, static_cast<uint16_t>(port));
        peer.setUserHash(Hash128::fromHex(kPeerHash));
        return peer;
    }
    int client(int port) { return clients_.dial(port); }
    static bool ended(int fd) { return vxtest::DoorClients::ended(fd); }

    vxtest::CaptureUI ui_;
    vxtest::DoorClients clients_;
};

// ---------------------------------------------------------------- the door

TEST_F(HVConnectionServiceTest, MovingTheDoorToABusyPortKeepsTheOldOneListening) {
    // Both kinds of holder must be refused. With SO_REUSEPORT on both sides a bind would succeed,
    // so the failure of a bind alone cannot show that the second kind is there.
    struct {
        const char* holder;
        std::vector<std::string> args;
    } cases[] = {
        {"a plain listener", {}},
        {"a listener sharing its port", {"--share"}},  // would take our SO_REUSEPORT silently
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.holder);
        auto busy = vxtest::LoopbackServer::python("port_holder.py", c.args);
        ASSERT_GT(busy->port(), 0);
        HVConnectionService service(0xE3, 4662);
        int old = openDoor(service);
        ASSERT_EQ(1, vxtest::listening_sockets(old));

        service.setDoorPort(busy->port());
        settle(service);
        // One full round with the old door in the pool, to show that the failed move left it
        // usable and not merely still pointed to.
        service.socketPool()->doTask(1);

        EXPECT_NE(std::string::npos,
                  ui_.printed().find("Error: Port In Use Already. Resetting to previous port " + std::to_string(old)))
            << ui_.printed();
        EXPECT_EQ(old, service.doorPort());
        ASSERT_NE(nullptr, service.door());
        EXPECT_EQ(old, service.door()->port());
        EXPECT_EQ(1, vxtest::listening_sockets(old));
        // A count of 2 here would mean that our door had joined the holder on its port.
        EXPECT_EQ(1, vxtest::listening_sockets(busy->port()));  // only the holder
        service.shutdown();
        EXPECT_EQ(0, busy->stop());
    }
}

// The counterpart of the failed move: with no earlier door to fall back to, the service must
// report port 0 and not the busy port, on which it does not listen.
TEST_F(HVConnectionServiceTest, ABusyPortWithoutAPreviousDoorLeavesNoDoorAndPortZero) {
    auto busy = vxtest::LoopbackServer::python("port_holder.py", {"--share"});
    ASSERT_GT(busy->port(), 0);
    HVConnectionService service(0xE3, 4662);
    service.setDoorPort(busy->port());
    EXPECT_NE(std::string::npos,
              ui_.printed().find("Error: Port In Use Already. There is no good previous port, please change in Options"))
        << ui_.printed();
    EXPECT_EQ(nullptr, service.door());
    EXPECT_EQ(0, service.doorPort());
    EXPECT_EQ(1, vxtest::listening_sockets(busy->port()));
    service.shutdown();
    EXPECT_EQ(0, busy->stop());
}

TEST_F(HVConnectionServiceTest, MovesClosesAndIgnoresPorts) {
    HVConnectionService service(0xE3, 4662);
    ASSERT_NE(nullptr, service.socketPool());
    int first = openDoor(service);
    EXPECT_EQ(first, service.doorPort());
    // The own identity has to follow the door, since its port is what the service reports and
    // saves.
    EXPECT_EQ(first, OwnIdentity::instance().identity().port());

    vxtest::HeldPort held;
    int second = held.port();
    service.setDoorPort(second);
    // Released only after the new door has been opened, so the port is never free for another
    // process in between.
    held.release();
    settle(service);
    EXPECT_EQ(1, vxtest::listening_sockets(second));
    EXPECT_EQ(0, vxtest::listening_sockets(first));
    EXPECT_EQ(second, service.doorPort());

    // Kept to show by its address that the next two calls leave the very same door in place.
    TCPDoor* door = service.door();
    // 70000 is above 65535, the highest port. Cut to 16 bits it would become 4464, so it must be
    // refused before any narrowing.
    service.setDoorPort(70000);
    // Asking for the port already in use must do nothing; closing and reopening the door would put
    // a different one in its place.
    service.setDoorPort(second);
    EXPECT_EQ(door, service.door());
    EXPECT_EQ(second, service.doorPort());

    service.setDoorPort(0);
    settle(service);
    EXPECT_EQ(nullptr, service.door());
    EXPECT_EQ(0, vxtest::listening_sockets(second));
    EXPECT_EQ(second, service.doorPort());  // the own port stays
    EXPECT_TRUE(ui_.printed().empty()) << ui_.printed();
    service.shutdown();
}

// The pool owns the door and may delete it by itself. The service must then drop its pointer, or
// door() and the next setDoorPort() would use freed memory.
TEST_F(HVConnectionServiceTest, ADoorThePoolDeletedIsForgotten) {
    HVConnectionService service(0xE3, 4662);
    int port = openDoor(service);
    service.socketPool()->remove(service.door());  // as after a socket error
    settle(service);
    EXPECT_EQ(nullptr, service.door());
    EXPECT_EQ(0, vxtest::listening_sockets(port));
    service.setDoorPort(port);  // no previous door to touch
    settle(service);
    ASSERT_NE(nullptr, service.door());
    EXPECT_EQ(1, vxtest::listening_sockets(port));
    service.shutdown();
}

TEST_F(HVConnectionServiceTest, MaxConZeroAcceptsNothing) {
    OwnIdentity::instance().maxCon = 0;  // bound min(10, 0)
    HVConnectionService service(0xE3, 4662);
    int port = openDoor(service);
    int fd = client(port);
    // The clock is captured by value and kept between calls of the lambda, so a round is given the
    // real time since the one before. The lambda is mutable because next() changes the clock.
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        service.socketPool()->doTask(clock.next());
        return ended(fd);
    }));
    // The one connection left is the door itself, which connectionCount() includes.
    EXPECT_EQ(1, service.connectionCount());
    service.shutdown();
}

// With maxCon 2 the cap is 4, so four silent clients fill it and two more force one eviction each.
// The door and four clients make a count of 5, above the bound of 4, which shows that silent
// connections are not held to that bound.
TEST_F(HVConnectionServiceTest, SilentConnectionsHaveACapOfTheirOwnAndTheBusiestAddressMakesRoom) {
    OwnIdentity::instance().maxCon = 2;  // bound and cap min(12, 4)
    HVConnectionService service(0xE3, 4662);
    int port = openDoor(service);
    const uint32_t a = ip4("127.0.0.1"), b = ip4("127.0.0.2"), c = ip4("127.0.0.3");
    std::vector<int> fds;
    // Dials one silent client and runs rounds until the door took it (and
    // an eviction it caused has left the pool).
    auto silent = [&](uint32_t from, int listed) {
        fds.push_back(clients_.dial(port, from));
        return vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            service.socketPool()->doTask(clock.next());
            // Both numbers are needed: the list is shortened when a connection is evicted, while
            // the pool keeps it until its removal is processed. The 1 is the door.
            return service.ungreeted().size() == listed && service.connectionCount() == 1 + listed;
        });
    };
    // The oldest waits alone at its address; three more come from another.
    ASSERT_TRUE(silent(b, 1));
    // The list grows to 2, 3 and 4, which is exactly the cap, so nothing is evicted yet.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(silent(a, 2 + i));
    EXPECT_EQ(4, service.ungreeted().waiting());
    for (int fd : fds) EXPECT_FALSE(ended(fd));
    // At the cap: the oldest of the address holding the most goes, not
    // the oldest of all.
    ASSERT_TRUE(silent(a, 4));
    // Index 0 came from b and indexes 1 to 3 from a. The fifth client finds a holding the most, so
    // a's oldest, index 1, goes and index 0 stays.
    EXPECT_TRUE(vxtest::wait_until([&] { return ended(fds[1]); }));
    // Now a holds indexes 2, 3 and 4 against one of b, so a newcomer from a third address pushes
    // out index 2 and not a client of its own address.
    ASSERT_TRUE(silent(c, 4));
    EXPECT_TRUE(vxtest::wait_until([&] { return ended(fds[2]); }));
    for (size_t i : {size_t(0), size_t(3), size_t(4), size_t(5)}) EXPECT_FALSE(ended(fds[i])) << i;
    EXPECT_EQ(2, service.ungreeted().evictions());
    EXPECT_EQ(4, service.ungreeted().waiting());
    service.shutdown();
}

std::vector<std::string> greetingPeer(int port, const char* source, int slowMs) {
    return {"python3", vxtest::support_path("hello_peer.py"), "dial", std::to_string(port), "--hold",
            "--hash", kPeerHash, "--claim", "1.2.3.4", "--expect-hash", kOwnHash,
            "--expect-port", std::to_string(port), "--seen", source, "--source", source,
            "--slow", std::to_string(slowMs)};
}

TEST_F(HVConnectionServiceTest, GreetedPeersCountAgainstTheBoundAndSilentOnesDoNot) {
    OwnIdentity::instance().maxCon = 1;  // bound and cap min(11, 2)
    HVConnectionService service(0xE3, 4662);
    int port = openDoor(service);
    vxtest::BackgroundChild peer(greetingPeer(port, "127.0.0.1", 0));
    {
        // The pool runs on its own thread while this one waits for the peer's output. It must be
        // stopped before this thread calls doTask() or reads the lists, which would otherwise be
        // used from two threads at once.
        vxtest::PoolThread running(*service.socketPool());
        ASSERT_TRUE(peer.wait_for_output("SEEN 127.0.0.1\n")) << peer.out();
        running.stop();
    }
    ASSERT_EQ(1, service.connections().count());
    EXPECT_EQ(0, service.ungreeted().size());
    // The door and one greeted peer: the bound is reached.
    int fd = client(port);
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        service.socketPool()->doTask(clock.next());
        return ended(fd);
    }));
    // The door and the greeted peer; the refused client has left no entry behind.
    EXPECT_EQ(2, service.connectionCount());
    service.shutdown();  // the peer's stream ends: it exits
    EXPECT_EQ(0, peer.finish().status);
}

TEST_F(HVConnectionServiceTest, AHelloOneByteEvery50MsSucceedsWhileSilentOnesKeepComing) {
    OwnIdentity::instance().maxCon = 3;  // bound and cap min(13, 6)
    HVConnectionService service(0xE3, 4662);
    int port = openDoor(service);
    vxtest::BackgroundChild slow(greetingPeer(port, "127.0.0.2", 50));
    {
        vxtest::PoolThread running(*service.socketPool());
        // A silent client every 100 ms from another address, past the cap,
        // for as long as the hello takes (about 2.5 s).
        bool greeted = false;
        // The wait of 100 ms is also the pace of the new clients. 600 rounds allow about a minute
        // before the test gives up.
        for (int i = 0; i < 600 && !greeted; ++i) {
            clients_.dial(port, ip4("127.0.0.1"));
            greeted = slow.wait_for_output("SEEN 127.0.0.2\n", 100);
        }
        running.stop();
        EXPECT_TRUE(greeted) << slow.out();
    }
    EXPECT_EQ(1, service.connections().count());
    EXPECT_GT(service.ungreeted().evictions(), 0);  // the cap was passed
    EXPECT_LE(service.ungreeted().waiting(), 6);    // and held
    service.shutdown();  // the peer's stream ends: it exits
    vxtest::ChildResult r = slow.finish();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("ANSWER ok\nSEEN 127.0.0.2\n", r.out);
}

TEST_F(HVConnectionServiceTest, APortOnlyTimeWaitHoldsIsFreeForTheDoorAndAListenerIsNot) {
    // Connections of an earlier door that this side closed linger in
    // TIME_WAIT on its port, as after a restart of the client.
    vxtest::HeldPort lingering;
    {
        HVConnectionService earlier(0xE3, 4662);
        earlier.setDoorPort(lingering.port());
        lingering.release();
        settle(earlier);
        ASSERT_NE(nullptr, earlier.door());
        int fd = client(lingering.port());
        // The length is given as a number because the message contains zero bytes, at which strlen
        // would stop.
        ASSERT_EQ(6, ::send(fd, "\xE3\x01\x00\x00\x00\x05", 6, 0));  // not a hello: dropped
        ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            earlier.socketPool()->doTask(clock.next());
            return ended(fd);
        }));
        // The service closed its end first, so that end is the one to enter TIME_WAIT, but only
        // once this end has closed too. Without this line the wait below would never see such a
        // socket.
        clients_.closeLast();
        earlier.shutdown();
    }
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::time_wait_sockets(lingering.port()) > 0; }));
    // No listener may be left, or the first case would test something other than TIME_WAIT.
    ASSERT_EQ(0, vxtest::listening_sockets(lingering.port()));

    auto plain = vxtest::LoopbackServer::python("port_holder.py", {});
    auto sharing = vxtest::LoopbackServer::python("port_holder.py", {"--share"});
    vxtest::HeldPort bound;  // bound with address reuse, never listening
    ASSERT_GT(plain->port(), 0);
    ASSERT_GT(sharing->port(), 0);
    const struct {
        const char* label;
        int port;
        bool free;
    } cases[] = {
        {"only TIME_WAIT", lingering.port(), true},
        {"bound, not listening", bound.port(), true},
        {"a plain listener", plain->port(), false},
        {"a listener sharing its port", sharing->port(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // portFree() and the real opening of a door are checked for the same port, since an answer
        // that differed from what setDoorPort() does would mislead a caller.
        EXPECT_EQ(c.free, HVDoor::portFree(c.port));
        // The busy cases print an error, so output kept from an earlier case would spoil the check
        // for silence.
        ui_.clear();
        HVConnectionService service(0xE3, 4662);
        service.setDoorPort(c.port);
        settle(service);
        EXPECT_EQ(c.free, service.door() != nullptr);
        // The service is new in each case and has no previous door, so a refused port leaves 0.
        EXPECT_EQ(c.free ? c.port : 0, service.doorPort());
        EXPECT_EQ(c.free, ui_.printed().empty()) << ui_.printed();
        EXPECT_EQ(1, vxtest::listening_sockets(c.port));  // ours, or only the holder's
        service.shutdown();
    }
    EXPECT_EQ(0, plain->stop());
    EXPECT_EQ(0, sharing->stop());
}

// ---------------------------------------------------------------- its end

// Counts its own deletion.
class WatchedConnection : public HVConnection {
public:
    // Nothing dials this connection. It only serves to be owned, and the counter outlives the
    // service so that it can be read after the deletion.
    explicit WatchedConnection(std::atomic<int>* gone)
        : HVConnection(vxtest::loopbackIp(), 1, 0xE3, true), gone_(gone) {}
    ~WatchedConnection() override { ++*gone_; }

private:
    std::atomic<int>* gone_;
};

// Two connections are added before the pool is settled and one after it, so the destructor meets
// settled ones as well as an addition not yet processed. A count of 3 shows that both kinds are
// deleted.
TEST_F(HVConnectionServiceTest, DeletedWithoutShutdownItClosesItsDoorAndDeletesWhatItHolds) {
    std::atomic<int> gone{0};
    int port;
    {
        HVConnectionService service(0xE3, 4662);
        port = openDoor(service);
        service.addConnection(new WatchedConnection(&gone));  // still pending
        auto* member = new WatchedConnection(&gone);
        service.addConnection(member);
        settle(service);
        service.addConnection(new WatchedConnection(&gone));
        // Shows that the door really listened, without which the count of 0 after the deletion
        // would prove nothing.
        ASSERT_EQ(1, vxtest::listening_sockets(port));
    }
    EXPECT_EQ(3, gone.load());
    EXPECT_EQ(0, vxtest::listening_sockets(port));
#if defined(__SANITIZE_ADDRESS__)
    // The pool, the queue and the door are nobody's now: any of them left
    // is a leak.
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#endif
}

// Passes without sleeping.
class NoSleep : public TaskPacer {
public:
    // Overriding the pause with nothing lets runOnce() return as soon as its tasks are done.
    void sleep_ms(int) override {}
};

// There is no EXPECT here: the test passes if the later runs return. A pool still in the thread's
// list after its service has gone would be called through a dangling pointer, which crashes or is
// reported under AddressSanitizer.
TEST_F(HVConnectionServiceTest, TheTaskThreadNeverRunsAPoolThatHasGone) {
    NoSleep pacer;
    Application app(nullptr, nullptr, &pacer);
    {
        HVConnectionService service(0xE3, 4662);
        app.taskThread().runOnce();  // the pool is a task now
        service.shutdown();
        service.shutdown();  // again: nothing
    }
    // The first run after the service has gone; by now the pool must have been taken off the list.
    app.taskThread().runOnce();
    {
        // Shut down before the pool ever ran, and deleted without a shutdown.
        HVConnectionService first(0xE3, 4662);
        first.shutdown();
        HVConnectionService second(0xE3, 4662);
    }
    app.taskThread().runOnce();
    // A pool is taken up as a task during a run, so this second run would reach one that the first
    // had wrongly taken up.
    app.taskThread().runOnce();
}

// ---------------------------------------------------------------- the options

class ServiceOptionsTest : public vxtest::OptionsSandboxTest {
protected:
    void SetUp() override {
        vxtest::OptionsSandboxTest::SetUp();
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
    // The text of each element, as Python's ElementTree reads "pref.xml".
    std::string stored(const std::string& element) {
        // Reading the file with a foreign parser checks what was really written, independently of
        // the program's own reader. A missing element gives "-", and print adds the line end that
        // the expected strings carry.
        vxtest::ChildResult r = vxtest::run_child(
            {"python3", "-c",
             "import sys, xml.etree.ElementTree as E\n"
             "print(E.parse(sys.argv[1]).getroot().findtext(sys.argv[2], '-'))",
             path("pref.xml"), element});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }

    vxtest::CaptureUI ui_;
};

// A missing port falls back to the one given to the constructor. A missing or negative connecting
// limit becomes 0; -2 must not wrap round to a huge unsigned number.
TEST_F(ServiceOptionsTest, LoadOpensTheDoorOnTheStoredPortAndSetsTheConnectingLimit) {
    // Both ports stay held through the loop, so they remain reserved while one service closes its
    // door and the next opens another on the same number.
    vxtest::HeldPort stored, fallback;
    const std::string p = std::to_string(stored.port());
    const struct {
        std::string keys;
        int door;
        uint32_t limit;
    } cases[] = {
        {"<doorPort>" + p + "</doorPort><maxConnecting>3</maxConnecting>", stored.port(), 3},
        {"<maxConnecting>7</maxConnecting>", fallback.port(), 7},  // the service's default port
        {"<doorPort>" + p + "</doorPort>", stored.port(), 0},
        {"<doorPort>" + p + "</doorPort><maxConnecting>-2</maxConnecting>", stored.port(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        optionsWith(c.keys);
        HVConnectionService service(0xE3, fallback.port());
        service.loadOptions();
        service.socketPool()->processPending();
        ASSERT_NE(nullptr, service.door());
        EXPECT_EQ(c.door, service.door()->port());
        EXPECT_EQ(c.door, service.doorPort());
        EXPECT_EQ(c.door, OwnIdentity::instance().identity().port());
        EXPECT_EQ(1, vxtest::listening_sockets(c.door));
        EXPECT_EQ(c.limit, service.connectQueue()->limit());
        // The next case may open its door on the same port, so this one has to be closed first.
        service.shutdown();
        EXPECT_TRUE(ui_.printed().empty()) << ui_.printed();
    }
}

TEST_F(ServiceOptionsTest, SaveStoresTheOwnPortAndTheConnectingLimitForTheNextLoad) {
    vxtest::HeldPort first, moved;
    optionsWith("<doorPort>" + std::to_string(first.port()) + "</doorPort><maxConnecting>2</maxConnecting>");
    {
        HVConnectionService service(0xE3, 4662);
        service.loadOptions();
        service.setDoorPort(moved.port());
        service.connectQueue()->setLimit(5);
        // This only hands the values to the options; the save() that follows writes them to the
        // file.
        service.saveOptions();
        ASSERT_TRUE(options_->save());
        service.shutdown();
    }
    EXPECT_EQ(std::to_string(moved.port()) + "\n", stored("doorPort"));
    EXPECT_EQ("5\n", stored("maxConnecting"));

    // The next run reads them back; a closed door keeps the own port.
    options_->load();
    HVConnectionService next(0xE3, 4662);
    next.loadOptions();
    next.socketPool()->processPending();
    ASSERT_NE(nullptr, next.door());
    EXPECT_EQ(moved.port(), next.door()->port());
    EXPECT_EQ(5u, next.connectQueue()->limit());
    // Closing the door leaves the own port unchanged, so the save below must store the moved port
    // again and not 0.
    next.setDoorPort(0);
    next.connectQueue()->setLimit(0);
    next.saveOptions();
    ASSERT_TRUE(options_->save());
    next.shutdown();
    EXPECT_EQ(std::to_string(moved.port()) + "\n", stored("doorPort"));
    EXPECT_EQ("0\n", stored("maxConnecting"));
}

// While no door is open the service reports port 0, but saving that 0 would lose the port chosen
// by the user. The stored port may change only to one on which a door was really opened.
TEST_F(ServiceOptionsTest, APortTheDoorFailedToOpenIsNeverStored) {
    // Each run: the stored port is busy at the load, then perhaps a move.
    auto busy = vxtest::LoopbackServer::python("port_holder.py", {"--share"});
    ASSERT_GT(busy->port(), 0);
    vxtest::HeldPort listened;
    const std::string b = std::to_string(busy->port());
    const struct {
        const char* name;
        // For the busy port the move fails and the file keeps what it had, so this column equals
        // the busy port by retention and not because of the move.
        int moveTo;       // 0: no move
        int stored;       // "doorPort" after the save
    } cases[] = {
        {"no door all run", 0, busy->port()},
        {"a move to a free port", listened.port(), listened.port()},
        {"a move to the busy port again", busy->port(), busy->port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        optionsWith("<doorPort>" + b + "</doorPort>");
        HVConnectionService service(0xE3, 4662);
        service.loadOptions();
        EXPECT_EQ(0, service.doorPort());  // this run's state
        // setDoorPort(0) would be a request to close the door, a different thing from making no
        // move, so the call is left out.
        if (c.moveTo) service.setDoorPort(c.moveTo);
        service.saveOptions();
        ASSERT_TRUE(options_->save());
        service.shutdown();
        EXPECT_EQ(std::to_string(c.stored) + "\n", stored("doorPort"));
    }
    // A failed move from a listening door keeps the port it listened on.
    vxtest::HeldPort first;
    optionsWith("<doorPort>" + std::to_string(first.port()) + "</doorPort>");
    HVConnectionService service(0xE3, 4662);
    service.loadOptions();
    // The service falls back to the first port, which is still its own port when the options are
    // saved.
    service.setDoorPort(busy->port());
    service.saveOptions();
    ASSERT_TRUE(options_->save());
    service.shutdown();
    EXPECT_EQ(std::to_string(first.port()) + "\n", stored("doorPort"));
    EXPECT_EQ(0, busy->stop());
}

// ---------------------------------------------------------------- connecting

TEST_F(HVConnectionServiceTest, AcceptsAtItsDoorAndDialsThroughItsQueueToAnotherService) {
    CountingService a;
    CountingService b;
    openDoor(a);
    int portB = openDoor(b);
    UserMeta peer = loopbackPeer(portB);
    int result = -1;
    EXPECT_EQ(nullptr, a.connect(&peer, result, true, 0));
    EXPECT_EQ(1, result);
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        // One reading serves both services. A second call of next() would give the other only the
        // moment since the first.
        const int ms = clock.next();
        a.socketPool()->doTask(ms);
        b.socketPool()->doTask(ms);
        return b.accepted.load() == 1 && a.connected.load() == 1;
    }));
    // The opposite counters stay at 0, so the one connection was opened by a and accepted by b and
    // there was no dial back.
    EXPECT_EQ(0, a.accepted.load());
    EXPECT_EQ(0, b.connected.load());
    a.shutdown();
    b.shutdown();
}

// The own hash alone marks the peer as this client. It is refused with result 3 before anything
// reaches the queue, otherwise the service would connect to its own door.
TEST_F(HVConnectionServiceTest, ThisClientItselfIsNotDialled) {
    HVConnectionService service(0xE3, 4662);
    UserMeta self = loopbackPeer(4662);
    self.setUserHash(Hash128::fromHex(kOwnHash));
    int result = -1;
    EXPECT_EQ(nullptr, service.connect(&self, result, true, 0));
    EXPECT_EQ(3, result);
    EXPECT_EQ(0, service.connectQueue()->waitingCount() + service.connectQueue()->runningCount());
    service.shutdown();
}

TEST_F(HVConnectionServiceTest, NewConnectionDialsFromTheLocalPortWhenOneIsGiven) {
    HVConnectionService service(0xE3, 4662);
    // These connections are never given to a pool, so the test owns them and unique_ptr deletes
    // them.
    std::unique_ptr<TCPConnection> plain(service.newConnection(vxtest::loopbackIp(), 1, 0xE3, true, 0));
    std::unique_ptr<TCPConnection> punch(service.newConnection(vxtest::loopbackIp(), 1, 0xE3, true, 4321));
    EXPECT_EQ(nullptr, dynamic_cast<PunchConnection*>(plain.get()));
    ASSERT_NE(nullptr, dynamic_cast<PunchConnection*>(punch.get()));
    // The static cast is sound because the line above ends the test if the type differs.
    EXPECT_EQ(4321, static_cast<PunchConnection*>(punch.get())->localPort());
    service.shutdown();
}

// The last argument of connect() is the local port to dial from. Here it is the door's port, so
// the outgoing socket has to share that port with the listening one.
TEST_F(HVConnectionServiceTest, APunchConnectionLeavesFromTheDoorPort) {
    auto listener = vxtest::LoopbackServer::python("port_holder.py", {"--accept"});
    ASSERT_GT(listener->port(), 0);
    HVConnectionService service(0xE3, 4662);
    int door = openDoor(service);
    UserMeta peer = loopbackPeer(listener->port());
    int result = -1;
    EXPECT_EQ(nullptr, service.connect(&peer, result, true, door));
    EXPECT_EQ(1, result);
    // The listener sees the connect at once; the pool need not run for it.
    // The whole line is awaited: the output may come in pieces.
    EXPECT_TRUE(listener->wait_for("PEER " + std::to_string(door) + "\n")) << listener->out();
    // Comparing the whole output also rules out a second connection, which would add another PEER
    // line.
    EXPECT_EQ("PORT " + std::to_string(listener->port()) + "\nPEER " + std::to_string(door) + "\n", listener->out());
    EXPECT_EQ(1, vxtest::listening_sockets(door));  // the door still listens beside it
    // The connect has reached the listener, but the queue still counts it as running until the
    // pool has handled the outcome.
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        service.socketPool()->doTask(clock.next());
        return service.connectQueue()->runningCount() == 0;
    }));
    service.shutdown();
    EXPECT_EQ(0, listener->stop());
}

// ---------------------------------------------------------------- room and choice

// Keeps the connections it would dial instead of queueing them.
class HoldingService : public HVConnectionService {
public:
    // With queueConnect() replaced, connect() still makes its whole choice of address and
    // connection, but nothing goes on the network. Tests can thus use addresses that do not exist
    // here.
    HoldingService() : HVConnectionService(0xE3, 4662) {}
    ~HoldingService() override {
        // The connections never reached a queue or a pool, so nobody else deletes them.
        for (TCPConnection* c : held) delete c;
    }
    bool queueConnect(TCPConnection* connection) override {
        // Returning true tells connect() that the connection was taken, so ownership passes to
        // held.
        held.push_back(connection);
        return true;
    }
    std::vector<TCPConnection*> held;
};

// Builds services with many members without opening a socket for them. The pool owns the members;
// the service's list and listed_ only borrow the pointers.
class RoomTest : public HVConnectionServiceTest {
protected:
    // members pool members, the first listed ones droppable as asked.
    void fill(HVConnectionService& service, int members, int listed, int droppable) {
        for (int i = 0; i < members; ++i) {
            auto* c = new HVConnection(vxtest::loopbackIp(), 1000 + i, 0xE3, true);
            // One millisecond past the limit makes a peer droppable, and 0 makes it freshly
            // active.
            c->setIdleTimer(i < droppable ? HVConnection::kDroppableIdleMs + 1 : 0);
            if (i < listed) {
                service.connections().append(static_cast<ConnectionInterface*>(c));
                listed_.push_back(c);
            }
            service.socketPool()->add(c);
        }
        settle(service);
    }
    // Takes the borrowed pointers out again. The tests call it before shutdown(), while the
    // connections still exist, and clear listed_ so that the next case starts empty.
    void unlist(HVConnectionService& service) {
        for (HVConnection* c : listed_) service.connections().remove(static_cast<ConnectionInterface*>(c));
        listed_.clear();
    }
    std::vector<HVConnection*> listed_;  // the pool's
};

// The excess is the number of members above 45. With 47 it is 2: three droppable peers lose two,
// and a single droppable one is still closed although that does not make enough room, so the
// answer is false.
TEST_F(RoomTest, MakeRoomClosesDroppablePeersUpToTheExcess) {
    struct {
        int members, droppable;
        bool room;
        int closed;
    } cases[] = {
        {44, 3, true, 0},
        {45, 3, true, 0},   // excess 0: nothing closed
        {47, 2, true, 2},
        {47, 3, true, 2},   // no more than the excess
        {47, 1, false, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.members << " members, " << c.droppable << " droppable");
        HVConnectionService service(0xE3, 4662);
        fill(service, c.members, 5, c.droppable);
        // There is no door in these services, so the count equals the members alone.
        EXPECT_EQ(c.members, service.connectionCount());
        EXPECT_EQ(c.room, service.makeRoom());
        int closed = 0;
        // A closed peer is still in the pool at this point; it is recognised by the packet queued
        // for it. The comparison adds 1 or 0.
        for (HVConnection* h : listed_) closed += h->queuedPackets() > 0;
        EXPECT_EQ(c.closed, closed);
        unlist(service);
        service.shutdown();
    }
}

// 47 members with none droppable means no room at all. The lookup of a live peer must come before
// the check for room, or a full service would turn away callers asking for a connection it already
// has.
TEST_F(RoomTest, ConnectAnswersALivePeerEvenWithoutRoomAndRefusesANewOne) {
    HVConnectionService service(0xE3, 4662);
    fill(service, 47, 1, 0);
    HVConnection* live = listed_[0];
    live->userMeta()->setUserHash(Hash128::fromHex(kPeerHash));
    // Address, port and hash are all copied from the live connection, so only the lookup can
    // answer this call.
    UserMeta peer(live->userMeta()->address(), 0, live->userMeta()->port());
    peer.setUserHash(Hash128::fromHex(kPeerHash));
    int result = -1;
    EXPECT_EQ(static_cast<ConnectionInterface*>(live), service.connect(&peer, result, true, 0));
    EXPECT_EQ(0, result);

    UserMeta other = loopbackPeer(4662);
    other.setUserHash(Hash128::fromHex("ffeeddccbbaa99887766554433221100"));
    EXPECT_EQ(nullptr, service.connect(&other, result, true, 0));
    EXPECT_EQ(4, result);
    EXPECT_NE(std::string::npos, ui_.verbose().find("Can't make new connection.\n"));
    EXPECT_EQ(0, service.connectQueue()->waitingCount() + service.connectQueue()->runningCount());
    unlist(service);
    service.shutdown();
}

// A hash is stated by the peer itself and can be copied, so it identifies a live connection only
// together with the address where that connection was seen.
TEST_F(RoomTest, ALivePeerIsFoundOnlyWhereItWasSeen) {
    const uint32_t seenAt = ip4("198.51.100.7"), lowId = 0x00002345;
    HoldingService service;
    // A greeted peer that stated a low id and was seen at seenAt.
    auto* live = new HVConnection(seenAt, 4662, 0xE3, true);
    live->userMeta()->setUserHash(Hash128::fromHex(kPeerHash));
    live->userMeta()->setClaimedAddress(lowId);
    service.connections().append(static_cast<ConnectionInterface*>(live));
    listed_.push_back(live);
    service.socketPool()->add(live);
    settle(service);
    const struct {
        const char* label;
        uint32_t address;
        int result;
        bool found;
        // A running total, because one service serves all rows: the third row raises it to 1 and
        // the fourth, which dials nothing, leaves it there.
        size_t dialled;  // connections queued so far
    } cases[] = {
        {"where it was seen", seenAt, 0, true, 0},
        // A low id merely stated in a hello names nobody: only a call-back
        // that named it ties a low id to a connection.
        {"by the low id it stated", lowId, 3, false, 0},  // no gateway to ask
        // The same hash elsewhere is someone else, who is dialled.
        {"its hash at another address", ip4("203.0.113.9"), 1, false, 1},
        {"its hash at another low id", 0x00005432, 3, false, 1},  // no gateway to ask
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UserMeta peer(c.address, 0, 4662);
        peer.setUserHash(Hash128::fromHex(kPeerHash));
        int result = -1;
        ConnectionInterface* got = service.connect(&peer, result, true, 0);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.found ? static_cast<ConnectionInterface*>(live) : nullptr, got);
        EXPECT_EQ(c.dialled, service.held.size());
    }
    ASSERT_EQ(1u, service.held.size());
    EXPECT_EQ(ip4("203.0.113.9"), service.held[0]->peerIp());
    unlist(service);
    service.shutdown();
}

// Two clients behind the same public address may not reach each other through it, so the inner
// address is dialled when both public addresses are equal and both sides have an inner one. Each
// of the other rows breaks one of these conditions.
TEST_F(RoomTest, APeerBehindOurPublicAddressIsDialledOnItsInnerOne) {
    const uint32_t publicIp = ip4("203.0.113.7"), innerIp = ip4("192.168.1.20"), ownInner = ip4("192.168.1.10");
    struct {
        uint32_t ownInner, peerAddress, peerInner, dialled;
    } cases[] = {
        {ownInner, publicIp, innerIp, innerIp},
        {0, publicIp, innerIp, publicIp},         // we have no inner address
        {ownInner, publicIp, 0, publicIp},        // the peer has none
        {ownInner, ip4("198.51.100.1"), innerIp, ip4("198.51.100.1")},  // another public address
    };
    for (auto& c : cases) {
        UserMeta& me = OwnIdentity::instance().identity();
        me.setAddress(publicIp);
        me.setInnerAddress(c.ownInner);
        // A new service for each row, so held[0] is the connection of this row.
        HoldingService service;
        UserMeta peer(c.peerAddress, c.peerInner, 4662);
        peer.setUserHash(Hash128::fromHex(kPeerHash));
        int result = -1;
        EXPECT_EQ(nullptr, service.connect(&peer, result, true, 0));
        EXPECT_EQ(1, result);
        ASSERT_EQ(1u, service.held.size());
        EXPECT_EQ(c.dialled, service.held[0]->peerIp());
        auto* hv = dynamic_cast<HVConnection*>(service.held[0]);
        ASSERT_NE(nullptr, hv);
        // Only the dialled address changes. The peer's description must keep its public and inner
        // addresses as they were given.
        EXPECT_EQ(c.peerAddress, hv->userMeta()->address());
        EXPECT_EQ(c.peerInner, hv->userMeta()->innerAddress());
        service.shutdown();
    }
}

}  // namespace

TEST_F(RoomTest, ADroppedPeersChosenNameIsShownWithoutControlCharacters) {
    // The checks below read this capture and not the one of the fixture.
    vxtest::CaptureUI ui;
    HVConnectionService service(0xE3, 4662);
    // 46 members are one too many, so makeRoom() drops the single droppable peer and prints its
    // name.
    fill(service, 46, 1, 1);
    // The name holds an escape sequence that clears a terminal and a carriage return that would
    // let later text overwrite the line.
    listed_[0]->userMeta()->setName("evil\x1b[2J\rname");
    EXPECT_TRUE(service.makeRoom());
    EXPECT_NE(std::string::npos, ui.verbose().find("Too many peers dropping: evil"));
    for (char c : ui.verbose()) {
        if (c != '\n') {
            // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
            // be negative and fail the comparison. The line end is exempt because the message
            // itself is a line.
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << ui.verbose();
        }
    }
    unlist(service);
    service.shutdown();
}
