// The gateway base: the current gateway and who clears it, the base answers
// of the operations the gateways leave alone, the public address in the own
// identity and the word filter reloaded by init.
#include "app/publishgateway.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/options.h"
#include "library/filtermaster.h"
#include "net/ownidentity.h"
#include "tests/support/sandbox.h"

namespace {

class BareGateway : public PublishGateway {
public:
    void search(Search*) override {}
    DownloadSources* newDownloadSources(Download*) override { return nullptr; }
    void publishFile(FileMeta*) override {}
    bool reachUser(UserMeta*) override { return false; }
};

class PublishGatewayTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        PublishGateway::setCurrent(nullptr);
    }
    void TearDown() override {
        PublishGateway::setCurrent(nullptr);
        FilterMaster::instance().clear();
        SandboxTest::TearDown();
    }
};

TEST_F(PublishGatewayTest, OnlyTheCurrentGatewayClearsThePointerWhenItGoes) {
    BareGateway kept;
    EXPECT_EQ(nullptr, PublishGateway::current());  // building claims nothing
    PublishGateway::setCurrent(&kept);
    delete new BareGateway;
    EXPECT_EQ(&kept, PublishGateway::current());
    auto* current = new BareGateway;
    PublishGateway::setCurrent(current);
    delete current;
    EXPECT_EQ(nullptr, PublishGateway::current());
}

TEST_F(PublishGatewayTest, BaseAnswers) {
    BareGateway gateway;
    PublishGateway& base = gateway;
    EXPECT_EQ(0, base.reserved2());
    EXPECT_EQ(0, base.reserved3());
    EXPECT_EQ(nullptr, base.ownLink());
    uint32_t ip = 0x0100007F;
    uint16_t port = 4661;
    EXPECT_FALSE(base.currentServer(ip, port));
    EXPECT_EQ(0x0100007Fu, ip);
    EXPECT_EQ(4661, port);
    base.publishAll();
    base.addServer(0x0100007F, 4661);
    base.save();
}

TEST_F(PublishGatewayTest, PublicAddressBecomesTheOwnSecondAddress) {
    UserMeta& own = OwnIdentity::instance().identity();
    const uint32_t oldAddress = own.address();
    const uint16_t oldPort = own.port();
    BareGateway gateway;
    gateway.setPublicAddress(0x0A00A8C0, 5120);
    EXPECT_EQ(0x0A00A8C0u, own.secondAddress());
    EXPECT_EQ(5120, own.secondPort());
    EXPECT_EQ(oldAddress, own.address());
    EXPECT_EQ(oldPort, own.port());
    gateway.setPublicAddress(0, 0);
}

TEST_F(PublishGatewayTest, InitReloadsTheWordFilter) {
    auto options = std::make_unique<AppOptions>();
    options->enterFolder(root().c_str(), false);
    vxtest::write_file(path("filters.txt"), "first\r\nsecond\n");
    BareGateway gateway;
    gateway.init();
    ASSERT_EQ(2u, FilterMaster::instance().words().size());
    EXPECT_STREQ("second", FilterMaster::instance().words()[1].c_str());
    vxtest::write_file(path("filters.txt"), "third\n");
    gateway.init();
    ASSERT_EQ(1u, FilterMaster::instance().words().size());
    EXPECT_STREQ("third", FilterMaster::instance().words()[0].c_str());
}

} // namespace
