// The server pool over loopback against the test index server
// (tests/support/index_server.py): the automatic connect and its fallback
// through the list, the login, offers, a search and a source request, the
// server's misbehaviours, and the UDP status answers a spoofer cannot set.
// The pool, the socket pool and the message queue run on the test's thread
// with the real elapsed time.
#include "servernet/serverpool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/messageq.h"
#include "app/uicallbacks.h"
#include "meta/filemeta.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "net/hvconnectionservice.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "servernet/exserverannex.h"
#include "servernet/mainserver.h"
#include "servernet/servermeta.h"
#include "servernet/vandrelgateway.h"
#include "servernet/vandrelmessages.h"
#include "tests/support/capture_ui.h"
#include "tests/support/options_sandbox.h"
#include "tests/support/plain_udp.h"
#include "tests/support/real_clock.h"
#include "tests/support/server_clients.h"
#include "tests/support/tcp_peers.h"
#include "zumin/tcpip.h"

namespace {

// Keeps what the pool tells the server UI.
class ResultsUI : public ServerUI {
public:
    void gotResults(FileList* results, uint8_t more) override {
        for (int i = 0; i < results->count(); ++i)
            names.push_back(static_cast<FileMeta*>(results->get(i))->fileName());
        ++lists;
        ServerUI::gotResults(results, more);
    }
    void connectedTo(const char* name) override { connected.push_back(name); }
    void gotExResult(FileMeta* result) override {
        ++exResults;
        ServerUI::gotExResult(result);
    }
    int exResults = 0;
    std::vector<std::string> names;
    std::vector<std::string> connected;
    int lists = 0;
};

class ServerNetworkTest : public vxtest::OptionsSandboxTest {
protected:
    void SetUp() override {
        OptionsSandboxTest::SetUp();
        optionsWith("");
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        TagIdTable::build();
        MetaTagNameMap::fill();
        setVandrelMessageQueue(&queue);
        service = std::make_unique<HVConnectionService>(0xE3, 0);
        gateway = std::make_unique<VandrelGateway>(service.get());
        gateway->init();
        ServerListSettings::instance().autoConnect = 1;
    }
    void TearDown() override {
        ServerListSettings::instance().autoConnect = 0;
        gateway.reset();
        service->shutdown();
        service.reset();
        setVandrelMessageQueue(nullptr);
        OptionsSandboxTest::TearDown();
    }

    ServerPool& pool() { return *gateway->pool(); }

    // Runs the rounds with the real elapsed time until done, within 30 s.
    template <typename Done>
    bool runUntil(Done done) {
        vxtest::RealElapsed clock;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            const int elapsed = clock.next();
            service->socketPool()->doTask(elapsed);
            pool().doTask(elapsed);
            queue.doTask(elapsed);
        }
        return true;
    }

    // An index server with the script (JSON text); its frames go to a
    // record file of its own, read by frames(n) even after it stopped.
    std::unique_ptr<vxtest::IndexServerRun> indexServer(const std::string& script) {
        auto server = std::make_unique<vxtest::IndexServerRun>();
        server->start(root(), script, "index" + std::to_string(records_.size()));
        records_.push_back(server->record());
        return server;
    }

    // The frames index server n has received so far.
    std::vector<vxtest::IndexFrame> frames(int n) { return vxtest::readIndexRecord(records_[static_cast<size_t>(n)]); }
    bool received(int n, int op) {
        for (const vxtest::IndexFrame& f : frames(n))
            if (f.op == op && !f.udp) return true;
        return false;
    }

    bool connectedTo(int port) {
        MainServer* current = pool().currentServer();
        return current && current->server().port == port;
    }

    MessageQ queue;
    std::unique_ptr<HVConnectionService> service;
    std::unique_ptr<VandrelGateway> gateway;
    ResultsUI serverUI;
    vxtest::CaptureUI ui;

private:
    std::vector<std::string> records_;
};

// A loopback port nobody listens on: bound, then closed.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ServerNetworkTest, TheAttemptPassesAClosedServerAndOneThatClosesBeforeItsAnswer) {
    auto quitter = indexServer(R"({"close_before_login": true})");
    auto good = indexServer(R"({"name": "Good"})");
    const uint32_t lo = vxtest::loopbackIp();
    // Equal weights (never measured): the list's order holds.
    pool().addServer(lo, closedPort(), false);
    pool().addServer(lo, quitter->port(), false);
    pool().addServer(lo, good->port(), false);
    ASSERT_TRUE(runUntil([&] { return connectedTo(good->port()); }));
    EXPECT_TRUE(received(0, 0x01));  // it got the login, then closed
    EXPECT_TRUE(received(1, 0x01));
    EXPECT_FALSE(pool().connecting());
    EXPECT_NE(std::string::npos, ui.printed().find("Can't connect to: 127.0.0.1")) << ui.printed();
    // The dotted address at login, then the name from the server's 0x41.
    ASSERT_TRUE(runUntil([&] { return !serverUI.connected.empty() && serverUI.connected.back() == "Good"; }));
    EXPECT_EQ("127.0.0.1", serverUI.connected.front());
    // The server's list request is answered; the connection stays.
    ASSERT_TRUE(runUntil([&] { return received(1, 0x14); }));
}

