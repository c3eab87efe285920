// Private messages: who may write ("pmAllow" and the friend rule), the
// session each text reaches, the states a session goes through as its
// connection comes and goes, the one reference it holds, the refusal, the
// 78 frame against Python's struct, and the texts the UI is handed.
#include "net/messagepool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "app/uicallbacks.h"
#include "meta/usermeta.h"
#include "net/friendlist.h"
#include "net/ipaddress.h"
#include "tests/support/background_child.h"
#include "tests/support/bytes.h"
#include "tests/support/held_port.h"
#include "tests/support/pty_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/stub_connections.h"
#include "transfer/transferprefs.h"

namespace {

constexpr char kHashA[] = "0123456789abcdef0123456789abcdef";
constexpr char kHashB[] = "fedcba9876543210fedcba9876543210";

UserMeta peer(const char* hash, const char* address, uint16_t port, uint32_t second = 0) {
    UserMeta record(textToIp(address), port);
    if (hash) record.setUserHash(Hash128::fromHex(hash));
    record.setSecondAddress(second);
    return record;
}

// One peer record of a table: user hash (null: none), the address its
// socket was seen from, port and call-back address.
struct Who {
    const char* hash;
    const char* address;
    uint16_t port;
    uint32_t second;
};

UserMeta peer(const Who& who) { return peer(who.hash, who.address, who.port, who.second); }

// Two records and whether the rule under test takes them for one peer.
struct PairCase {
    Who first;
    Who second;
    bool match;
};

void PrintTo(const Who& who, std::ostream* os) {
    *os << (who.hash ? who.hash : "no hash") << "@" << who.address << ":" << who.port << "/" << who.second;
}

void PrintTo(const PairCase& c, std::ostream* os) {
    PrintTo(c.first, os);
    *os << (c.match ? " is " : " is not ");
    PrintTo(c.second, os);
}

// Keeps every report in order: "text <peer port> <text>" and
// "state <peer port> <state>".
class RecordingTransferUI : public TransferUI {
public:
    void privateMessageReceived(MessageSession* session, const char* text) override {
        events.push_back("text " + std::to_string(session->peer().port()) + " " + text);
    }
    void messageSessionChanged(MessageSession* session) override {
        events.push_back("state " + std::to_string(session->peer().port()) + " " +
                         std::to_string(session->state()));
    }
    std::vector<std::string> events;
};

// Counts the references it is given and keeps the frames it is sent.
class CountingConnection : public vxtest::StubConnection {
public:
    explicit CountingConnection(const UserMeta& record) { peer = record; }
    void retain() override { ++references; }
    void release() override {
        --references;
        ++releases;
    }
    void send(Packet* packet, bool) override {
        frames.emplace_back(packet->bytes(), size_t(packet->length()));
        delete packet;
    }
    int references = 0;
    int releases = 0;
    std::vector<std::string> frames;
};

// Answers connect with the scripted result, and with the connection for 0.
class ScriptedService : public vxtest::StubConnectionService {
public:
    ConnectionInterface* connect(UserMeta* peer, int& answer, bool keepAlive, int localPort) override {
        ++calls;
        asked = peer ? peer->port() : 0;
        askedKeepAlive = keepAlive;
        askedLocalPort = localPort;
        answer = result;
        return result == 0 ? connection : nullptr;
    }
    int result = 4;
    ConnectionInterface* connection = nullptr;
    int calls = 0;
    uint16_t asked = 0;
    bool askedKeepAlive = true;
    int askedLocalPort = -1;
};

class MessagePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousService = ConnectionService::current();
        ConnectionService::setCurrent(&service);
        previousAllow = TransferPrefs::instance().pmAllow.load();
    }
    void TearDown() override {
        ConnectionService::setCurrent(previousService);
        TransferPrefs::instance().pmAllow = previousAllow;
        FriendList::instance().clear();
    }
    void allow(int value) { TransferPrefs::instance().pmAllow = value; }

    ScriptedService service;
    RecordingTransferUI ui;
    MessagePool pool;
    ConnectionService* previousService = nullptr;
    int previousAllow = 0;
};

