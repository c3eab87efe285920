// The server connection in process, without a socket: the login and its
// temporary identity tags, the feature flags, the source-request bursts
// and their credit, the offer packets, the readers of short or garbled
// messages, the call-back dials (0x35) with the identity change they
// carry, and a low id's port forwarding. The frames it queues are read
// back from its send queue.
#include "servernet/mainserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/messageq.h"
#include "meta/filemeta.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "net/blacklist.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "serverless/grelmgateway.h"
#include "servernet/callbackdials.h"
#include "servernet/exserverannex.h"
#include "servernet/serverpool.h"
#include "servernet/sourcefinders.h"
#include "servernet/vandrelgateway.h"
#include "servernet/vandrelmessages.h"
#include "tests/support/bytes.h"
#include "tests/support/friend_peers.h"
#include "tests/support/tag_tables.h"
#include "transfer/transferprefs.h"

namespace {

// Reads back the frames the connection queued.
class ProbeServer : public MainServer {
public:
    using MainServer::MainServer;
    // Each frame's opcode and payload (the header checked and dropped).
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        LLIterator it(&sendQueue_);
        while (void* item = it.next()) {
            auto* packet = static_cast<TCPPacket*>(item);
            std::string bytes(packet->bytes(), static_cast<size_t>(packet->length()));
            EXPECT_GE(bytes.size(), 6u);
            out.push_back(bytes.substr(5));
        }
        return out;
    }
    std::vector<int> protocols() {
        std::vector<int> out;
        LLIterator it(&sendQueue_);
        while (void* item = it.next()) out.push_back(static_cast<uint8_t>(static_cast<TCPPacket*>(item)->bytes()[0]));
        return out;
    }
    std::vector<int> opcodes() {
        std::vector<int> out;
        for (const std::string& f : frames()) out.push_back(static_cast<uint8_t>(f[0]));
        return out;
    }
};

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

class MainServerTest : public vxtest::TagTablesTest {
protected:
    void SetUp() override {
        TagTablesTest::SetUp();
        setVandrelMessageQueue(&queue);
        gateway.init();
        server.address = 0x0100007F;
        server.port = 4661;
    }
    void TearDown() override {
        setVandrelMessageQueue(nullptr);
        ServerListSettings::instance().ignoreIncServerLists = 0;
    }
    // Hands the connection one message: opcode and payload.
    bool deliver(MainServer& c, int opcode, const std::string& payload) {
        std::string body = std::string(1, static_cast<char>(opcode)) + payload;
        zu_ram_file_class in(const_cast<char*>(body.data()), static_cast<unsigned>(body.size()), 0);
        in.seek(1);
        return c.handleMessage(opcode, &in);
    }
    void login(MainServer& c, uint32_t flags) {
        ASSERT_TRUE(deliver(c, 0x40, le32(0x0500000A) + le32(flags)));
    }
    static FileMeta* file(int n) {
        auto* f = new FileMeta;
        Hash128 h;
        h.data[0] = static_cast<uint8_t>(n);
        h.data[1] = static_cast<uint8_t>(n >> 8);
        f->setFileHash(h);
        f->setSize(1000 + n);
        return f;
    }

    MessageQ queue;
    VandrelGateway gateway{nullptr};
    ServerMeta server;
};

TEST_F(MainServerTest, TheLoginCarriesThePasswordAndLeavesTheOwnRecordAsItWas) {
    UserMeta& own = OwnIdentity::instance().identity();
    const char version[2] = {17, 0}, flags[2] = {32, 0};
    int32_t old = 55;
    own.setOrAddTag(version, &old, MetaTag::kInt);
    own.removeTag(flags);
    for (bool withPassword : {false, true}) {
        ServerMeta entry(server);
        if (withPassword) entry.setOrAddTag("password", "sesame", MetaTag::kString);
        ProbeServer c(entry);
        c.onConnected();
        std::vector<std::string> sent = c.frames();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1, sent[0][0]);
        const std::string tail = std::string("\x06\x00", 2) + "sesame";
        EXPECT_EQ(withPassword, sent[0].size() > tail.size() &&
                                    sent[0].compare(sent[0].size() - tail.size(), tail.size(), tail) == 0);
        EXPECT_EQ(55, own.intTag(version));
        EXPECT_EQ(nullptr, own.findTag(flags));
    }
}

