// The connection service's base: the handler table and the dispatch by
// opcode, messages from this client itself, sending to every connection,
// the list of live connections with its listeners, who a peer is, the
// listing of "vp" (peer names through the control-character filter), and
// the options and blacklist it loads.
#include "net/connectionservice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/hash128.h"
#include "meta/usermeta.h"
#include "net/blacklist.h"
#include "net/connectioninterface.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/capture_ui.h"
#include "tests/support/framed_member.h"
#include "tests/support/sandbox.h"
#include "tests/support/stub_connections.h"
#include "zumin/file/file.h"
#include "zumin/tcpip.h"

namespace {

Hash128 hashOf(int n) {
    Hash128 h;
    h.data[0] = uint8_t(n);
    h.data[15] = 0x5a;
    return h;
}

// A live connection as the service sees it: its peer record, what was sent
// to it (owned) and how often it was closed.
class FakeConnection : public vxtest::StubConnection {
public:
    FakeConnection(const char* name, const Hash128& hash, uint32_t address = 0x0100007f,
                   uint16_t port = 4662) {
        peer.setName(name);
        peer.setUserHash(hash);
        peer.setAddress(address);
        peer.setPort(port);
    }
    ~FakeConnection() {
        for (Packet* p : sent) delete p;
    }

    int close() override {
        ++closes;
        return closeAnswer;
    }
    void send(Packet* packet, bool noRelay) override {
        sent.push_back(packet);
        relayFlags.push_back(noRelay);
    }
    uint32_t remoteIp() override { return peer.address(); }
    uint16_t remotePort() override { return socketPort ? socketPort : peer.port(); }
    bool isDialled() override { return dialled; }

    std::vector<Packet*> sent;
    bool dialled = false;
    uint16_t socketPort = 0;  // the socket's remote port; 0: the claimed one
    std::vector<bool> relayFlags;
    int closes = 0;
    int closeAnswer = 7;
};

class TestService : public vxtest::StubConnectionService {
public:
    int connectionCount() override { return count; }
    void useSocketPool(STSocketPool* pool) { socketPool_ = pool; }

    int count = 0;
};

// Remembers every call, and answers what it was told to.
class RecordingHandler : public MessageHandler {
public:
    explicit RecordingHandler(int answer) : answer_(answer) {}
    int handle(UserMeta* sender, int opcode, zu_file* stream) override {
        std::string body;
        char c;
        while (stream && stream->read(&c, 1) == 1) body += c;
        calls.push_back(std::string(sender ? sender->name() : "-") + " " + std::to_string(opcode) +
                        " " + body);
        return answer_;
    }
    std::vector<std::string> calls;

private:
    int answer_;
};

// Writes what it is told into one shared log, under its name.
class LoggingListener : public ConnectionEventHandler {
public:
    LoggingListener(const char* name, std::vector<std::string>* log) : name_(name), log_(log) {}
    void connectionAdded(ConnectionInterface* c) override { note("added", c->userMeta()); }
    void connectionRemoved(ConnectionInterface* c) override { note("removed", c->userMeta()); }
    void cantConnect(UserMeta* peer) override { note("cant", peer); }

private:
    void note(const char* what, UserMeta* peer) {
        log_->push_back(name_ + " " + what + " " + (peer ? peer->name() : "-"));
    }
    std::string name_;
    std::vector<std::string>* log_;
};

class ConnectionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        OwnIdentity::instance().identity().setUserHash(hashOf(99));
        OwnIdentity::instance().identity().setName("me");
    }
    // A stream over a message body, positioned at its start.
    zu_ram_file_class& body(const std::string& bytes) {
        bodies_.push_back(bytes);
        streams_.emplace_back(new zu_ram_file_class(&bodies_.back()[0], unsigned(bytes.size()), 0));
        return *streams_.back();
    }

    TestService service_;
    vxtest::CaptureUI ui_;
    std::deque<std::string> bodies_;
    std::vector<std::unique_ptr<zu_ram_file_class>> streams_;
};