// ---- who may write -------------------------------------------------------

struct AllowCase {
    int allow;
    const char* hash;     // the sender's; null: none
    const char* address;  // where its socket was seen from
    bool taken;
};

class MessagePoolAllow : public MessagePoolTest, public ::testing::WithParamInterface<AllowCase> {};

// The friend is kHashA seen from 10.0.0.1. A refused text is shown nowhere
// and makes no session; a taken one is shown once, in its own session.
TEST_P(MessagePoolAllow, TakesOrRefusesAsTheSettingSays) {
    const AllowCase& c = GetParam();
    UserMeta friendRecord = peer(kHashA, "10.0.0.1", 4662);
    ASSERT_TRUE(FriendList::instance().addFriend(&friendRecord));
    allow(c.allow);
    UserMeta sender = peer(c.hash, c.address, 4662);
    EXPECT_EQ(c.taken, pool.receive(&sender, "hello"));
    if (c.taken) {
        EXPECT_EQ((std::vector<std::string>{"text 4662 hello"}), ui.events);
        EXPECT_EQ(1, pool.sessions().count());
    } else {
        EXPECT_TRUE(ui.events.empty());
        EXPECT_EQ(0, pool.sessions().count());
        EXPECT_EQ(0, service.calls);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryValue, MessagePoolAllow,
    ::testing::Values(AllowCase{0, kHashA, "10.0.0.1", true}, AllowCase{0, kHashB, "10.0.0.9", true},
                      AllowCase{0, nullptr, "10.0.0.9", true}, AllowCase{1, kHashA, "10.0.0.1", false},
                      AllowCase{1, kHashB, "10.0.0.9", false}, AllowCase{2, kHashA, "10.0.0.1", true},
                      // The friend's hash from another address is not the friend.
                      AllowCase{2, kHashA, "10.0.0.2", false}, AllowCase{2, kHashB, "10.0.0.1", false},
                      // The all-zero hash is nobody's, not even a friend's stored as zero.
                      AllowCase{2, nullptr, "10.0.0.1", false},
                      // Values outside 0..2 take every text.
                      AllowCase{3, kHashB, "10.0.0.9", true}, AllowCase{-1, nullptr, "10.0.0.9", true}));

TEST_F(MessagePoolTest, FriendStoredWithoutHashDoesNotMakeAZeroHashSenderAFriend) {
    UserMeta typed = peer(nullptr, "10.0.0.1", 4662);
    ASSERT_TRUE(FriendList::instance().addFriend(&typed));
    allow(2);
    UserMeta sender = peer(nullptr, "10.0.0.1", 4662);
    EXPECT_FALSE(pool.receive(&sender, "hello"));
}

// ---- the texts the UI is handed -----------------------------------------

// Control characters never reach the UI; the reference is Python's view of
// the same bytes (Unicode category Cc removed).
TEST_F(MessagePoolTest, TextsReachTheUiWithoutControlCharacters) {
    const std::vector<std::string> texts = {
        "plain text",        "clear\x1b[2J\x1b[Hscreen", "two\r\nlines\ttab\x07", "del\x7f and C1 \xc2\x9b[31m",
        "caf\xc3\xa9 stays", "lone \x9b" " byte",           "\x01\x02\x03",
    };
    std::string input;
    for (const auto& t : texts) input += vxtest::hex(t) + "\n";
    vxtest::ChildOptions options;
    options.input = input;
    auto ref = vxtest::run_python("printable_ref.py", {}, options);
    ASSERT_EQ(0, ref.status) << ref.err;
    std::vector<std::string> expected;
    size_t at = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        size_t end = ref.out.find('\n', at);
        std::string line = ref.out.substr(at, end - at);
        at = end + 1;
        expected.push_back("text 4662 " + (line == "-" ? std::string() : vxtest::unhex(line)));
    }
    UserMeta sender = peer(kHashB, "10.0.0.9", 4662);
    for (const auto& t : texts) ASSERT_TRUE(pool.receive(&sender, t.c_str()));
    EXPECT_EQ(expected, ui.events);
}