TEST_F(MainServerTest, TheLoginAnswerSetsTheFeaturesItsFlagsName) {
    struct Case {
        std::string payload;
        int batch;
        bool packed;
        bool alt;
    } cases[] = {
        {le32(7), 1, false, false},
        {le32(7) + le32(0x21), 15, true, false},
        {le32(7) + le32(0x08), 1, false, true},
    };
    for (const Case& c : cases) {
        ProbeServer s(server);
        ASSERT_TRUE(deliver(s, 0x40, c.payload));
        EXPECT_EQ(c.batch, s.batchSize());
        EXPECT_EQ(c.packed, s.packedAccepted());
        EXPECT_EQ(c.alt, s.altOffers());
        EXPECT_EQ(7u, s.clientId());
        EXPECT_EQ(MainServer::kLoginCredit, s.credit());
        EXPECT_TRUE(s.loggedIn());
        EXPECT_EQ(std::vector<int>{0x14}, s.opcodes());  // the list request
        gateway.pool()->connectionClosed(&s);
    }
}

TEST_F(MainServerTest, FortyQueuedRequestsGoInThreeMultiPacketsAndCost400000) {
    ProbeServer c(server);
    login(c, 0x21);
    for (int i = 0; i < 40; ++i) {
        FileMeta* f = file(i);
        c.queueSourceRequest(f);
        c.queueSourceRequest(f);  // equal records queue once
        delete f;
    }
    EXPECT_EQ(40, c.sourceQueue().count());
    c.tick(100000);  // credit 1100000 + 100000 = the cap
    std::vector<std::string> sent = c.frames();
    ASSERT_EQ(4u, sent.size());  // 0x14, then three 0x19
    std::vector<size_t> sizes;
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(0x19, sent[i][0]);
        sizes.push_back(sent[i].size() - 1);
    }
    EXPECT_EQ((std::vector<size_t>{15 * 20, 15 * 20, 10 * 20}), sizes);
    EXPECT_EQ(800000, c.credit());
    // The first record: hash then the little-endian size.
    EXPECT_EQ(std::string(1, '\0') + std::string(15, '\0') + le32(1000), sent[1].substr(1, 20));
    gateway.pool()->connectionClosed(&c);
}

TEST_F(MainServerTest, SingleRequestsWaitForASecondOrForTheTimer) {
    ProbeServer c(server);
    login(c, 0);
    FileMeta* a = file(1);
    FileMeta* b = file(2);
    c.queueSourceRequest(a);
    c.tick(0);  // just after login the timer is past its wait
    EXPECT_EQ((std::vector<int>{0x14, 0x19}), c.opcodes());
    EXPECT_EQ(1100000 - 17000, c.credit());
    c.queueSourceRequest(b);
    c.tick(1000);
    EXPECT_EQ(2u, c.frames().size());  // one queued, timer at 1000: waits
    c.tick(MainServer::kRequestWait);
    EXPECT_EQ((std::vector<int>{0x14, 0x19, 0x19}), c.opcodes());
    EXPECT_EQ(17u, c.frames()[2].size());
    delete a;
    delete b;
    gateway.pool()->connectionClosed(&c);
}

TEST_F(MainServerTest, OffersGoPackedFrom3000EstimatedBytesAndSignedFilesNever) {
    for (int files : {2, 200}) {
        ProbeServer c(server);
        login(c, 0x21);
        FileList list;
        for (int i = 0; i < files; ++i) list.add(file(i));
        FileMeta* signedFile = file(9999);
        signedFile->setOrAddTag("\xFDsig", "x", MetaTag::kString);
        list.add(signedFile);
        c.queueOffers(&list);
        EXPECT_EQ(0, list.count());
        EXPECT_EQ(files, c.pendingOffers().count());
        c.tick(0);
        EXPECT_EQ(0, c.pendingOffers().count());
        EXPECT_EQ(MainServer::kLoginCredit - MainServer::kOfferCost, c.credit());
        EXPECT_EQ((std::vector<int>{0xE3, files > 2 ? 0xD4 : 0xE3}), c.protocols());
        gateway.pool()->connectionClosed(&c);
    }
}

