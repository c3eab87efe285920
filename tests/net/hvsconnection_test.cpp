// The relayed variants of the client-to-client service: indirect
// connections and how they route and send, direct ones, and the door that
// keeps the accept bounds of every client-to-client door.
#include "net/hvsconnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/hash128.h"
#include "meta/usermeta.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/capture_ui.h"
#include "tests/support/held_port.h"
#include "tests/support/real_clock.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace {

const char kOwnHash[] = "00112233445566778899aabbccddeeff";
const char kPeerHash[] = "0123456789abcdef0123456789abcdef";

// A relay that routes to the hashes it is told, is usable or not, and
// keeps what it was given to send.
class TestRelay : public ConnectionRelay {
public:
    TestRelay(std::vector<std::string> routes, bool isUsable) : routes_(std::move(routes)), usable_(isUsable) {}
    // Deletes the packets collected in sent. The tests hand over frames from frame() and never
    // delete them, so a packet that reaches sendPacket lives until its relay goes out of scope.
    ~TestRelay() override {
        for (Packet* p : sent) delete p;
    }
    // Counts the question before answering it, so a test can tell a relay that was passed over
    // from one that was never asked.
    bool routeTo(const Hash128& userHash) override {
        ++asked;
        for (const std::string& r : routes_)
            if (Hash128::fromHex(r.c_str()).equals(userHash)) return true;
        return false;
    }
    // Independent of routeTo: a relay may take a peer as a route and still be unable to carry its
    // packets, which is the state the direct connection test needs.
    bool usable() override { return usable_; }
    void sendPacket(Packet* packet, const Hash128&) override { sent.push_back(packet); }
    int asked = 0;
    std::vector<Packet*> sent;

private:
    std::vector<std::string> routes_;
    bool usable_;
};

// Lends out relays that the test keeps on its own stack. The list can be replaced between two
// calls of updateRoute to change what a connection finds. An index must be below relayCount, since
// relay does not check it.
class Relays : public RelaySource {
public:
    int relayCount() override { return static_cast<int>(list.size()); }
    ConnectionRelay* relay(int index) override { return list[size_t(index)]; }
    std::vector<ConnectionRelay*> list;
};

class Listener : public ConnectionEventHandler {
public:
    void connectionAdded(ConnectionInterface*) override { ++added; }
    void connectionRemoved(ConnectionInterface*) override { ++removed; }
    void cantConnect(UserMeta*) override {}
    int added = 0, removed = 0;
};

class HVSConnectionTest : public ::testing::Test {
protected:
    // The protocol object is process-wide, so it is made once and kept for later tests. maxCon is
    // put back each time because the door test changes it, and verbose output is switched on
    // because the routing test compares its exact text.
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        UserMeta& me = OwnIdentity::instance().identity();
        me.setUserHash(Hash128::fromHex(kOwnHash));
        me.setPort(0);
        OwnIdentity::instance().maxCon = OwnIdentity::kDefaultMaxCon;
        ui_.setVerbose(true);
    }
    static UserMeta peer() {
        UserMeta p(0x04030201u, 0, 4662);  // 1.2.3.4
        p.setUserHash(Hash128::fromHex(kPeerHash));
        p.setName("far");
        return p;
    }
    // Makes a new frame with a payload of one byte, written before finalize is called. The caller
    // passes it to send and gives it up.
    static TCPPacket* frame() {
        auto* p = new TCPPacket(1, 0xE3);
        uint8_t op = 0x4E;
        p->payload().write(&op, 1);
        p->finalize();
        return p;
    }

    vxtest::CaptureUI ui_;
};

TEST_F(HVSConnectionTest, AnIndirectConnectionRoutesThroughTheFirstRelayThatTakesThePeer) {
    Relays relays;
    // All three are usable, so the choice rests on routeTo alone: the first has no route to the
    // peer, and the other two both take it.
    TestRelay refuses({}, true), takes({kPeerHash}, true), later({kPeerHash}, true);
    relays.list = {&refuses, &takes, &later};
    HVSConnectionService service(0xE3, 4662);
    service.setRelaySource(&relays);
    Listener listener;
    service.listeners().append(&listener);
    UserMeta far = peer();
    // The cast gives access to the routing state that the tests read. It yields null both for a
    // failed connect and for another type of connection, and the assertion stops the test before c
    // is used.
    auto* c = dynamic_cast<HVSConnection*>(service.connectIndirect(&far));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, listener.added);  // announced at once
    EXPECT_EQ(c, service.findConnection(&far));
    EXPECT_FALSE(c->isDirect());
    EXPECT_FALSE(c->isDialled());
    EXPECT_FALSE(c->keepAlive());
    EXPECT_STREQ("far", c->userMeta()->name());
    EXPECT_EQ(nullptr, c->socket());

    // Not yet routed: nothing can carry it.
    c->send(frame(), false);
    EXPECT_EQ("Sending a packet on an indirect connection with no relays\n", ui_.verbose());
    c->updateRoute(false);
    EXPECT_TRUE(c->routed());
    EXPECT_EQ(&takes, c->chosenRelay());
    EXPECT_EQ(0, later.asked);  // the first that takes it is kept
    c->send(frame(), false);
    EXPECT_EQ(1u, takes.sent.size());
    // A packet that must not be relayed has no way to go.
    ui_.clear();
    c->send(frame(), true);
    // The capture was cleared before this send. Without that, the same message from the unrouted
    // send would still be there and the comparison would prove nothing.
    EXPECT_EQ("Sending a packet on an indirect connection with no relays\n", ui_.verbose());
    EXPECT_EQ(1u, takes.sent.size());
    // The refused packet is not kept for later either, although the connection still has a chosen
    // relay.
    EXPECT_EQ(0, c->queuedPackets());

    // No relay takes it any more: the route is cleared.
    relays.list = {&refuses};
    // The list now holds just the relay without a route, so the earlier choice has to be dropped
    // rather than kept from the last search.
    c->updateRoute(true);
    EXPECT_FALSE(c->routed());
    EXPECT_EQ(nullptr, c->chosenRelay());

    // The last user leaving deletes it and tells the listeners.
    c->addUser();
    c->addUser();
    c->removeUser();
    // Two users were added, so the first to leave changes nothing here. The second deletes the
    // connection, and from then on c dangles, which is why the later checks ask the service and
    // the listener.
    EXPECT_EQ(1, service.indirectCount());
    c->removeUser();
    EXPECT_EQ(0, service.indirectCount());
    EXPECT_EQ(1, listener.removed);
    EXPECT_EQ(0, service.connections().count());
    service.shutdown();
}

