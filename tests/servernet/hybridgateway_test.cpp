// The hybrid gateway holds both networks' gateways: the server network's is
// the process-wide one while it lives, and a search reaches it with a
// reference of its own that the gateway lets go.
#include "servernet/hybridgateway.h"

#include <gtest/gtest.h>

#include "meta/search.h"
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

} // namespace
