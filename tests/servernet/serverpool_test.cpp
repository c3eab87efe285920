// The server pool's list requests: adding, removing, ranking and the
// copies the server UI receives.
#include "servernet/serverpool.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/uicallbacks.h"
#include "meta/filemeta.h"
#include "net/ipaddress.h"
#include "meta/metalist.h"
#include "servernet/exserverannex.h"
#include "zumin/tcpip.h"
#include "meta/tag.h"
#include "net/ownidentity.h"
#include "servernet/serverlist.h"
#include "servernet/servermeta.h"
#include "servernet/vandrelmessages.h"
#include "tests/support/friend_peers.h"
#include "tests/support/tag_tables.h"

namespace {

// Keeps the ports of each list copy it is handed.
class ListUI : public ServerUI {
public:
    // The ports are read first and the list is handed on last, so nothing here touches it after
    // the base method has had it.
    void serverListChanged(MetaList* servers) override {
        std::vector<int> ports;
        for (int i = 0; i < servers->count(); ++i) ports.push_back(static_cast<ServerMeta*>(servers->get(i))->port);
        copies.push_back(ports);
        ServerUI::serverListChanged(servers);
    }
    std::vector<std::vector<int>> copies;
};

class ServerPoolTest : public vxtest::TagTablesTest {
protected:
    // The pool gets no gateway, so the tests drive it by direct calls and by the elapsed time they
    // pass to doTask.
    ServerPool pool{nullptr};
    ListUI ui;
};

TEST_F(ServerPoolTest, AddsEachServerOnceAndRefusesZeroAddressOrPort) {
    // One pool serves all the rows, so each count builds on the rows before. A result of 1 means
    // the server is in the list, not that it is new: the second row repeats the first and the
    // count stays 1. Another port at the same address is another server.
    struct Case {
        uint32_t address;
        int port;
        int result;
        int count;
    } cases[] = {
        {0x0100007F, 4661, 1, 1}, {0x0100007F, 4661, 1, 1}, {0x0100007F, 4662, 1, 2},
        {0, 4661, 0, 2},          {0x0100007F, 0, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, pool.addServer(c.address, c.port, false));
        EXPECT_EQ(c.count, pool.knownServers().count());
    }
    // The last argument of addServer was false each time, which keeps the change from the UI.
    EXPECT_TRUE(ui.copies.empty());
    ServerMeta* found = pool.knownServers().findServer(0x0100007F, 4662);
    ASSERT_NE(nullptr, found);
    // The timer starts full, not at 0, so the first doTask already passes the interval and a new
    // server is queried without waiting for one.
    EXPECT_EQ(ServerPool::kPingInterval, found->pingTimer);
    EXPECT_EQ(nullptr, pool.knownServers().findServer(0x0100007F, 1));
}

// Servers' lists feed addServer: a full list takes no new entry, though a
// known one still answers as known.
TEST_F(ServerPoolTest, AFullListTakesNoNewServer) {
    // The low byte stays 11 and i fills the octets above it, so i = 1 gives 11.1.0.0. The
    // addresses must all differ, or a repeat would count as known and the list would not fill up.
    for (int i = 0; i < ServerPool::kMaxKnownServers; ++i)
        ASSERT_EQ(1, pool.addServer(0x0000000B | static_cast<uint32_t>(i) << 8, 4661, false));
    const struct {
        uint32_t address;
        int result;
    } cases[] = {
        {0x0100007F, 0},  // new
        {0x0000000B, 1},  // known
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, pool.addServer(c.address, 4661, false)) << std::hex << c.address;
        EXPECT_EQ(ServerPool::kMaxKnownServers, pool.knownServers().count());
    }
    EXPECT_EQ(nullptr, pool.knownServers().findServer(0x0100007F, 4661));
}

TEST_F(ServerPoolTest, NotifiedChangesHandTheUIACopyInRankOrder) {
    // The shift binds tighter than the bar, so this is 0x01000001. The true asks for the UI to be
    // told.
    pool.addServer(1 << 24 | 1, 10, true);
    pool.addServer(1 << 24 | 2, 20, true);
    ServerMeta* second = pool.knownServers().findServer(1 << 24 | 2, 20);
    second->ping = 40;
    pool.setPriority(1 << 24 | 2, 20, 2);
    pool.removeServer(1 << 24 | 3, 30, true);  // unknown: nothing
    pool.removeServer(1 << 24 | 1, 10, true);
    // The three copies come from the two adds and the one removal that found its server. The
    // priority change and the removal of an unknown server hand over none. In the second copy both
    // weights are still 0, so the list order holds.
    EXPECT_EQ((std::vector<std::vector<int>>{{10}, {10, 20}, {20}}), ui.copies);
    EXPECT_EQ(1, pool.knownServers().count());
}

