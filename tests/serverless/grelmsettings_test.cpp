// The serverless settings: "annexPort" as "pref.xml" gives it, the own
// node taken from the own identity, and the own address, which rebuilds
// the gateway's own link.
#include "serverless/grelmsettings.h"

#include <gtest/gtest.h>

#include <string>

#include "net/connectionservice.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "serverless/grelmgateway.h"
#include "tests/support/capture_ui.h"
#include "tests/support/options_sandbox.h"
#include "tests/support/stub_connections.h"
#include "zumin/random.h"

namespace {

// Each test writes option text through loadWith, reloads the settings singleton from it and checks
// what the singleton then reports. Settings and own identity are process-wide, so a value set in
// one step stays until a reload or a setter replaces it. The last test adds a gateway on a stub
// connection, because an address learnt by the identity has to reach the gateway's link.
class GrelmSettingsTest : public vxtest::OptionsSandboxTest {
protected:
    void loadWith(const std::string& keys) {
        optionsWith(keys);
        GrelmSettings::instance().load();
    }

    vxtest::CaptureUI ui_;
};

TEST_F(GrelmSettingsTest, TheUdpPort) {
    GrelmSettings& settings = GrelmSettings::instance();
    loadWith("<annexPort>5000</annexPort>");
    EXPECT_EQ(5000, settings.annexPort());
    EXPECT_EQ(options_->dataFolder().c_str() + std::string("/contact.dat"),
              settings.contactFilePath().c_str());
    for (int seed = 1; seed <= 20; ++seed) {
        // Seeding makes the drawn port repeatable. 4672 lies inside the accepted range of 3000 to
        // 12999, so the range checks alone would not notice it.
        zu_seed_random(uint32_t(seed));
        loadWith("");
        EXPECT_GE(settings.annexPort(), 3000) << seed;
        EXPECT_LT(settings.annexPort(), 13000) << seed;
        EXPECT_NE(4672, settings.annexPort()) << seed;
        zu_seed_random(uint32_t(seed));
        loadWith("<annexPort>4672</annexPort>");  // the one port never used
        EXPECT_NE(4672, settings.annexPort()) << seed;
    }
    loadWith("<annexPort>6001</annexPort>");
    // With the loaded options deleted, the 6001 found below can only come from save().
    options_->deleteChildren();
    settings.save();
    int stored = 0;
    EXPECT_TRUE(options_->getInt("annexPort", &stored));
    EXPECT_EQ(6001, stored);
}

TEST_F(GrelmSettingsTest, TheOwnNodeIsTheOwnIdentity) {
    OwnIdentity& me = OwnIdentity::instance();
    me.identity().setUserHash(Hash128::fromHex("0123456789abcdef0123456789abcdef"));
    // A nonzero address goes in before the load, so the zero expected below shows that load()
    // resets it.
    GrelmSettings::instance().setOwnIp(0x04030201);
    loadWith("");
    const Node& own = GrelmSettings::instance().ownNode();
    EXPECT_EQ("0123456789abcdef0123456789abcdef", own.id.toHexString());
    EXPECT_EQ(0u, own.ipv4);
    EXPECT_EQ(1, own.type);
}

class DoorAt4662 : public vxtest::StubConnectionService {
public:
    int doorPort() override { return 4662; }
};

TEST_F(GrelmSettingsTest, TheOwnAddressRebuildsTheOwnLink) {
    DoorAt4662 service;
    {
        GrelmGateway gateway(&service, nullptr);
        EXPECT_EQ(&gateway, GrelmGateway::current());
        gateway.init();
        EXPECT_STREQ("bcp://0.0.0.0:4662", gateway.ownLink());
        // The first octet sits in the lowest byte, so 0x04030201 reads 1.2.3.4.
        OwnIdentity::instance().setIp(0x04030201);  // learnt: reaches the link
        EXPECT_STREQ("bcp://1.2.3.4:4662", gateway.ownLink());
        zu_str text;
        EXPECT_STREQ("bcp://1.2.3.4:4662", gateway.ownLinkText(&text));
    }
    EXPECT_EQ(nullptr, GrelmGateway::current());
    GrelmSettings::instance().setOwnIp(0x08080808);  // no gateway: only stored
    EXPECT_EQ(0x08080808u, GrelmSettings::instance().ownNode().ipv4);
}

}  // namespace