TEST_F(ServerNetworkTest, OffersASearchAndASourceRequestReachTheServer) {
    auto server = indexServer(R"({"flags": 41})");  // packed, alternative offers, multi
    pool().addServer(vxtest::loopbackIp(), server->port(), false);
    ASSERT_TRUE(runUntil([&] { return pool().currentServer() && pool().currentServer()->loggedIn(); }));
    MainServer* c = pool().currentServer();
    FileList offers;
    auto* file = new FileMeta;
    file->setFileName("holiday-pictures.zip");
    file->setSize(123456);
    Hash128 hash = Hash128::fromHex("0123456789abcdef0123456789abcdef");
    file->setFileHash(hash);
    offers.add(file);
    c->queueOffers(&offers);
    ASSERT_TRUE(runUntil([&] { return received(0, 0x15); }));
    // The server's record of the offer holds the hash and the size.
    std::string offered;
    for (const vxtest::IndexFrame& f : frames(0))
        if (f.op == 0x15) offered = f.body;
    EXPECT_NE(std::string::npos, offered.find("0123456789abcdef0123456789abcdef"));
    EXPECT_NE(std::string::npos, offered.find("40e20100"));  // 123456, little-endian

    auto* search = new Search;
    search->retain();
    search->addNode(new SN_FindStr("holiday"), 0);
    gateway->search(search);
    search->release();
    ASSERT_TRUE(runUntil([&] { return serverUI.lists > 0; }));
    EXPECT_EQ(std::vector<std::string>{"holiday-pictures.zip"}, serverUI.names);
    EXPECT_FALSE(gateway->busy());

    FileMeta wanted;
    wanted.setFileHash(hash);
    wanted.setSize(123456);
    pool().queueSourceRequest(&wanted);
    ASSERT_TRUE(runUntil([&] { return received(0, 0x19); }));
    std::string asked;
    for (const vxtest::IndexFrame& f : frames(0))
        if (f.op == 0x19) asked = f.body;
    EXPECT_EQ("0123456789abcdef0123456789abcdef40e20100", asked);
}

