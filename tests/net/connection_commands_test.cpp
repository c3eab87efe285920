// The commands "port", "name", "vp" and "mcon" run through the
// interpreter: a table of typed lines with the exact output and what each
// leaves in the own identity and the service.
#include "net/connection_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/servant.h"
#include "app/stringtable.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "tests/support/capture_ui.h"
#include "tests/support/stub_connections.h"

namespace {

// A service whose door is a number: setDoorPort moves it (0 closes the
// door and keeps the port, as the real door does) and is recorded. A busy
// port leaves the previous one, or 0 with no door, as the real door does.
class DoorService : public vxtest::StubConnectionService {
public:
    int connectionCount() override { return connections().count() + 1; }  // and the door
    void setDoorPort(int port) override {
        moves.push_back(port);
        if (port == busy) {
            if (AppUI* ui = AppUI::current()) ui->print("busy");
            if (!open) port_ = 0;
            return;
        }
        open = port != 0;
        if (port != 0) port_ = port;
    }
    int doorPort() override { return port_; }

    std::vector<int> moves;
    int busy = -1;      // the port setDoorPort fails to open
    bool open = true;   // whether a door listens

private:
    int port_ = 4662;
};

class Peer : public vxtest::StubConnection {
public:
    explicit Peer(const char* name) { peer.setName(name); }
};

class ConnectionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        servant_.addCommand(new SetDoorPortSC("port", uiText("helpPort").c_str(), &service_));
        servant_.addCommand(new SetNameSC("name", uiText("helpName").c_str(), &service_));
        servant_.addCommand(new ViewPeersSC("vp", uiText("helpVp").c_str(), &service_));
        servant_.addCommand(new SetMaxConnectionsSC("mcon", uiText("helpMcon").c_str(), &service_));
        OwnIdentity& me = OwnIdentity::instance();
        me.maxCon = OwnIdentity::kDefaultMaxCon;
        me.identity().setName("yxwvu");
        me.identity().setDisplayName("yxwvu");
    }
    void TearDown() override { OwnIdentity::instance().maxCon = OwnIdentity::kDefaultMaxCon; }
    // Runs the line; what it printed (errors after a '|').
    std::string run(const char* line) {
        ui_.clear();
        servant_.doCommand(line);
        return ui_.printed() + (ui_.errors().empty() ? "" : "|" + ui_.errors());
    }

    DoorService service_;
    Servant servant_;
    vxtest::CaptureUI ui_;
};

TEST_F(ConnectionCommands, PortMovesTheDoorAtOnce) {
    const struct {
        const char* line;
        const char* printed;
        std::vector<int> moves;  // every setDoorPort so far
        int port;                // the door port afterwards
    } steps[] = {
        {"port", "4662", {}, 4662},
        {"port 5000", "4662 --> 5000", {5000}, 5000},
        {"port 70000", "Invalid Arguments", {5000}, 5000},
        {"port 65536", "Invalid Arguments", {5000}, 5000},
        {"port 99999999999", "Invalid Arguments", {5000}, 5000},
        {"port 65535", "5000 --> 65535", {5000, 65535}, 65535},
        {"port -5", "65535 --> 0", {5000, 65535, 0}, 65535},  // closes the door
        {"port 0", "65535 --> 0", {5000, 65535, 0, 0}, 65535},
        {"port abc", "65535", {5000, 65535, 0, 0}, 65535},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.printed, run(s.line)) << s.line;
        EXPECT_EQ(s.moves, service_.moves) << s.line;
        EXPECT_EQ(s.port, service_.doorPort()) << s.line;
    }
}

TEST_F(ConnectionCommands, PortReportsNoMoveThatDidNotHappen) {
    service_.busy = 6000;
    const struct {
        const char* line;
        const char* printed;  // the service's own error alone when it failed
        int port;
    } steps[] = {
        {"port 6000", "busy", 4662},  // the previous door stays
        {"port 5000", "4662 --> 5000", 5000},
        {"port 0", "5000 --> 0", 5000},
        {"port 6000", "busy", 0},  // no door to fall back to
        {"port 5001", "0 --> 5001", 5001},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.printed, run(s.line)) << s.line;
        EXPECT_EQ(s.port, service_.doorPort()) << s.line;
    }
}

TEST_F(ConnectionCommands, NameSetsTheNameAndTheDisplayName) {
    const UserMeta& me = OwnIdentity::instance().identity();
    const struct {
        const char* line;
        const char* printed;
        const char* name;
    } steps[] = {
        {"name", "|Invalid arguments.", "yxwvu"},
        {"name \"\"", "|Invalid arguments.", "yxwvu"},
        {"name zed", "", "zed"},
        {"name \"Big Bob\" extra", "", "Big Bob"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.printed, run(s.line)) << s.line;
        EXPECT_STREQ(s.name, me.name()) << s.line;
        EXPECT_STREQ(s.name, me.displayName()) << s.line;
    }
}

TEST_F(ConnectionCommands, MconTakesOnlyAPositiveMaximum) {
    const struct {
        const char* line;
        const char* printed;
        int maxCon;
    } steps[] = {
        {"mcon", "45", 45},
        {"mcon 60", "Done.", 60},
        {"mcon 0", "Invalid Arguments", 60},  // the door would take no peer at all
        {"mcon -3", "Invalid Arguments", 60},
        {"mcon 99999999999", "Invalid Arguments", 60},
        {"mcon 1", "Done.", 1},
        {"mcon", "1", 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.printed, run(s.line)) << s.line;
        EXPECT_EQ(s.maxCon, OwnIdentity::instance().maxCon) << s.line;
    }
}

TEST_F(ConnectionCommands, VpListsThePeersInThePager) {
    Peer alice("alice"), mallory("mal\x1b]0;owned\x07lory\n(9) x");
    service_.connectionAdded(&alice);
    service_.connectionAdded(&mallory);
    EXPECT_EQ("3 Connections.(1) alice(2) mal]0;ownedlory(9) x", run("vp"));
    EXPECT_TRUE(servant_.pager().isCollecting());
    servant_.pager().showAll();
    servant_.setMaster(true);
    EXPECT_EQ("3 Connections.Total: 0.0 0.0", run("vp"));
    servant_.pager().showAll();
    service_.connectionRemoved(&alice);
    service_.connectionRemoved(&mallory);
}

TEST_F(ConnectionCommands, HelpTexts) {
    servant_.printHelp();
    const std::string help = ui_.printed();
    for (const char* text : {"name [desired name]\n\tChange your user name",
                             "vp\n\tView connections to other clients",
                             "mcon #\n\tSets max. number of connections from peers allowed to your machine"})
        EXPECT_NE(std::string::npos, help.find(text)) << text;
}

}  // namespace
