// The hybrid gateway holds both networks' gateways: the server network's is
// the process-wide one while it lives, and a search reaches it with a
// reference of its own that the gateway lets go.
#include "servernet/hybridgateway.h"

#include <gtest/gtest.h>

#include "meta/search.h"
#include "meta/usermeta.h"
#include "net/ownidentity.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "serverless/grelmgateway.h"

namespace {

// Counts its own deletion.
class CountedSearch : public Search {
public:
    explicit CountedSearch(bool* gone) : gone_(gone) {}
    ~CountedSearch() override { *gone_ = true; }

private:
    bool* gone_;
};

TEST(HybridGateway, HoldsBothGatewaysAndLetsTheSearchGoWithThem) {
    bool gone = false;
    auto* search = new CountedSearch(&gone);
    search->retain();
    {
        HybridGateway hybrid(nullptr, nullptr);
        ASSERT_NE(nullptr, hybrid.vandrelGateway());
        ASSERT_NE(nullptr, hybrid.grelmGateway());
        EXPECT_EQ(hybrid.vandrelGateway(), VandrelGateway::current());
        hybrid.search(search);
        search->release();  // the gateway's reference keeps it
        EXPECT_FALSE(gone);
        uint32_t ip = 1;
        uint16_t port = 1;
        EXPECT_FALSE(hybrid.currentServer(ip, port));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(nullptr, VandrelGateway::current());
}

// Who is reached through which network: the server network answers true
// here (a known server, this client's own address high), the serverless
// one false, so the answer names the network chosen.
TEST(HybridGateway, AUserKnownThroughAServerIsReachedThroughTheServerNetwork) {
    HybridGateway hybrid(nullptr, nullptr);
    hybrid.vandrelGateway()->init();
    hybrid.vandrelGateway()->pool()->addServer(0x0100007F, 4661, false);
    OwnIdentity::instance().identity().setAddress(0x0200000A);
    const Hash128 someHash = Hash128::fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        uint32_t address;
        uint32_t serverAddress;
        bool hashed;
        bool throughServer;
    } cases[] = {
        {7, 0x0100007F, false, true},   // a low id from a server
        {7, 0x0100007F, true, true},
        {0x0300000A, 0x0100007F, true, true},
        {0, 0x0100007F, true, false},   // no id: the serverless network
        {1, 0x0100007F, true, false},
        {1, 0x0100007F, false, true},   // unless nothing but the address is known
        {7, 0, true, false},            // no server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.serverAddress << " " << c.hashed);
        UserMeta peer(c.address, 4662);
        peer.setSecondAddress(c.serverAddress);
        peer.setSecondPort(c.serverAddress ? 4661 : 0);
        if (c.hashed) peer.setUserHash(someHash);
        EXPECT_EQ(c.throughServer, hybrid.reachUser(&peer));
    }
    EXPECT_FALSE(hybrid.reachUser(nullptr));
    OwnIdentity::instance().identity().setAddress(0);
}

} // namespace
