// The server pool's list requests: adding, removing, ranking and the
// copies the server UI receives.
#include "servernet/serverpool.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/uicallbacks.h"
#include "meta/metalist.h"
#include "servernet/serverlist.h"
#include "servernet/servermeta.h"
#include "servernet/vandrelmessages.h"
#include "tests/support/tag_tables.h"

namespace {

// Keeps the ports of each list copy it is handed.
class ListUI : public ServerUI {
public:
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
    ServerPool pool{nullptr};
    ListUI ui;
};

TEST_F(ServerPoolTest, AddsEachServerOnceAndRefusesZeroAddressOrPort) {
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
    EXPECT_TRUE(ui.copies.empty());
    ServerMeta* found = pool.knownServers().findServer(0x0100007F, 4662);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(ServerPool::kPingInterval, found->pingTimer);
    EXPECT_EQ(nullptr, pool.knownServers().findServer(0x0100007F, 1));
}

TEST_F(ServerPoolTest, NotifiedChangesHandTheUIACopyInRankOrder) {
    pool.addServer(1 << 24 | 1, 10, true);
    pool.addServer(1 << 24 | 2, 20, true);
    ServerMeta* second = pool.knownServers().findServer(1 << 24 | 2, 20);
    second->ping = 40;
    pool.setPriority(1 << 24 | 2, 20, 2);
    pool.removeServer(1 << 24 | 3, 30, true);  // unknown: nothing
    pool.removeServer(1 << 24 | 1, 10, true);
    EXPECT_EQ((std::vector<std::vector<int>>{{10}, {10, 20}, {20}}), ui.copies);
    EXPECT_EQ(1, pool.knownServers().count());
}

TEST_F(ServerPoolTest, CopiesRankByUnsignedWeight) {
    struct Entry {
        int port;
        int priority;
        int ping;
    } entries[] = {{1, 0, 50}, {2, 2, 50}, {3, -2, 50}, {4, -1, 50}, {5, 0, 1}};
    for (const Entry& e : entries) {
        pool.addServer(0x0100007F, e.port, false);
        ServerMeta* s = pool.knownServers().findServer(0x0100007F, e.port);
        s->ping = e.ping;
        s->setPriority(e.priority);
    }
    MetaList copy;
    pool.copyServerList(&copy, 4);
    std::vector<int> ports;
    for (int i = 0; i < copy.count(); ++i) ports.push_back(static_cast<ServerMeta*>(copy.get(i))->port);
    copy.deleteAll();
    // A negative weight is a large unsigned one; a never-measured ping is 0.
    EXPECT_EQ((std::vector<int>{4, 2, 1, 3}), ports);
}

TEST_F(ServerPoolTest, ConnectAndDisconnectMessagesRunWithoutAGateway) {
    auto* connect = new VandrelConnectMQM(new ServerAddress{0x0100007F, 4661});
    connect->execute();
    delete connect;
    VandrelDisconnectMQM disconnect;
    disconnect.execute();
    delete new VandrelConnectMQM(nullptr);
}

} // namespace