// ---- which session -------------------------------------------------------

class MessagePoolSessions : public MessagePoolTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(MessagePoolSessions, TwoTextsShareASessionOnlyWhenTheSamePeerWroteThem) {
    const PairCase& c = GetParam();
    UserMeta first = peer(c.first), second = peer(c.second);
    ASSERT_TRUE(pool.receive(&first, "one"));
    ASSERT_TRUE(pool.receive(&second, "two"));
    EXPECT_EQ(c.match ? 1 : 2, pool.sessions().count());
    EXPECT_EQ(c.match, pool.findSession(&first) == pool.findSession(&second));
}

INSTANTIATE_TEST_SUITE_P(
    ByHashAddressAndPort, MessagePoolSessions,
    ::testing::Values(PairCase{{nullptr, "10.0.0.1", 4662, 0}, {nullptr, "10.0.0.1", 4662, 0}, true},
                      PairCase{{nullptr, "10.0.0.1", 4662, 0}, {nullptr, "10.0.0.1", 4663, 0}, false},
                      PairCase{{nullptr, "10.0.0.1", 4662, 0}, {nullptr, "10.0.0.2", 4662, 0}, false},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.1", 5000, 0}, true},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashB, "10.0.0.1", 4662, 0}, false},
                      // A hash from another address cannot write into the session.
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.7", 4662, 0}, false}));

// ---- states and the one reference ---------------------------------------

struct ConnectCase {
    int result;
    bool withService;
    int32_t state;
};

class MessagePoolConnect : public MessagePoolTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(MessagePoolConnect, TheServiceAnswerSetsTheState) {
    const ConnectCase& c = GetParam();
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection live(sender);
    service.result = c.result;
    service.connection = &live;
    if (!c.withService) ConnectionService::setCurrent(nullptr);
    ASSERT_TRUE(pool.receive(&sender, "hi"));
    MessageSession* session = pool.findSession(&sender);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(c.state, session->state());
    EXPECT_EQ(c.state == MessageSession::kConnected ? &live : nullptr, session->connection());
    EXPECT_EQ(c.state == MessageSession::kConnected ? 1 : 0, live.references);
    if (c.withService) {
        EXPECT_EQ(4662, service.asked);
        EXPECT_FALSE(service.askedKeepAlive);
        EXPECT_EQ(0, service.askedLocalPort);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, MessagePoolConnect,
                         ::testing::Values(ConnectCase{0, true, MessageSession::kConnected},
                                           ConnectCase{1, true, MessageSession::kWaiting},
                                           ConnectCase{3, true, MessageSession::kFailed},
                                           ConnectCase{4, true, MessageSession::kFailed},
                                           ConnectCase{0, false, MessageSession::kFailed}));

// Every text runs connect again; the session keeps one reference on the
// connection it already holds.
TEST_F(MessagePoolTest, ManyTextsOnOneConnectionHoldOneReference) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection live(sender);
    service.result = 0;
    service.connection = &live;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.receive(&sender, "again"));
    EXPECT_EQ(5, service.calls);
    EXPECT_EQ(1, live.references);
    EXPECT_EQ(0, live.releases);
}

// The end of the connection closes the session without touching the dying
// connection, reports it and removes it; the next text makes a new session
// on the new connection, holding one reference on it alone.
TEST_F(MessagePoolTest, AClosedSessionIsRemovedAndTheNextTextOpensOneOnTheNewConnection) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection first(sender), second(sender);
    service.result = 0;
    service.connection = &first;
    ASSERT_TRUE(pool.receive(&sender, "one"));
    pool.connectionRemoved(&second);  // not the session's: nothing
    EXPECT_EQ(1, pool.sessions().count());
    pool.connectionRemoved(&first);
    EXPECT_EQ(nullptr, pool.findSession(&sender));
    EXPECT_EQ(0, pool.sessions().count());
    EXPECT_EQ(0, first.releases);
    service.connection = &second;
    ASSERT_TRUE(pool.receive(&sender, "two"));
    MessageSession* session = pool.findSession(&sender);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(MessageSession::kConnected, session->state());
    EXPECT_EQ(&second, session->connection());
    EXPECT_EQ(1, second.references);
    EXPECT_EQ((std::vector<std::string>{"text 4662 one", "state 4662 4", "text 4662 two"}), ui.events);
}