TEST_F(ServerNetworkTest, EachMisbehaviourEndsInItsOutcome) {
    struct Case {
        const char* script;
        bool kept;  // the connection stays logged in
    } cases[] = {
        {R"({"first": ["05"]})", true},
        {R"({"first": ["36"]})", true},
        {R"({"first": ["3e01000000020061"]})", true},
        {R"({"first": ["3f00"]})", true},
        // Malformed as the first message: the first message is always kept.
        {R"({"first": ["33ff"]})", true},
        {R"({"first": ["41000000"]})", true},
        {R"({"first": ["43ffffffff"]})", true},
        // As a later message: the connection is dropped.
        {R"({"after_login": ["33ff"]})", false},
        {R"({"after_login": ["41000000"]})", false},
        {R"({"after_login": ["4301000000"]})", false},
        {R"({"after_login": ["3e0100"]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto server = indexServer(c.script);
        pool().addServer(vxtest::loopbackIp(), server->port(), false);
        ServerAddress* target = new ServerAddress{vxtest::loopbackIp(), static_cast<uint32_t>(server->port())};
        pool().connect(target);
        ASSERT_TRUE(runUntil([&] { return connectedTo(server->port()); }));
        // The server's list request and the stats follow the login.
        ASSERT_TRUE(runUntil([&] { return received(static_cast<int>(&c - cases), 0x14); }));
        if (c.kept) {
            EXPECT_TRUE(connectedTo(server->port()));
        } else {
            EXPECT_TRUE(runUntil([&] { return pool().currentServer() == nullptr; }));
        }
        pool().disconnect();
        ASSERT_TRUE(runUntil([&] { return pool().currentServer() == nullptr; }));
        pool().removeServer(vxtest::loopbackIp(), server->port(), false);
    }
}

TEST_F(ServerNetworkTest, AStatusAnswerCountsOnlyFromTheServersPortAndWithItsChallenge) {
    ServerListSettings::instance().autoConnect = 0;
    vxtest::PlainUdp server;  // the server's UDP port; its TCP port is 4 below
    vxtest::PlainUdp spoofer;
    const int tcpPort = server.port() - ExServerAnnex::kUdpPortOffset;
    pool().addServer(vxtest::loopbackIp(), tcpPort, false);
    std::string query;
    int annexPort = 0;
    ASSERT_TRUE(runUntil([&] { return server.poll(query, &annexPort); }));
    ASSERT_EQ(6u, query.size());
    EXPECT_EQ("\xE3\x96", query.substr(0, 2));
    const std::string echo = query.substr(2, 4);
    auto answer = [&](const std::string& challenge) {
        return std::string("\xE3\x97", 2) + challenge + std::string("\x07\0\0\0\x09\0\0\0", 8);
    };
    ServerMeta* entry = pool().knownServers().findServer(vxtest::loopbackIp(), tcpPort);
    ASSERT_NE(nullptr, entry);
    ExServerAnnex* annex = pool().annex();
    auto bytesIn = [&] { return annex->totalReceived() + annex->bytesReceived(); };
    // From another port, with a wrong challenge, or cut: nothing changes.
    spoofer.sendTo(annexPort, answer(echo));
    std::string wrong = echo;
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    server.sendTo(annexPort, answer(wrong));
    server.sendTo(annexPort, std::string("\xE3\x97\x01", 3));
    ASSERT_TRUE(runUntil([&] { return bytesIn() >= 14 + 14 + 3; }));
    EXPECT_EQ(0, entry->ping);  // the query is still outstanding
    EXPECT_EQ(0, entry->intTag("users"));
    // The true answer counts.
    server.sendTo(annexPort, answer(echo));
    ASSERT_TRUE(runUntil([&] { return entry->ping != 0; }));
    EXPECT_GE(entry->ping, 1);
    EXPECT_EQ(7, entry->intTag("users"));
    EXPECT_EQ(9, entry->intTag("files"));
    EXPECT_EQ(0, entry->failCount);
    // A second copy finds no query outstanding.
    entry->setUsersFiles(0, 0);
    server.sendTo(annexPort, answer(echo));
    ASSERT_TRUE(runUntil([&] { return bytesIn() >= 14 + 14 + 3 + 14 + 14; }));
    EXPECT_EQ(0, entry->intTag("users"));
}

TEST_F(ServerNetworkTest, AnotherServersResultsCountOnlyAfterTheSearchWasSentToIt) {
    auto main = indexServer("{}");
    const uint32_t lo = vxtest::loopbackIp();
    pool().addServer(lo, main->port(), false);
    ASSERT_TRUE(runUntil([&] { return pool().currentServer() && pool().currentServer()->loggedIn(); }));
    vxtest::PlainUdp other;  // another known server's UDP port
    pool().addServer(lo, other.port() - ExServerAnnex::kUdpPortOffset, false);
    std::string got;
    int annexPort = 0;
    ASSERT_TRUE(runUntil([&] { return other.poll(got, &annexPort); }));  // its status query
    ExServerAnnex* annex = pool().annex();
    auto bytesIn = [&] { return annex->totalReceived() + annex->bytesReceived(); };
    // One file's network form: hash, u32 id, u16 port, no tags.
    const std::string result = std::string("\xE3\x99", 2) + std::string(16, '\x5A') + std::string(10, '\0');
    const auto resultBytes = static_cast<decltype(bytesIn())>(result.size());

    // Asked for nothing: the result is not taken.
    const auto before = bytesIn();
    other.sendTo(annexPort, result);
    ASSERT_TRUE(runUntil([&] { return bytesIn() >= before + resultBytes; }));
    EXPECT_EQ(0, serverUI.exResults);

    auto* search = new Search;
    search->retain();
    search->addNode(new SN_FindStr("holiday"), 0);
    pool().searchServer(search, true);
    pool().exSearch(search, true);
    ASSERT_TRUE(runUntil([&] { return other.poll(got, &annexPort) && got.compare(0, 2, "\xE3\x98") == 0; }));
    other.sendTo(annexPort, result);
    ASSERT_TRUE(runUntil([&] { return serverUI.exResults == 1; }));

    // A new search: the last one's answers are not taken any more.
    pool().searchServer(search, true);
    const auto later = bytesIn();
    other.sendTo(annexPort, result);
    ASSERT_TRUE(runUntil([&] { return bytesIn() >= later + resultBytes; }));
    EXPECT_EQ(1, serverUI.exResults);
    search->release();
}

} // namespace
