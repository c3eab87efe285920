// The serverless gateway before its network exists: it is the current
// serverless gateway, makes its UI current, ends every search at once
// through the callback (no contacts), and answers for the server network
// that it has no server.
#include "serverless/grelmgateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/uicallbacks.h"
#include "meta/usermeta.h"
#include "servernet/downloadsources.h"
#include "serverless/grelmcommands.h"
#include "serverless/servicesearch.h"
#include "tests/support/capture_ui.h"

namespace {

class EndedSearches : public GrelmUI {
public:
    void gotService(Service*) override {}
    void resultSearchDone(const Hash128& id) override { ended.push_back(id.toHexString()); }
    std::vector<std::string> ended;
};

TEST(GrelmGatewayTest, ASearchWithoutContactsEndsAtOnce) {
    vxtest::CaptureUI console;
    EndedSearches ui, callback;
    GrelmGateway gateway(nullptr, &ui);
    EXPECT_EQ(&gateway, GrelmGateway::current());
    EXPECT_EQ(&ui, GrelmUI::current());

    ServiceSearch* search = new ServiceSearch("abc");
    search->retain();
    EXPECT_EQ(0, gateway.startSearch(search, &callback, 0));
    EXPECT_EQ(std::vector<std::string>{"a448017aaf21d8525fc10ae87aa6729d"}, callback.ended);
    EXPECT_EQ(0, gateway.startSearch(search, nullptr, 0));  // nobody to tell

    // The message without a callback tells the current serverless UI.
    GrelmSearchMessage(search, nullptr).execute();
    EXPECT_EQ(std::vector<std::string>{"a448017aaf21d8525fc10ae87aa6729d"}, ui.ended);
    GrelmSearchMessage(search, &callback).execute();
    EXPECT_EQ(2u, callback.ended.size());
    search->release();
    GrelmUI::setCurrent(nullptr);
}

TEST(GrelmGatewayTest, NoServerNoCallBackYet) {
    GrelmGateway gateway(nullptr, nullptr);
    uint32_t ip = 7;
    uint16_t port = 8;
    EXPECT_FALSE(gateway.currentServer(ip, port));
    EXPECT_EQ(7u, ip);
    EXPECT_EQ(8, port);
    UserMeta peer;
    EXPECT_FALSE(gateway.reachUser(&peer));
    std::unique_ptr<DownloadSources> finder(gateway.newDownloadSources(nullptr));
    ASSERT_NE(nullptr, finder);
    finder->requestSources(nullptr, 5);
    EXPECT_EQ(1, gateway.publish(nullptr, false, 1.0, nullptr, 0));
}

}  // namespace