TEST_F(MainServerTest, ShortOrGarbledMessagesDropTheConnectionAndReadNothingPast) {
    struct Case {
        int opcode;
        std::string payload;
        bool keep;
    } cases[] = {
        {0x34, le32(1), false},
        {0x34, le32(1) + le32(2), true},
        {0x38, std::string("\x05\x00" "ab", 4), false},
        {0x38, std::string("\x02\x00" "ab", 4), true},
        {0x32, std::string("\x02") + le32(1) + "\x01", false},
        {0x33, std::string("\x05\x00\x00\x00"), false},
        {0x41, std::string(10, '\0'), false},
        {0x43, std::string("\x09\x00\x00\x00"), false},
        {0x3E, le32(1) + std::string("\x09\x00" "a", 3), false},
        {0x3F, std::string("\x01\x02"), false},
        {0x35, std::string("\x01\x02"), false},
        {0x40, std::string("\x01\x02"), false},
        {0x42, std::string(5, '\0'), false},
        {0x05, std::string(), true},
        {0x36, std::string("junk"), true},
        {0x77, std::string(), true},
    };
    for (const Case& c : cases) {
        ProbeServer s(server);
        EXPECT_EQ(c.keep, deliver(s, c.opcode, c.payload)) << std::hex << c.opcode;
        gateway.pool()->connectionClosed(&s);
    }
}

TEST_F(MainServerTest, AServerTextPassesTheOutsideTextFilter) {
    ProbeServer s(server);
    const std::string text = "hi\x1b[2Jthere";
    std::string payload = std::string(1, static_cast<char>(text.size())) + std::string(1, '\0') + text;
    ASSERT_TRUE(deliver(s, 0x38, payload));
    EXPECT_EQ(std::string::npos, ui.printed().find('\x1b'));
    EXPECT_NE(std::string::npos, ui.printed().find("there"));
}

// The busy flag: set by a file search, cleared 5000 ms after the latest.
TEST_F(MainServerTest, TheBusyFlagClears5000msAfterTheLatestSearch) {
    // Each search starts with the test's own reference.
    auto* first = new Search;
    first->retain();
    gateway.search(first);
    EXPECT_TRUE(gateway.busy());
    queue.doTask(0);  // the search message runs
    queue.doTask(3000);
    auto* second = new Search;
    second->retain();
    gateway.search(second);
    queue.doTask(0);
    queue.doTask(2000);  // the first reset: the counter only
    EXPECT_TRUE(gateway.busy());
    queue.doTask(2999);
    EXPECT_TRUE(gateway.busy());
    queue.doTask(1);
    queue.doTask(0);
    EXPECT_FALSE(gateway.busy());
    auto* user = new Search;
    user->retain();
    user->setUserSearch(true);
    gateway.search(user);
    EXPECT_FALSE(gateway.busy());
    first->release();
    second->release();
    user->release();
    // Results clear it at once.
    auto* third = new Search;
    third->retain();
    gateway.search(third);
    third->release();
    gateway.gotResults(new FileList, false);
    EXPECT_FALSE(gateway.busy());
}

TEST_F(MainServerTest, ADownloadAsksTheServersOncePer900000ms) {
    VandrelDownloadSources finder;
    FileMeta* f = file(3);
    finder.requestSources(nullptr, 0);
    EXPECT_EQ(0, gateway.pool()->sourceQueue().count());
    finder.requestSources(f, 0);  // no time added yet
    EXPECT_EQ(0, gateway.pool()->sourceQueue().count());
    finder.addElapsed(1);
    finder.requestSources(f, 0);
    EXPECT_EQ(1, gateway.pool()->sourceQueue().count());
    EXPECT_EQ(0, finder.timer());
    finder.addElapsed(VandrelDownloadSources::kPaceMs);
    finder.requestSources(f, 0);  // not above the pace yet
    EXPECT_EQ(VandrelDownloadSources::kPaceMs, finder.timer());
    finder.addElapsed(1);
    finder.requestSources(f, 0);
    EXPECT_EQ(0, finder.timer());  // asked again
    delete f;
}

int64_t scriptedMs = 0;
int64_t scriptedClock() { return scriptedMs; }

// A server connection logged in with an id, the server's call-back
// requests (0x35) and a connection service that scripts what a connect
// answers.
class CallbackDialTest : public MainServerTest {
protected:
    void SetUp() override {
        MainServerTest::SetUp();
        ExServerAnnex::setClock(&scriptedClock);
        scriptedMs = 100000;
        CallbackDials::instance().clear();
        UserMeta& own = OwnIdentity::instance().identity();
        own.setAddress(0);
        own.setSecondAddress(0x0300000A);
    }
    void TearDown() override {
        CallbackDials::instance().clear();
        service.listeners().remove(&CallbackDials::instance());
        ExServerAnnex::setClock(nullptr);
        OwnIdentity::instance().identity().setSecondAddress(0);
        gateway.pool()->connectionClosed(&s);
        MainServerTest::TearDown();
    }
    void callBack(uint32_t address, uint16_t port) {
        std::string payload = le32(address);
        payload.push_back(static_cast<char>(port & 0xFF));
        payload.push_back(static_cast<char>(port >> 8));
        ASSERT_TRUE(deliver(s, 0x35, payload));
    }
    // The identity change as Python packs it.
    static std::string idChange(uint32_t first, uint32_t second) {
        return vxtest::py_pack("<BIBII", {"0xE3", "9", "0x4D", std::to_string(first), std::to_string(second)});
    }