TEST_F(HVSConnectionTest, ADirectConnectionSendsItselfWhenItsRelayIsNotUsable) {
    Relays relays;
    TestRelay idle({kPeerHash}, false);
    relays.list = {&idle};
    HVSConnectionService service(0xE3, 4662);
    service.setRelaySource(&relays);
    // The test owns this connection through the unique_ptr. It is declared after the service and
    // is therefore destroyed before it, though after the call to shutdown.
    std::unique_ptr<HVSConnection> c(service.newDirectConnection(0x04030201u, 4662, true));
    *c->userMeta() = peer();
    EXPECT_TRUE(c->isDirect());
    EXPECT_TRUE(c->isDialled());
    c->updateRoute(false);
    // A route is found even though the relay is not usable. Usability matters when sending: the
    // frame below goes to the connection's own queue and not to the relay.
    EXPECT_TRUE(c->routed());
    c->send(frame(), false);
    EXPECT_TRUE(idle.sent.empty());
    EXPECT_EQ(1, c->queuedPackets());
    // Its last user leaving does not delete a direct connection.
    c->addUser();
    c->removeUser();
    // Reading c after its last user has left is valid only because a direct connection survives
    // that, unlike an indirect one.
    EXPECT_EQ(0, c->userCount());
    service.shutdown();
}

TEST_F(HVSConnectionTest, ShutdownDeletesTheIndirectConnectionsLeft) {
    HVSConnectionService service(0xE3, 4662);
    UserMeta far = peer();
    ASSERT_NE(nullptr, service.connectIndirect(&far));
    // A null peer gives no connection and adds none, so the count below stays at 1.
    EXPECT_EQ(nullptr, service.connectIndirect(nullptr));
    EXPECT_EQ(1, service.indirectCount());
    service.shutdown();
    EXPECT_EQ(0, service.indirectCount());
    EXPECT_EQ(0, service.connections().count());
}

TEST_F(HVSConnectionTest, TheDoorKeepsTheBoundsOfEveryPeerDoor) {
    // In the last row the cap is min(11, 2) = 2, so the third dial closes one waiting client and
    // two stay. In the first row the one client is turned away without counting as an eviction.
    struct {
        int maxCon;
        int dials;
        int evictions;  // silent clients closed to make room
        int kept;       // accepted clients still waiting at the end
    } cases[] = {
        {0, 1, 0, 0},  // nothing accepted
        {1, 2, 0, 2},  // the cap min(11, 2) reached
        {1, 3, 1, 2},  // past it, the oldest goes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxCon * 10 + c.dials);
        OwnIdentity::instance().maxCon = c.maxCon;
        Relays relays;
        HVSConnectionService service(0xE3, 4662);
        service.setRelaySource(&relays);
        vxtest::HeldPort held;
        service.setDoorPort(held.port());
        service.socketPool()->processPending();
        ASSERT_NE(nullptr, dynamic_cast<HVSDoor*>(service.door()));
        vxtest::DoorClients clients;
        std::vector<int> fds;
        for (int i = 0; i < c.dials; ++i) {
            fds.push_back(clients.dial(held.port()));
            const int fd = fds.back();
            // The pool runs only when doTask is called, so the wait drives it. Dialling one client
            // at a time fixes which is the oldest. For the third dial of the last row, 2 waiting
            // and 1 evicted make 3. A client that is turned away never enters that sum, hence the
            // check for an ended socket.
            ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
                service.socketPool()->doTask(clock.next());
                return vxtest::DoorClients::ended(fd) ||
                       service.ungreeted().size() + service.ungreeted().evictions() == i + 1;
            }));
        }
        // Waits again because a closed client may still be counted when the loop ends. The extra 1
        // is there even in the row that keeps no client.
        ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            service.socketPool()->doTask(clock.next());
            return service.connectionCount() == 1 + c.kept;
        }));
        EXPECT_EQ(c.evictions, service.ungreeted().evictions());
        EXPECT_EQ(c.kept, service.ungreeted().waiting());
        int ended = 0;
        for (int fd : fds) ended += vxtest::DoorClients::ended(fd) ? 1 : 0;
        // Checks the clients' side of the sockets: 1 - 0 = 1, 2 - 2 = 0 and 3 - 2 = 1 of them see
        // the end. The first row shows why evictions alone would not do, as it has none.
        EXPECT_EQ(c.dials - c.kept, ended);
        service.shutdown();
    }
}

}  // namespace