TEST_F(ServerPoolTest, CopiesRankBySignedWeightAndKeepTheListOrderOnTies) {
    // The port gives the place in the list. The weights are 6099950 for port 2, 2099950 for 1 and
    // 6, 1099950 for 3, 0 for 5 and 7, which are unmeasured, and -2900050 for 4. Compared as
    // unsigned, port 4 would come first.
    struct Entry {
        int port;
        int priority;
        int ping;
    } entries[] = {{1, 0, 50}, {2, 2, 50}, {3, -2, 50}, {4, -1, 50}, {5, 0, 1}, {6, 0, 50}, {7, 0, 1}};
    for (const Entry& e : entries) {
        pool.addServer(0x0100007F, e.port, false);
        ServerMeta* s = pool.knownServers().findServer(0x0100007F, e.port);
        s->ping = e.ping;
        s->setPriority(e.priority);
    }
    MetaList copy;
    pool.copyServerList(&copy, 7);
    std::vector<int> ports;
    for (int i = 0; i < copy.count(); ++i) ports.push_back(static_cast<ServerMeta*>(copy.get(i))->port);
    // The list holds pointers to entries made for this copy, so the caller has to delete them. The
    // ports were taken out before.
    copy.deleteAll();
    // Priority -1 has a negative weight: last. Equal weights: list order.
    EXPECT_EQ((std::vector<int>{2, 1, 6, 3, 5, 7, 4}), ports);
}

TEST_F(ServerPoolTest, AnAnnouncementKeepsThePasswordPriorityAndFailHistory) {
    pool.addServer(0x0100007F, 4661, false);
    ServerMeta* entry = pool.knownServers().findServer(0x0100007F, 4661);
    entry->setOrAddTag("password", "sesame", MetaTag::kString);
    entry->setPriority(2);
    entry->failCount = 3;
    entry->setUsersFiles(10, 20);
    ServerMeta announced;
    announced.address = 0x0100007F;
    announced.port = 4661;
    announced.setOrAddTag("\x01", "Renamed", MetaTag::kString);
    announced.setOrAddTag("password", "other", MetaTag::kString);
    // These three values all differ from the entry's own 2, 3 and 10, so any that slipped through
    // would show below.
    int32_t low = -2, fails = 0, users = 99;
    announced.setOrAddTag("\x0e", &low, MetaTag::kInt);
    announced.setOrAddTag("\x0d", &fails, MetaTag::kInt);
    announced.setOrAddTag("users", &users, MetaTag::kInt);
    pool.updateServer(announced);
    char text[64];
    EXPECT_STREQ("sesame", entry->tagText("password", text, sizeof text));
    EXPECT_STREQ("Renamed", entry->tagText("\x01", text, sizeof text));
    // The field and tag 0x0e are checked apart, since merging tags alone could change the tag and
    // leave the field as it was.
    EXPECT_EQ(2, entry->priority);
    EXPECT_EQ(2, entry->intTag("\x0e"));
    EXPECT_EQ(3, entry->failCount);
    EXPECT_EQ(10, entry->intTag("users"));
    // An unknown server's announcement is added without the local tags.
    announced.port = 4700;
    // The record still carries the password and the priority of -2, so adding an unknown server
    // has to strip them as well.
    pool.updateServer(announced);
    ServerMeta* added = pool.knownServers().findServer(0x0100007F, 4700);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(nullptr, added->findTag("password"));
    EXPECT_EQ(0, added->priority);
}

TEST_F(ServerPoolTest, AnUnansweringEntryIsDroppedOnlyWhenAllowed) {
    // The setting must allow the removal, and a priority of 2 keeps the entry even then.
    // Priorities 0 and -2 do not protect it.
    struct Case {
        int servRemove;
        int priority;
        bool dropped;
    } cases[] = {{1, 0, true}, {0, 0, false}, {1, 2, false}, {1, -2, true}};
    for (const Case& c : cases) {
        ServerListSettings::instance().servRemove = c.servRemove;
        pool.addServer(0x0100007F, 4661, false);
        pool.setPriority(0x0100007F, 4661, c.priority);
        // Seven expiries: six queries go unanswered, the seventh decides.
        for (int i = 0; i < 7; ++i) pool.doTask(ExServer::kPingInterval + 1);
        EXPECT_EQ(c.dropped, pool.knownServers().findServer(0x0100007F, 4661) == nullptr)
            << c.servRemove << " " << c.priority;
        // This clears the entry the case kept, so the next one starts with a fresh timer and fail
        // count. For a dropped entry it does nothing.
        pool.removeServer(0x0100007F, 4661, false);
    }
    // The settings object is shared by the whole process, so the last case's value must not be
    // left to chance.
    ServerListSettings::instance().servRemove = 1;
}