    vxtest::ScriptedService service;
    ProbeServer s{server};
};

// A client given a low id names it first in the identity change that a
// call-back dial carries, once the dial is greeted; a connection dialled
// in from that address is not the dial.
TEST_F(CallbackDialTest, TheGreetedDialCarriesTheLowIdFirst) {
    ASSERT_TRUE(deliver(s, 0x40, le32(0x00001234)));
    service.connectResult = 1;  // queued
    callBack(0x0200007F, 5000);
    EXPECT_EQ(1, service.connects);
    EXPECT_EQ(1u, CallbackDials::instance().waiting());
    vxtest::KeepingConnection in{0x0200007F, 5000, vxtest::filledHash(1)};
    service.connectionAdded(&in);
    EXPECT_TRUE(in.frames.empty());
    vxtest::KeepingConnection out{0x0200007F, 5000, vxtest::filledHash(2)};
    out.dialledTo(5000);
    service.connectionAdded(&out);
    ASSERT_EQ(1u, out.frames.size());
    EXPECT_EQ(idChange(0x00001234, 0x0300000A), out.frames[0]);
    EXPECT_EQ(0u, CallbackDials::instance().waiting());
    service.connectionRemoved(&in);
    service.connectionRemoved(&out);
}

// A connection the dial finds already live is told at once; a dial that
// fails is forgotten; one that is never greeted goes after 60 s.
TEST_F(CallbackDialTest, ALiveConnectionIsToldAtOnceAndAFailedDialIsForgotten) {
    ASSERT_TRUE(deliver(s, 0x40, le32(0x00000042)));
    vxtest::KeepingConnection live{0x0200007F, 5000, vxtest::filledHash(1)};
    live.dialledTo(5000);
    service.connectResult = 0;
    service.answer = &live;
    callBack(0x0200007F, 5000);
    ASSERT_EQ(1u, live.frames.size());
    EXPECT_EQ(idChange(0x42, 0x0300000A), live.frames[0]);
    EXPECT_EQ(0u, CallbackDials::instance().waiting());

    service.connectResult = 1;
    callBack(0x0300007F, 5000);
    UserMeta failed(0x0300007F, 5000);
    service.notifyCantConnect(&failed);
    EXPECT_EQ(0u, CallbackDials::instance().waiting());

    callBack(0x0400007F, 5000);
    scriptedMs += CallbackDials::kDialMs;
    vxtest::KeepingConnection late{0x0400007F, 5000, vxtest::filledHash(2)};
    late.dialledTo(5000);
    service.connectionAdded(&late);
    EXPECT_TRUE(late.frames.empty());
    service.connectionRemoved(&late);
}

TEST(CallbackDialIdentity, ALowIdIsNamedElseTheOwnAddress) {
    UserMeta& own = OwnIdentity::instance().identity();
    const struct {
        uint32_t clientId, ownAddress, named;
    } cases[] = {
        {0x00001234, 0x0600000A, 0x00001234},
        {0x0500000A, 0x0600000A, 0x0600000A},
        {0x0500000A, 0, 0x0500000A},
        {0x0500000A, 1, 0x0500000A},  // the serverless firewalled marker is no address
        {0, 0, 0},
    };
    for (const auto& k : cases) {
        own.setAddress(k.ownAddress);
        EXPECT_EQ(k.named, CallbackDials::identityAddress(k.clientId)) << std::hex << k.clientId;
    }
    own.setAddress(0);
}