// Which sessions a connection end or a failed dial removes: those failed or
// closed that hold no connection; a refused session keeps its connection
// until that ends.
TEST_F(MessagePoolTest, OnlyFailedOrClosedSessionsWithoutAConnectionAreRemoved) {
    UserMeta connected = peer(kHashA, "10.0.0.1", 4001), waiting = peer(kHashA, "10.0.0.2", 4002);
    UserMeta failed = peer(kHashA, "10.0.0.3", 4003), refused = peer(kHashB, "10.0.0.4", 4004);
    CountingConnection live(connected), refusing(refused), unrelated(peer(kHashB, "10.0.0.9", 4009));
    service.result = 0;
    service.connection = &live;
    ASSERT_NE(nullptr, pool.getSession(&connected));
    service.connection = &refusing;
    ASSERT_NE(nullptr, pool.getSession(&refused));
    service.result = 1;
    ASSERT_NE(nullptr, pool.getSession(&waiting));
    service.result = 3;
    ASSERT_NE(nullptr, pool.getSession(&failed));
    pool.peerRefused(&refused);
    ASSERT_EQ(4, pool.sessions().count());
    pool.connectionRemoved(&unrelated);
    EXPECT_EQ(nullptr, pool.findSession(&failed)) << "failed, no connection";
    EXPECT_NE(nullptr, pool.findSession(&refused)) << "failed, connection still there";
    EXPECT_NE(nullptr, pool.findSession(&connected));
    EXPECT_NE(nullptr, pool.findSession(&waiting));
    pool.connectionRemoved(&refusing);
    EXPECT_EQ(nullptr, pool.findSession(&refused));
    pool.cantConnect(&waiting);
    EXPECT_EQ(nullptr, pool.findSession(&waiting));
    EXPECT_EQ(1, pool.sessions().count());
}

