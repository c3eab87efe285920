// The transfer commands that exist before the transfers: who may send
// private messages ("pral") and view the shared folders ("fral").
#include "transfer/transfercommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "tests/support/capture_ui.h"
#include "transfer/transferprefs.h"

namespace {

// The settings belong to the whole process, so they are saved before each test and put back after
// it. The user interface is declared before the application and so outlives it.
class AllowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        pm_ = prefs().pmAllow.load();
        fr_ = prefs().frAllow.load();
        app_.addCommand(new SetPriMsgAllowSC("pral", ""));
        app_.addCommand(new SetFriendAllowSC("fral", ""));
    }
    void TearDown() override {
        prefs().pmAllow = pm_;
        prefs().frAllow = fr_;
    }
    static TransferPrefs& prefs() { return TransferPrefs::instance(); }
    std::vector<std::string> run(const char* line) {
        // Lines from the command before are dropped, so the result holds only what this one
        // printed.
        ui_.lines.clear();
        app_.doCommand(line);
        return ui_.lines;
    }

    vxtest::LinesUI ui_;
    Application app_{nullptr, nullptr};
    int pm_ = 0;
    int fr_ = 0;
};

const char kUsage[] = "usage   : status must be 0, 1, or 2";

TEST_F(AllowCommands, OnlyZeroToTwoChangeTheSetting) {
    // The rows build on each other and must keep their order: "pral 3" reports "current : 2" only
    // because "pral 2" ran just before it. Both settings start at 0 to give the first row a known
    // base.
    prefs().pmAllow = 0;
    prefs().frAllow = 0;
    const struct {
        const char* line;
        std::vector<std::string> printed;
        int pm;
        int fr;
    } cases[] = {
        {"pral 2", {"Private Message Status changed to 2"}, 2, 0},
        {"pral 3", {"current : 2", kUsage}, 2, 0},
        {"pral -1", {"current : 2", kUsage}, 2, 0},
        {"pral", {"current : 2", kUsage}, 2, 0},
        {"pral x", {"current : 2", kUsage}, 2, 0},
        {"pral 99999999999", {"current : 2", kUsage}, 2, 0},
        {"pral 1", {"Private Message Status changed to 1"}, 1, 0},
        {"pral 0", {"Private Message Status changed to 0"}, 0, 0},
        {"fral 2", {"Friend File View Status changed to 2"}, 0, 2},
        {"fral 1", {"Friend File View Status changed to 1"}, 0, 1},
        {"fral 4", {"current : 1", kUsage}, 0, 1},
        {"fral -2", {"current : 1", kUsage}, 0, 1},
        {"fral", {"current : 1", kUsage}, 0, 1},
        {"fral 0", {"Friend File View Status changed to 0"}, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed, run(c.line)) << c.line;
        // Both settings are checked after every row, which shows that neither command touches the
        // other's value and that a refused one changes nothing.
        EXPECT_EQ(c.pm, prefs().pmAllow.load()) << c.line;
        EXPECT_EQ(c.fr, prefs().frAllow.load()) << c.line;
    }
}

} // namespace