// The call-back rules: no dial to a low id, a blacklisted or non-routable
// address, or this client's own address and door port; one dial per
// address per 10 s.
TEST_F(CallbackDialTest, TheServerCannotAimTheDials) {
    ASSERT_TRUE(deliver(s, 0x40, le32(0x00001234)));
    OwnIdentity::instance().identity().setAddress(0x0700000B);
    PersistedBlacklist::instance().addRange(0x0800000B, 32, false);
    service.connectResult = 1;
    const struct {
        uint32_t address;
        uint16_t port;
        int connects;
    } cases[] = {
        {0x00001234, 5000, 0},
        {0x0100000A, 5000, 0},   // 10.0.0.1
        {0x0101A8C0, 5000, 0},   // 192.168.1.1
        {0x0800000B, 5000, 0},   // blacklisted
        {0x0700000B, 0, 0},      // own address and door port (0 here)
        {0x0700000B, 5000, 1},   // own address, another port
        {0x0900000B, 5000, 2},
        {0x0900000B, 5001, 2},   // the same address within 10 s
    };
    for (const auto& k : cases) {
        callBack(k.address, k.port);
        EXPECT_EQ(k.connects, service.connects) << std::hex << k.address << ":" << std::dec << k.port;
    }
    scriptedMs += MainServer::kCallbackPauseMs;
    callBack(0x0900000B, 5001);
    EXPECT_EQ(3, service.connects);
    PersistedBlacklist::instance().load("");
    OwnIdentity::instance().identity().setAddress(0);
}

// A flood of call-back requests to distinct addresses: within one pause
// no more than kMaxPacedCallbacks are dialled; after it, dials go again.
TEST_F(CallbackDialTest, AFloodOfCallBacksDialsAtMostTheBound) {
    ASSERT_TRUE(deliver(s, 0x40, le32(0x00001234)));
    service.connectResult = 1;
    const int sent = static_cast<int>(MainServer::kMaxPacedCallbacks) + 10;
    for (int i = 0; i < sent; ++i) callBack(0x0100000B | static_cast<uint32_t>(i) << 8, 5000);
    EXPECT_EQ(static_cast<int>(MainServer::kMaxPacedCallbacks), service.connects);
    scriptedMs += MainServer::kCallbackPauseMs;
    callBack(0x0100000B | static_cast<uint32_t>(sent) << 8, 5000);
    EXPECT_EQ(static_cast<int>(MainServer::kMaxPacedCallbacks) + 1, service.connects);
}

// Port forwarding on a low id goes through the serverless gateway's
// firewall test, which is not built yet: with "upnpEnabled" on, a low id
// at login and the server's low-id warning change nothing else.
TEST_F(CallbackDialTest, ALowIdWithPortForwardingOnAndNoFirewallTestChangesNothing) {
    TransferPrefs::instance().upnpEnabled = true;
    GrelmGateway grelm(&service, nullptr);
    ASSERT_EQ(nullptr, grelm.firewallTask());
    ASSERT_TRUE(deliver(s, 0x40, le32(0x00001234)));
    const std::string text = "WARNING : You have a lowid. Please review your network config";
    std::string payload = std::string(1, static_cast<char>(text.size())) + std::string(1, '\0') + text;
    ASSERT_TRUE(deliver(s, 0x38, payload));
    EXPECT_NE(std::string::npos, ui.printed().find(text)) << ui.printed();
    EXPECT_EQ(0x00001234u, s.clientId());
    EXPECT_TRUE(s.loggedIn());
    TransferPrefs::instance().upnpEnabled = false;
}

// A download that asks before any server is logged in restarts its pace;
// the server that logs in next is still asked, on its first tick.
TEST_F(MainServerTest, ARequestMadeBeforeTheLoginGoesToTheServerThatLogsIn) {
    VandrelDownloadSources finder;
    FileMeta* f = file(7);
    finder.addElapsed(1);
    finder.requestSources(f, 0);
    EXPECT_EQ(0, finder.timer());
    ASSERT_EQ(nullptr, gateway.pool()->currentServer());
    ProbeServer c(server);
    login(c, 0x20);
    EXPECT_EQ(1, c.sourceQueue().count());
    c.tick(0);
    EXPECT_EQ((std::vector<int>{0x14, 0x19}), c.opcodes());
    EXPECT_EQ(std::string(1, '\x19') + std::string(1, '\x07') + std::string(15, '\0') + le32(1007), c.frames()[1]);
    // The pool keeps it for its UDP round as before.
    EXPECT_EQ(1, gateway.pool()->sourceQueue().count());
    gateway.pool()->connectionClosed(&c);
    // The next server is asked as well, though the download's pace runs.
    ProbeServer next(server);
    login(next, 0x20);
    next.tick(0);
    EXPECT_EQ((std::vector<int>{0x14, 0x19}), next.opcodes());
    delete f;
    gateway.pool()->connectionClosed(&next);
}

} // namespace