TEST_F(ServerPoolTest, AUdpRoundAsksAtMostFourServersAndDropsFifteenRequests) {
    if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    ASSERT_NE(nullptr, pool.annex());
    for (int i = 0; i < 6; ++i) pool.addServer(0x0100007F, 5000 + i, false);
    FileMeta files[20];
    for (int i = 0; i < 20; ++i) {
        Hash128 h;
        h.data[0] = static_cast<uint8_t>(i + 1);
        // Only the first byte is set apart, from 1 to 20, which is enough to make twenty different
        // requests.
        files[i].setFileHash(h);
        pool.queueSourceRequest(&files[i]);
    }
    // This gets the status queries out of the way, so that later growth of the queue can only come
    // from the source round.
    pool.doTask(1);  // the six status queries
    EXPECT_EQ(6, pool.annex()->queuedDatagrams());
    EXPECT_EQ(ServerPool::kUdpRoundStart + 1, pool.udpRoundTimer());
    // The timer stands at kUdpRoundStart + 1, so this step brings it to exactly kUdpRoundEvery.
    // The round runs only once the timer is past that value, which the next single millisecond
    // does.
    pool.doTask(ServerPool::kUdpRoundEvery - ServerPool::kUdpRoundStart - 1);
    EXPECT_EQ(6, pool.annex()->queuedDatagrams());  // at 420000: not yet
    pool.doTask(1);
    // Each of the four servers gets one datagram covering the same 15 files. Those 15 then leave
    // the queue, so 5 of the 20 wait for the next round.
    EXPECT_EQ(6 + 4, pool.annex()->queuedDatagrams());
    EXPECT_EQ(0, pool.udpRoundTimer());
    EXPECT_EQ(5, pool.sourceQueue().count());
    // Each asked server paid 15 x 50000 of its credit.
    int paid = 0;
    for (int i = 0; i < 6; ++i) {
        auto* e = static_cast<ExServer*>(pool.knownServers().findServer(0x0100007F, 5000 + i));
        // The two servers that were not asked stay at the full credit, which is how the loop tells
        // them from the four that paid.
        if (e->credit < ExServer::kMaxCredit) {
            ++paid;
            EXPECT_EQ(ExServer::kMaxCredit - 15 * 50000, e->credit);  // grown to the cap first
            EXPECT_EQ(15u, e->askedFiles.size());
        }
    }
    EXPECT_EQ(4, paid);
}

TEST_F(ServerPoolTest, ACallBackNeedsAHighIdAndAKnownServer) {
    vxtest::ScriptedService service;
    OwnIdentity::instance().identity().setAddress(0x00000005);  // low
    EXPECT_FALSE(pool.askCallback(0x0100007F, 4661, 7));
    OwnIdentity::instance().identity().setAddress(0x0200000A);
    EXPECT_FALSE(pool.askCallback(0x0100007F, 4661, 7));  // not a known server
    // Neither refusal may leave an ask behind, as a recorded ask is what lets a later connection
    // be accepted as the answer.
    EXPECT_EQ(0u, service.callbackTies().askCount());
    pool.addServer(0x0100007F, 4661, false);
    EXPECT_TRUE(pool.askCallback(0x0100007F, 4661, 7));
    // The connection that answers is told from an impostor by the ask.
    EXPECT_EQ(1u, service.callbackTies().askCount());
    // The own identity is shared by the process, so a high address left here would reach later
    // tests.
    OwnIdentity::instance().identity().setAddress(0);
}

TEST_F(ServerPoolTest, ConnectAndDisconnectMessagesRunWithoutAGateway) {
    auto* connect = new VandrelConnectMQM(new ServerAddress{0x0100007F, 4661});
    connect->execute();
    delete connect;
    VandrelDisconnectMQM disconnect;
    disconnect.execute();
    // A connect message may hold no address and may be deleted without having run.
    delete new VandrelConnectMQM(nullptr);
}

} // namespace