// At most kMaxSessions exist: with that many live, a new sender is refused
// (the handler answers 83) and shown nothing, while a sender that has a
// session goes on; once one ends, a new sender is taken again.
TEST_F(MessagePoolTest, WithTheMostSessionsLiveANewSenderIsRefused) {
    service.result = 1;  // every session waits: live
    auto sender = [](int n) {
        return peer(nullptr, ("10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                             std::to_string(n % 256)).c_str(), 4662);
    };
    for (int n = 1; n < MessagePool::kMaxSessions; ++n) {
        UserMeta s = sender(n);
        ASSERT_TRUE(pool.receive(&s, "x")) << n;
    }
    UserMeta last = sender(MessagePool::kMaxSessions);
    EXPECT_TRUE(pool.receive(&last, "the last that fits"));
    EXPECT_EQ(MessagePool::kMaxSessions, pool.sessions().count());
    ui.events.clear();
    UserMeta newcomer = sender(MessagePool::kMaxSessions + 1);
    EXPECT_FALSE(pool.receive(&newcomer, "one too many"));
    EXPECT_TRUE(ui.events.empty());
    EXPECT_EQ(MessagePool::kMaxSessions, pool.sessions().count());
    EXPECT_TRUE(pool.receive(&last, "still heard"));
    pool.cantConnect(&last);
    EXPECT_EQ(MessagePool::kMaxSessions - 1, pool.sessions().count());
    EXPECT_TRUE(pool.receive(&newcomer, "now taken"));
}

// A session that held a connection and is then told to wait gives that
// reference back.
TEST_F(MessagePoolTest, ALostConnectionIsGivenBackWhenTheServiceNoLongerAnswersWithIt) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection live(sender);
    service.result = 0;
    service.connection = &live;
    ASSERT_TRUE(pool.receive(&sender, "one"));
    service.result = 1;
    ASSERT_TRUE(pool.receive(&sender, "two"));
    EXPECT_EQ(MessageSession::kWaiting, pool.findSession(&sender)->state());
    EXPECT_EQ(0, live.references);
    EXPECT_EQ(1, live.releases);
}

class MessagePoolAdded : public MessagePoolTest, public ::testing::WithParamInterface<PairCase> {};

// A waiting session takes the connection of its peer, with that peer's
// tags, and reports it; any other connection leaves it waiting.
TEST_P(MessagePoolAdded, AWaitingSessionTakesOnlyItsPeersConnection) {
    const PairCase& c = GetParam();
    UserMeta sessionPeer = peer(c.first);
    service.result = 1;
    MessageSession* session = pool.getSession(&sessionPeer);
    ASSERT_EQ(MessageSession::kWaiting, session->state());
    UserMeta connected = peer(c.second);
    connected.setName("newName");
    CountingConnection live(connected);
    pool.connectionAdded(&live);
    if (c.match) {
        EXPECT_EQ(MessageSession::kConnected, session->state());
        EXPECT_EQ(&live, session->connection());
        EXPECT_EQ(1, live.references);
        EXPECT_STREQ("newName", session->peer().name());
        EXPECT_EQ(1u, ui.events.size());
    } else {
        EXPECT_EQ(MessageSession::kWaiting, session->state());
        EXPECT_EQ(0, live.references);
        EXPECT_TRUE(ui.events.empty());
    }
    // A second event for the same connection changes nothing more.
    pool.connectionAdded(&live);
    EXPECT_EQ(c.match ? 1 : 0, live.references);
}

INSTANTIATE_TEST_SUITE_P(
    ByAddressOrHash, MessagePoolAdded,
    ::testing::Values(PairCase{{nullptr, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.1", 4662, 0}, true},
                      PairCase{{nullptr, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.2", 4662, 0}, false},
                      // Same address and second address.
                      PairCase{{nullptr, "10.0.0.1", 4662, 7}, {kHashA, "10.0.0.1", 5000, 7}, true},
                      PairCase{{nullptr, "10.0.0.1", 4662, 7}, {kHashA, "10.0.0.1", 5000, 8}, false},
                      // A low id with its call-back address.
                      PairCase{{nullptr, "5.0.0.0", 0, 0x0900000A}, {nullptr, "5.0.0.0", 4662, 0x0900000A}, true},
                      PairCase{{nullptr, "5.0.0.0", 0, 0x0900000A}, {nullptr, "5.0.0.0", 0, 0x0A00000A}, false},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.1", 5000, 9}, true},
                      // A hash seen from another address is another peer.
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.3", 4662, 0}, false},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashB, "10.0.0.1", 4662, 0}, false}));

TEST_F(MessagePoolTest, OnlyAWaitingSessionTakesANewConnection) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    service.result = 3;
    MessageSession* session = pool.getSession(&sender);
    ASSERT_EQ(MessageSession::kFailed, session->state());
    CountingConnection live(sender);
    pool.connectionAdded(&live);
    EXPECT_EQ(MessageSession::kFailed, session->state());
    EXPECT_EQ(0, live.references);
}

TEST_F(MessagePoolTest, CantConnectFailsTheSameUsersSessionWhateverItsState) {
    UserMeta a = peer(kHashA, "10.0.0.1", 4662), b = peer(kHashB, "10.0.0.2", 4663);
    CountingConnection live(a);
    service.result = 0;
    service.connection = &live;
    MessageSession* connected = pool.getSession(&a);
    service.result = 1;
    MessageSession* waiting = pool.getSession(&b);
    pool.cantConnect(&a);
    EXPECT_EQ(MessageSession::kFailed, connected->state());
    EXPECT_EQ(MessageSession::kWaiting, waiting->state());
    pool.cantConnect(&b);
    // The failed session without a connection is gone after its report.
    EXPECT_EQ(nullptr, pool.findSession(&b));
    EXPECT_EQ(connected, pool.findSession(&a));
    EXPECT_EQ((std::vector<std::string>{"state 4662 3", "state 4663 3"}), ui.events);
}

// ---- the refusal ----------------------------------------------------------

// Both sessions of the address (no hash: address and port tell sessions
// apart) fail and each says so once, text first; others stay.
TEST_F(MessagePoolTest, ARefusalFailsEverySessionOfThePeerAndSaysSoOnceEach) {
    service.result = 1;
    UserMeta a1 = peer(nullptr, "10.0.0.1", 4001), a2 = peer(nullptr, "10.0.0.1", 4002);
    UserMeta other = peer(nullptr, "10.0.0.2", 4003);
    UserMeta hashed = peer(kHashA, "10.0.0.1", 4004);
    pool.getSession(&a1);
    pool.getSession(&a2);
    pool.getSession(&other);
    MessageSession* hashedSession = pool.getSession(&hashed);
    UserMeta refuser = peer(nullptr, "10.0.0.1", 9999);
    pool.peerRefused(&refuser);
    EXPECT_EQ((std::vector<std::string>{"text 4001 Is not accepting calls.", "state 4001 3",
                                        "text 4002 Is not accepting calls.", "state 4002 3",
                                        "text 4004 Is not accepting calls.", "state 4004 3"}),
              ui.events);
    EXPECT_EQ(MessageSession::kFailed, hashedSession->state());
    EXPECT_EQ(MessageSession::kWaiting, pool.findSession(&other)->state());
}

class MessagePoolRefusal : public MessagePoolTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(MessagePoolRefusal, ARefusalReachesOnlyThatPeersSessions) {
    const PairCase& c = GetParam();
    service.result = 1;
    UserMeta sessionPeer = peer(c.first), refuser = peer(c.second);
    MessageSession* session = pool.getSession(&sessionPeer);
    pool.peerRefused(&refuser);
    EXPECT_EQ(c.match ? MessageSession::kFailed : MessageSession::kWaiting, session->state());
}

INSTANTIATE_TEST_SUITE_P(
    ByHashOrAddress, MessagePoolRefusal,
    ::testing::Values(PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.1", 4662, 0}, true},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashA, "10.0.0.5", 4662, 0}, false},
                      PairCase{{kHashA, "10.0.0.1", 4662, 0}, {kHashB, "10.0.0.1", 4662, 0}, false},
                      PairCase{{nullptr, "10.0.0.1", 4662, 0}, {kHashB, "10.0.0.1", 4662, 0}, true},
                      PairCase{{nullptr, "10.0.0.1", 4662, 0}, {nullptr, "10.0.0.2", 4662, 0}, false},
                      PairCase{{nullptr, "5.0.0.0", 4662, 0x0900000A}, {nullptr, "5.0.0.0", 4662, 0x0900000A}, true},
                      PairCase{{nullptr, "5.0.0.0", 4662, 0x0900000A}, {nullptr, "5.0.0.0", 4662, 0x0A00000A}, false}));

// ---- sending ---------------------------------------------------------------

// The frame is E3, u32 n, 4E, string16 text, as Python's struct builds it.
TEST_F(MessagePoolTest, AConnectedSessionSendsTheFramePythonBuilds) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection live(sender);
    service.result = 0;
    service.connection = &live;
    MessageSession* session = pool.getSession(&sender);
    const std::vector<std::string> texts = {"hi there", "", std::string(300, 'x')};
    std::vector<std::vector<std::string>> packs;
    for (const auto& t : texts) {
        EXPECT_TRUE(session->sendText(t.c_str()));
        packs.push_back({"<BIBH" + std::to_string(t.size()) + "s", "0xE3", std::to_string(3 + t.size()), "0x4E",
                         std::to_string(t.size()), "s:" + t});
    }
    EXPECT_EQ(vxtest::py_pack_many(packs), live.frames);
}

TEST_F(MessagePoolTest, OnlyAConnectedSessionSends) {
    UserMeta sender = peer(kHashA, "10.0.0.1", 4662);
    CountingConnection live(sender);
    service.result = 0;
    service.connection = &live;
    MessageSession* session = pool.getSession(&sender);
    EXPECT_FALSE(session->sendText(nullptr));
    // No string16 form.
    EXPECT_FALSE(session->sendText(std::string(65535, 'y').c_str()));
    EXPECT_TRUE(session->sendText(std::string(65534, 'y').c_str()));
    pool.cantConnect(&sender);  // failed, though the connection is still held
    EXPECT_FALSE(session->sendText("late"));
    pool.connectionRemoved(&live);
    EXPECT_EQ(nullptr, pool.findSession(&sender)) << "closed: removed, nothing left to send with";
    service.result = 1;
    UserMeta other = peer(kHashB, "10.0.0.2", 4663);
    EXPECT_FALSE(pool.getSession(&other)->sendText("waiting"));
    ASSERT_EQ(1u, live.frames.size());
    EXPECT_EQ(size_t(5 + 1 + 2 + 65534), live.frames[0].size());
}

TEST(SendPrivateMessage, NothingWithoutConnectionOrText) {
    UserMeta record;
    CountingConnection live(record);
    sendPrivateMessage(nullptr, "x");
    sendPrivateMessage(&live, nullptr);
    sendPrivateMessage(&live, std::string(65535, 'z').c_str());
    EXPECT_TRUE(live.frames.empty());
}

// ---- the queued message ---------------------------------------------------

TEST_F(MessagePoolTest, TheQueuedMessageOpensTheSessionAndReportsIt) {
    // The process-wide pool; a peer no other test uses.
    UserMeta target = peer("00000000000000000000000000000abc", "10.9.9.9", 7001);
    service.result = 1;
    MessageOtherMQM message(target);
    message.execute();
    MessageSession* session = MessagePool::instance().findSession(&target);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(MessageSession::kWaiting, session->state());
    EXPECT_EQ((std::vector<std::string>{"state 7001 1"}), ui.events);
    message.execute();
    EXPECT_EQ(session, MessagePool::instance().findSession(&target));
    EXPECT_EQ(2, service.calls);
}

// ---- a running client --------------------------------------------------

constexpr char kPeerHash[] = "fedcba98765432100123456789abcdef";

struct RunCase {
    const char* name;
    int allow;
    const char* friendAddress;  // a friend with the peer's hash stored at it; null: none
    bool shown;
};

// The Python peer greets a running client (own HOME, free door port,
// "pmAllow" and "friend.met" written before start) and sends three texts:
// a plain one, one with control characters and one past the 200 bytes a
// receiver keeps. Each is shown on the console, filtered and cut, or
// refused with 83 and shown nowhere.
class ClientMessages : public ::testing::TestWithParam<RunCase> {};

TEST_P(ClientMessages, TextsAreShownOrRefusedAsTheSettingSays) {
    const RunCase& c = GetParam();
    vxtest::TempDir home;
    const std::string settings = home.path() + "/.Vandrelix";
    ASSERT_EQ(0, mkdir(settings.c_str(), 0700));
    const std::string door = std::to_string(vxtest::held_tcp_port());
    vxtest::write_file(settings + "/pref.xml", "<AppOptions><doorPort>" + door + "</doorPort><pmAllow>" +
                                                   std::to_string(c.allow) + "</pmAllow></AppOptions>");
    if (c.friendAddress) {
        // The list file form: 0E, u32 count; a peer record on disk: u32
        // address, u16 port, user hash, u32 tag count.
        uint32_t raw = textToIp(c.friendAddress);
        vxtest::write_file(settings + "/friend.met",
                           vxtest::py_pack("<BIIH16sI", {"0x0E", "1", std::to_string(raw), "4662",
                                                         "x:" + std::string(kPeerHash), "0"}));
    }

    vxtest::ChildOptions options;
    options.env["HOME"] = home.path();
    options.cwd = home.path();
    vxtest::PtyChild console({vxtest::client_path()}, options);
    ASSERT_TRUE(console.wait_for("(type '?' for help)\r\n> ")) << console.screen();

    const std::string plain = "hello there";
    const std::string control = "evil\x1b[2J\rsecond\nline\x07" "end";
    const std::string longText(250, 'L');
    std::vector<std::string> argv{"python3", vxtest::support_path("pm_peer.py"), door, "--hash", kPeerHash,
                                  "--name", "pyPeer"};
    for (const auto& t : {plain, control, longText}) {
        argv.push_back("--text");
        argv.push_back(vxtest::hex(t));
    }
    vxtest::BackgroundChild peer(argv);
    ASSERT_TRUE(peer.wait_for_output("ANSWER ok\nSENT 3\n")) << peer.out();
    ASSERT_TRUE(peer.wait_for_output("PROBE ")) << peer.out();
    // Everything the texts caused was printed before the probe was answered;
    // "vp" makes the console show it all before its own listing.
    console.type("vp\r");
    ASSERT_TRUE(console.wait_for("(1) pyPeer\r\n> ")) << console.screen();
    const std::string& screen = console.screen();
    const std::string out = peer.out();
    const std::string beforeProbe = out.substr(0, out.find("PROBE "));
    size_t refusals = 0;
    for (size_t at = beforeProbe.find("REFUSED"); at != std::string::npos; at = beforeProbe.find("REFUSED", at + 1))
        ++refusals;
    EXPECT_EQ(c.shown ? 0u : 3u, refusals) << out;
    const std::vector<std::string> lines = {"pyPeer: hello there\r\n", "pyPeer: evil[2Jsecondlineend\r\n",
                                            "pyPeer: " + std::string(200, 'L') + "\r\n"};
    for (const auto& line : lines) EXPECT_EQ(c.shown, screen.find(line) != std::string::npos) << screen;
    EXPECT_EQ(std::string::npos, screen.find("\x1b[2J")) << screen;
    EXPECT_EQ(std::string::npos, screen.find("LLL" + std::string(198, 'L'))) << screen;
    if (!c.shown) {
        EXPECT_EQ(std::string::npos, screen.find("hello there")) << screen;
    }

    peer.signal(SIGTERM);
    EXPECT_EQ(0, peer.finish().status);
    console.type("q\r");
    ASSERT_TRUE(console.wait_for("Are you sure you want to exit?(y or n): ")) << console.screen();
    console.type("y\r");
    EXPECT_EQ(0, console.finish());
}

INSTANTIATE_TEST_SUITE_P(EveryValue, ClientMessages,
                         ::testing::Values(RunCase{"everybody", 0, nullptr, true},
                                           RunCase{"nobody", 1, "127.0.0.1", false},
                                           RunCase{"friend", 2, "127.0.0.1", true},
                                           RunCase{"friendsHashElsewhere", 2, "127.0.0.2", false},
                                           RunCase{"noFriends", 2, nullptr, false}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

} // namespace
