// The server-network gateway's settings and server list: "pref.xml" keys
// with their defaults, and "server.met" written and read back, its bytes
// against Python's struct.
#include "servernet/vandrelgateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "meta/tag.h"
#include "servernet/serverlist.h"
#include "servernet/servermeta.h"
#include "servernet/serverpool.h"
#include "tests/support/bytes.h"
#include "tests/support/known_servers.h"
#include "tests/support/options_sandbox.h"
#include "tests/support/tag_tables.h"

namespace {

// Drives a gateway through init(), start() and save() in a sandbox folder, then looks at the pool
// or the file that results. The pool is in place after init(), start() fills it from the list file
// and save() writes it back, so a round trip takes a second gateway on the same folder. Lists
// packed by Python test the reader without relying on the gateway's own writer.
class VandrelGatewayTest : public vxtest::OptionsSandboxTest {
protected:
    void SetUp() override {
        OptionsSandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
    }
    void TearDown() override {
        ServerListSettings& s = ServerListSettings::instance();
        // The settings object outlives the test, so a value loaded here, such as recon 0, would
        // carry over into the next one.
        s.autoConnect = 0;
        s.recon = 1;
        s.servRemove = 1;
        s.ignoreIncServerLists = 0;
        OptionsSandboxTest::TearDown();
    }
    vxtest::CaptureUI ui_;
};

TEST_F(VandrelGatewayTest, ListSettingsReadTheirKeysWithTheirDefaults) {
    // Both values given differ from the defaults 0 and 1, so they must come from this text; the
    // two keys left out show their defaults.
    AppOptions* options = optionsWith("<auto>1</auto>\n<recon>0</recon>\n");
    ServerListSettings& s = ServerListSettings::instance();
    s.load();
    EXPECT_EQ(1, s.autoConnect.load());
    EXPECT_EQ(0, s.recon.load());
    EXPECT_EQ(1, s.servRemove.load());
    EXPECT_EQ(0, s.ignoreIncServerLists.load());
    EXPECT_EQ(root() + "/server.met", std::string(s.path().c_str()));
    s.servRemove = 0;
    s.save();
    int value = -1;
    ASSERT_TRUE(options->getInt("servRemove", &value));
    EXPECT_EQ(0, value);
    ASSERT_TRUE(options->getInt("ignoreIncServerLists", &value));
    EXPECT_EQ(0, value);
}

TEST_F(VandrelGatewayTest, TheServerListIsSavedAndReadBack) {
    optionsWith("");
    {
        VandrelGateway gateway(nullptr);
        gateway.init();
        ServerPool* pool = gateway.pool();
        ASSERT_NE(nullptr, pool);
        vxtest::addTwoServers(*pool);
        gateway.save();
    }
    // 0x0E, count, then each entry: address, port, its tags (priority 14,
    // then the fail count 13 that every write sets).
    std::string expected = vxtest::py_pack(
        "<BI IHI BH1si IHI BH1si BH1si",
        {"14", "2", "0x0100007F", "4661", "1", "3", "1", "x:0d", "0", "0x0200000A", "4242", "2", "3", "1", "x:0e",
         "-2", "3", "1", "x:0d", "0"});
    // 49 bytes: 5 of header, 10 for each server's address, port and tag count, 8 for each integer
    // tag (type 3, name length, name, value). Little-endian 0x0100007F is stored as 7f 00 00 01,
    // or 127.0.0.1.
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(vxtest::read_file(path("server.met"))));

    VandrelGateway again(nullptr);
    again.init();
    again.start();
    ExServerList& known = again.pool()->knownServers();
    ASSERT_EQ(2, known.count());
    ServerMeta* low = known.findServer(vxtest::kSecondServerIp, 4242);
    ASSERT_NE(nullptr, low);
    EXPECT_EQ(-2, low->priority);
    // The file holds no timer; a loaded entry starts with a full interval.
    EXPECT_EQ(ServerPool::kPingInterval, low->pingTimer);
    EXPECT_EQ(VandrelGateway::current(), &again);
}

// A list written by Python's struct: one server with a name, a password and
// priority 2.
std::string pythonServerMet() {
    // A text tag is type 2, name length, name, value length, value. The list takes 52 bytes: 5 +
    // 10 + 10 + 19 + 8.
    return vxtest::py_pack("<BI IHI BH1sH4s BH8sH6s BH1si",
                           {"14", "1", "0x0100007F", "4661", "3", "2", "1", "x:01", "4", "s:Main", "2", "8",
                            "s:password", "6", "s:sesame", "3", "1", "x:0e", "2"});
}

TEST_F(VandrelGatewayTest, AListWrittenByPythonLoadsAndADamagedOneFallsBackToItsBackup) {
    optionsWith("");
    // The second case keeps 20 of 52 bytes and so breaks off inside the two-byte length of "Main".
    // The third announces five servers and holds none; its explicit length 5 keeps the zero bytes,
    // at which a plain literal would end.
    struct Case {
        std::string file;
        std::string backup;
        int count;
    } cases[] = {
        {pythonServerMet(), "", 1},
        {pythonServerMet().substr(0, 20), pythonServerMet(), 1},
        {std::string("\x0e\x05\x00\x00\x00", 5), "", 0},
    };
    for (const Case& c : cases) {
        vxtest::write_file(path("server.met"), c.file);
        if (!c.backup.empty()) vxtest::write_file(path("server.met.bak"), c.backup);
        VandrelGateway gateway(nullptr);
        gateway.init();
        gateway.start();
        ExServerList& known = gateway.pool()->knownServers();
        ASSERT_EQ(c.count, known.count());
        if (c.count == 1) {
            ServerMeta* entry = known.findServer(vxtest::kFirstServerIp, 4661);
            ASSERT_NE(nullptr, entry);
            EXPECT_EQ(2, entry->priority);
            char text[32];
            EXPECT_STREQ("sesame", entry->tagText("password", text, sizeof text));
            EXPECT_EQ("Main", std::string(entry->displayName().c_str()));
        }
        // A backup left here could be loaded by the next case, and the third expects an empty
        // list.
        std::remove(path("server.met.bak").c_str());
    }
}

TEST_F(VandrelGatewayTest, ThePasswordOutlivesAnAnnouncementAndASaveInAnOwnerOnlyFile) {
    optionsWith("");
    {
        VandrelGateway gateway(nullptr);
        gateway.init();
        // In place only around start(), so the password can reach the saved file only through the
        // pool.
        vxtest::write_file(path("server.met"), pythonServerMet());
        gateway.start();
        std::remove(path("server.met").c_str());  // the save makes it anew
        ServerMeta announced;
        // The address and port match the stored server, so the update meets that entry, with a new
        // name but no password.
        announced.address = vxtest::kFirstServerIp;
        announced.port = 4661;
        announced.setOrAddTag("\x01", "Main II", MetaTag::kString);
        gateway.pool()->updateServer(announced);
        gateway.save();
    }
    const std::string saved = vxtest::read_file(path("server.met"));
    EXPECT_NE(std::string::npos, saved.find("sesame"));
    EXPECT_NE(std::string::npos, saved.find("Main II"));
    struct stat st {};
    ASSERT_EQ(0, stat(path("server.met").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

} // namespace