TEST_F(ConnectionServiceTest, MessagesReachTheHandlerOfTheirOpcode) {
    RecordingHandler transfers(1), friends(5), later(9);
    service_.setHandler(0x46, &transfers);
    service_.setHandler(0x4E, &friends);
    service_.setHandler(0x4E, &later);  // the last registration wins
    service_.setHandler(255, &transfers);
    service_.setHandler(256, &friends);  // no such opcode: ignored
    service_.setHandler(-1, &friends);
    UserMeta alice;
    alice.setName("alice");
    alice.setUserHash(hashOf(1));
    const struct {
        int opcode;
        const char* payload;
        int answer;
    } cases[] = {
        {0x46, "data", 1}, {0x4E, "hi", 9}, {255, "", 1}, {0x47, "none", 0}, {0, "", 0}, {256, "", 0},
        {-5, "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, service_.dispatch(&alice, c.opcode, &body(c.payload))) << c.opcode;
    EXPECT_EQ((std::vector<std::string>{"alice 70 data", "alice 255 "}), transfers.calls);
    EXPECT_TRUE(friends.calls.empty());
    EXPECT_EQ((std::vector<std::string>{"alice 78 hi"}), later.calls);
    service_.setHandler(0x46, nullptr);
    EXPECT_EQ(0, service_.dispatch(&alice, 0x46, &body("x")));
    EXPECT_EQ(2u, transfers.calls.size());
}

TEST_F(ConnectionServiceTest, AMessageFromThisClientItselfClosesItsConnection) {
    RecordingHandler handler(1);
    service_.setHandler(0x46, &handler);
    FakeConnection self("me", hashOf(99), 0x0100007f, 4662);
    FakeConnection other("bob", hashOf(2), 0x0100007f, 4662);  // same address, another user
    service_.connectionAdded(&other);
    service_.connectionAdded(&self);
    EXPECT_EQ(7, service_.dispatch(&self.peer, 0x46, &body("x")));
    EXPECT_EQ(1, self.closes);
    EXPECT_EQ(0, other.closes);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(1, service_.dispatch(&other.peer, 0x46, &body("y")));
    EXPECT_EQ(0, other.closes);
    EXPECT_EQ(1u, handler.calls.size());
    service_.connectionRemoved(&self);
    service_.connectionRemoved(&other);
}

TEST_F(ConnectionServiceTest, APeerIsItsUserHashSeenAtItsAddress) {
    FakeConnection a("a", hashOf(1), 0x04030201, 4662);
    FakeConnection b("b", hashOf(2), 0x04030201, 4662);   // behind the same address and port
    FakeConnection c("c", Hash128(), 0x08080808, 5000);  // no hash known
    FakeConnection d("d", hashOf(4), 0x05050505, 4662);  // stated a low id
    d.peer.setClaimedAddress(0x00001234);
    for (FakeConnection* f : {&a, &b, &c, &d}) service_.connectionAdded(f);
    const struct {
        Hash128 hash;
        uint32_t address;
        uint16_t port;
        ConnectionInterface* found;
    } cases[] = {
        {hashOf(2), 0x04030201, 4662, &b},
        {hashOf(2), 0x04030201, 1, &b},        // the port is not who it is
        // A hash passed around, from elsewhere, is not the peer.
        {hashOf(2), 0x09090909, 4662, nullptr},
        {hashOf(3), 0x04030201, 4662, nullptr},
        {Hash128(), 0x08080808, 5000, &c},     // without a hash: address and port
        {Hash128(), 0x08080808, 5001, nullptr},
        {Hash128(), 0x04030201, 4662, &a},
        {hashOf(4), 0x05050505, 4662, &d},
        // A low id stated in a hello names nobody: anyone may state one.
        {hashOf(4), 0x00001234, 4662, nullptr},
        {hashOf(4), 0x00004321, 4662, nullptr},
        {hashOf(1), 0x00001234, 4662, nullptr},
        {Hash128(), 0x00001234, 4662, nullptr},
    };
    for (const auto& k : cases) {
        UserMeta peer(k.address, k.port);
        peer.setUserHash(k.hash);
        EXPECT_EQ(k.found, service_.findConnection(&peer)) << k.hash.toHexString() << " " << k.port;
    }
    EXPECT_EQ(nullptr, service_.findConnection(nullptr));
    for (FakeConnection* f : {&a, &b, &c, &d}) service_.connectionRemoved(f);
}

// What connect may hand out: for a known hash what findConnection finds; a
// zero hash names whoever listens at an address and port, which only a
// connection this client dialled there proves.
TEST_F(ConnectionServiceTest, AConnectionWithoutAHashIsReachableOnlyWhereThisClientDialled) {
    FakeConnection in("in", hashOf(1), 0x0100007f, 5123);        // dialled in, claims 5123
    FakeConnection out("out", hashOf(2), 0x0200007f, 6000);      // dialled to 5123, claims 6000
    out.dialled = true;
    out.socketPort = 5123;
    FakeConnection elsewhere("else", hashOf(3), 0x0300007f, 5123);  // dialled to another port
    elsewhere.dialled = true;
    elsewhere.socketPort = 7000;
    for (FakeConnection* f : {&in, &out, &elsewhere}) service_.connectionAdded(f);
    const struct {
        Hash128 hash;
        uint32_t address;
        uint16_t port;
        ConnectionInterface* found;
    } cases[] = {
        {Hash128(), 0x0100007f, 5123, nullptr},  // findConnection would take it
        {Hash128(), 0x0200007f, 5123, &out},
        {Hash128(), 0x0200007f, 6000, nullptr},
        {Hash128(), 0x0300007f, 5123, nullptr},
        {Hash128(), 0x0300007f, 7000, &elsewhere},
        {hashOf(1), 0x0100007f, 5123, &in},      // a known hash: as findConnection
        {hashOf(2), 0x0200007f, 1, &out},
    };
    for (const auto& k : cases) {
        UserMeta peer(k.address, k.port);
        peer.setUserHash(k.hash);
        EXPECT_EQ(k.found, service_.findReachable(&peer)) << k.hash.toHexString() << " " << k.address << ":" << k.port;
    }
    UserMeta typed(0x0100007f, 5123);
    EXPECT_EQ(&in, service_.findConnection(&typed)) << "the look-up that connect no longer uses alone";
    EXPECT_EQ(nullptr, service_.findReachable(nullptr));
    for (FakeConnection* f : {&in, &out, &elsewhere}) service_.connectionRemoved(f);
}

int64_t scriptedMs = 0;
int64_t scriptedClock() { return scriptedMs; }

// A low id is tied to the incoming connection whose identity change names
// it, once this client asked for that call-back and for 60 s after; a
// hello that merely states the low id (an impostor that connects first)
// gets nothing of that peer's.
TEST_F(ConnectionServiceTest, ALowIdIsTheIncomingConnectionThatNamedItsAskedCallBack) {
    service_.callbackTies().setClock(&scriptedClock);
    scriptedMs = 1000;
    const uint32_t lowId = 0x00001234;
    FakeConnection impostor("impostor", hashOf(1), 0x0100007f, 4662);
    impostor.peer.setClaimedAddress(lowId);
    FakeConnection caller("caller", hashOf(2), 0x0200007f, 4662);
    FakeConnection dialled("dialled", hashOf(3), 0x0300007f, 4662);
    dialled.dialled = true;
    FakeConnection unlisted("unlisted", hashOf(4), 0x0400007f, 4662);
    for (FakeConnection* f : {&impostor, &caller, &dialled}) service_.connectionAdded(f);
    UserMeta source(lowId, 4662);  // as the server's source answer names it: no hash

    EXPECT_EQ(nullptr, service_.findConnection(&source));
    bool tied = true;
    EXPECT_FALSE(service_.acceptIdChange(&caller, lowId, &tied)) << "not asked";
    EXPECT_FALSE(tied);
    service_.expectCallback(lowId);
    const struct {
        FakeConnection* on;
        uint32_t address;
        bool accepted;
        bool tied;
    } refusals[] = {
        {&dialled, lowId, false, false},     // this client dialled it: no answer to an ask
        {&unlisted, lowId, false, false},    // no greeted connection
        {&caller, 0x00004321, false, false},  // a low id not asked for
        {&caller, 0x09090909, false, false},  // an address that is not its socket's
        {&caller, 0x0200007f, true, false},   // its own address: accepted, nothing tied
        {&caller, 0, true, false},            // 0 names the socket's address too
    };
    for (const auto& k : refusals) {
        EXPECT_EQ(k.accepted, service_.acceptIdChange(k.on, k.address, &tied)) << k.on->peer.name();
        EXPECT_EQ(k.tied, tied) << k.on->peer.name();
    }
    EXPECT_EQ(nullptr, service_.findConnection(&source));
    EXPECT_FALSE(service_.callbackAnswers(&impostor, &source));

    scriptedMs += 59999;
    EXPECT_TRUE(service_.acceptIdChange(&caller, lowId, &tied));
    EXPECT_TRUE(tied);
    EXPECT_EQ(&caller, service_.findConnection(&source));
    EXPECT_TRUE(service_.callbackAnswers(&caller, &source));
    EXPECT_FALSE(service_.callbackAnswers(&impostor, &source));
    UserMeta otherHash(lowId, 4662);
    otherHash.setUserHash(hashOf(7));
    EXPECT_EQ(nullptr, service_.findConnection(&otherHash)) << "a known hash still tells peers apart";
    UserMeta sameHash(lowId, 1);
    sameHash.setUserHash(hashOf(2));
    EXPECT_EQ(&caller, service_.findConnection(&sameHash));

    // One ask, one tie: the impostor's late identity change takes nothing.
    EXPECT_FALSE(service_.acceptIdChange(&impostor, lowId, &tied));
    EXPECT_EQ(&caller, service_.findConnection(&source));

    // The tie goes with its connection.
    service_.connectionRemoved(&caller);
    EXPECT_EQ(nullptr, service_.findConnection(&source));
    EXPECT_EQ(0u, service_.callbackTies().tieCount());

    // An ask older than 60 s ties nothing.
    service_.expectCallback(lowId);
    scriptedMs += 60000;
    EXPECT_FALSE(service_.acceptIdChange(&impostor, lowId, &tied));
    for (FakeConnection* f : {&impostor, &dialled}) service_.connectionRemoved(f);
    service_.callbackTies().setClock(nullptr);
}

TEST_F(ConnectionServiceTest, SendToAllGivesEveryConnectionACopy) {
    // With no connection the packet is only deleted (the leak checker
    // watches).
    TCPPacket* lone = service_.newPacket(4);
    lone->payload().write("\x46zz", 3);
    lone->finalize();
    service_.sendToAll(lone);
    service_.sendToAll(nullptr);

    FakeConnection a("a", hashOf(1)), b("b", hashOf(2));
    service_.connectionAdded(&a);
    service_.connectionAdded(&b);
    TCPPacket* packet = service_.newPacket(4);
    packet->payload().write("\x46zz", 3);
    packet->finalize();
    const std::string frame(packet->bytes(), size_t(packet->length()));
    service_.sendToAll(packet);
    for (FakeConnection* f : {&a, &b}) {
        ASSERT_EQ(1u, f->sent.size());
        EXPECT_NE(static_cast<Packet*>(packet), f->sent[0]);
        EXPECT_EQ(frame, std::string(f->sent[0]->bytes(), size_t(f->sent[0]->length())));
        EXPECT_FALSE(f->relayFlags[0]);
    }
    EXPECT_EQ(std::string("\xe3\x03\x00\x00\x00\x46zz", 8), frame);
    service_.connectionRemoved(&a);
    service_.connectionRemoved(&b);
}

TEST_F(ConnectionServiceTest, ListenersHearOfEachConnectionOnce) {
    std::vector<std::string> log;
    LoggingListener first("first", &log), second("second", &log);
    service_.listeners().append(&first);
    service_.listeners().append(&second);
    FakeConnection a("a", hashOf(1)), b("b", hashOf(2));
    UserMeta gone;
    gone.setName("gone");

    service_.connectionAdded(&a);
    service_.connectionAdded(&a);  // already listed: only a verbose line
    service_.connectionAdded(&b);
    service_.connectionAdded(nullptr);
    service_.notifyCantConnect(&gone);
    service_.connectionRemoved(&a);
    service_.connectionRemoved(&a);  // no longer listed: nobody told
    EXPECT_EQ((std::vector<std::string>{"first added a", "second added a", "first added b",
                                        "second added b", "first cant gone", "second cant gone",
                                        "first removed a", "second removed a"}),
              log);
    EXPECT_EQ("ConnectionInterface already on list\n", ui_.verbose());
    ASSERT_EQ(1, service_.connections().count());
    EXPECT_EQ(&b, service_.connections().get(0));
    service_.connectionRemoved(&b);
    EXPECT_EQ(0, service_.connections().count());
}

// Takes itself off the listener list when told, as a component stopping
// in the middle of a notification would.
class LeavingListener : public LoggingListener {
public:
    LeavingListener(const char* name, std::vector<std::string>* log, LL* listeners)
        : LoggingListener(name, log), listeners_(listeners) {}
    void connectionAdded(ConnectionInterface* c) override {
        LoggingListener::connectionAdded(c);
        listeners_->remove(this);
        listeners_->remove(next);
    }
    ConnectionEventHandler* next = nullptr;

private:
    LL* listeners_;
};

TEST_F(ConnectionServiceTest, AListenerMayUnregisterWhileItIsTold) {
    std::vector<std::string> log;
    LeavingListener leaving("leaving", &log, &service_.listeners());
    LoggingListener removed("removed", &log), last("last", &log);
    leaving.next = &removed;
    for (ConnectionEventHandler* h : std::vector<ConnectionEventHandler*>{&leaving, &removed, &last})
        service_.listeners().append(h);
    FakeConnection a("a", hashOf(1));
    service_.connectionAdded(&a);
    EXPECT_EQ((std::vector<std::string>{"leaving added a", "last added a"}), log);
    EXPECT_EQ(1, service_.listeners().count());
    service_.connectionRemoved(&a);
}

TEST_F(ConnectionServiceTest, TheListingShowsNamesWithoutControlCharacters) {
    FakeConnection a("alice", hashOf(1));
    FakeConnection b("\x1b[2J\x1b[31mmallory\r\n(3) root", hashOf(2));
    FakeConnection c("", hashOf(3));
    for (FakeConnection* f : {&a, &b, &c}) service_.connectionAdded(f);
    service_.count = 4;  // the pool counts doors and UDP sockets too
    service_.printConnections(false);
    EXPECT_EQ("4 Connections.(1) alice(2) [2J[31mmallory(3) root(3) ", ui_.printed());
    for (FakeConnection* f : {&a, &b, &c}) service_.connectionRemoved(f);
}

TEST_F(ConnectionServiceTest, TheMasterListingShowsThePoolMembersAndTotals) {
    service_.printConnections(true);  // no pool yet
    EXPECT_EQ("0 Connections.Total: 0.0 0.0", ui_.printed());
    ui_.clear();

    if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    STSocketPool pool;
    vxtest::StreamPair pair;
    vxtest::FramedMember::Log log;
    pool.add(new vxtest::FramedMember(pair.takeMember(), &log));
    pool.processPending();
    service_.useSocketPool(&pool);
    service_.count = pool.memberCount();
    service_.printConnections(true);
    EXPECT_EQ("1 Connections.(1) ???Total: 0.0 0.0", ui_.printed());
}

class ConnectionServiceOptions : public vxtest::SandboxTest {
protected:
    TestService service_;
    vxtest::CaptureUI ui_;
};

TEST_F(ConnectionServiceOptions, LoadingTakesTheIdentityAndTheBlacklist) {
    vxtest::write_file(path("pref.xml"), "<AppOptions><maxCon>50</maxCon></AppOptions>\n");
    vxtest::write_file(path("blacklist.txt"), "10.1.0.0/16\n");
    AppOptions options;
    options.enterFolder(root().c_str(), false);
    options.load();
    service_.loadOptions();
    EXPECT_EQ(50, OwnIdentity::instance().maxCon);
    EXPECT_FALSE(PersistedBlacklist::instance().isAllowed(textToIp("10.1.2.3")));
    EXPECT_TRUE(PersistedBlacklist::instance().isAllowed(textToIp("10.2.2.3")));

    OwnIdentity::instance().maxCon = 61;
    service_.saveOptions();
    int stored = 0;
    EXPECT_TRUE(options.getInt("maxCon", &stored));
    EXPECT_EQ(61, stored);
    EXPECT_NE(nullptr, options.getText("ConSvcOpt_You"));

    // Without the file every address is allowed again.
    vxtest::write_file(path("pref.xml"), "<AppOptions/>\n");
    unlink(path("blacklist.txt").c_str());
    options.load();
    service_.loadOptions();
    EXPECT_TRUE(PersistedBlacklist::instance().isAllowed(textToIp("10.1.2.3")));
    OwnIdentity::instance().maxCon = OwnIdentity::kDefaultMaxCon;
}

TEST(SetDoorPortMQMTest, MovesTheDoorOfItsService) {
    struct DoorService : TestService {
        void setDoorPort(int port) override { ports.push_back(port); }
        std::vector<int> ports;
    } service;
    SetDoorPortMQM(&service, 5000).execute();
    SetDoorPortMQM(nullptr, 6000).execute();
    EXPECT_EQ(std::vector<int>{5000}, service.ports);
}

TEST(ConnectionServiceCurrent, TheProcessWideServiceIsClearedWithIt) {
    auto service = std::make_unique<TestService>();
    ConnectionService::setCurrent(service.get());
    EXPECT_EQ(service.get(), ConnectionService::current());
    service.reset();
    EXPECT_EQ(nullptr, ConnectionService::current());
}

}  // namespace
