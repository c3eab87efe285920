// The server network's commands as far as they go before the server
// connection: the network switch, the status of both networks, the
// serverless results shown and downloaded, and the typed search, run
// through the client application's command table.
#include "servernet/vandrelcommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/admin_settings.h"
#include "app/options.h"
#include "app/client/vandrelclcui.h"
#include "base/md4.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "servernet/serverlist.h"
#include "serverless/service.h"
#include "tests/support/capture_ui.h"
#include "tests/support/client_options_sandbox.h"
#include "tests/support/download_folders.h"
#include "tests/support/service_shutdown.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"

namespace {

// The console UI as the server and serverless UI; what it was told is
// kept, and its printed lines go to the capturing UI.
class RecordingUI : public VandrelCLCUI {
public:
    // This only records and does not call the base method, so the lines the tests compare do not
    // come from here.
    void networkEnabled(bool on) override { told.push_back(on); }
    void searchDone(const Hash128& id) override { done.push_back(id); }
    std::vector<bool> told;
    std::vector<Hash128> done;
};

class ServerCommands : public vxtest::ClientOptionsSandboxTest {
protected:
    void SetUp() override {
        ClientOptionsSandboxTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the app would be built on a sandbox that is not ready.
        if (HasFatalFailure()) return;
        AdminSettings::instance().clear();
        // The app keeps using console_, which is declared before app_ and so is destroyed after
        // it.
        app_.reset(new VandrelApp(nullptr, &console_));
        shutdown_.reset(new vxtest::ServiceShutdown(*app_));
        lines_.reset(new vxtest::LinesUI);
        // These three commands are added under short names for the tests. The others, such as
        // vandrel, auto and g, are already in the app's own table.
        app_->addCommand(new ViewVandrelResultsSC("vr", ""));
        app_->addCommand(new VandrelDownloadSC("d", ""));
        app_->addCommand(new HybridSearchSC("s", ""));
    }
    void TearDown() override {
        // The order is the reverse of SetUp: shutdown_ was made from the app and has to go while
        // the app still exists.
        lines_.reset();
        shutdown_.reset();
        app_.reset();
        AdminSettings::instance().clear();
        ClientOptionsSandboxTest::TearDown();
    }
    // Returns just the lines this command printed at once. What a queued message prints comes
    // later, when the queue is drained, and is read from lines_ directly.
    std::vector<std::string> run(const char* line) {
        lines_->lines.clear();
        app_->doCommand(line, CommandSource::program);
        return lines_->lines;
    }
    // A serverless hit: a file's location record with a name.
    static Service hit(unsigned char first, const char* name) {
        Service s;
        s.serviceId.data[0] = first;
        s.descId.data[0] = first;
        // The last byte sets the DescID apart from the service id, which shares the first byte. A
        // command that took the wrong id would otherwise pass.
        s.descId.data[15] = 0x5A;
        s.setSpecialTag(1, name);
        return s;
    }

    RecordingUI console_;
    std::unique_ptr<VandrelApp> app_;
    std::unique_ptr<vxtest::ServiceShutdown> shutdown_;
    std::unique_ptr<vxtest::LinesUI> lines_;
};

TEST_F(ServerCommands, TheNetworkSwitchTakesItsWordsCaseSensitively) {
    // The rows run in order on one app, so a refused word reports the state the row before left:
    // after "disab", the word "on" prints the syntax error and then disabled. The accepted words
    // fit a match on five letters, as "disab" and "enabl" pass while "enab" is one short.
    const struct {
        const char* line;
        std::vector<std::string> printed;
        bool enabled;
    } cases[] = {
        {"vandrel", {"Vandrel is enabled."}, true},
        {"vandrel -", {"Vandrel is disabled."}, false},
        {"vandrel +", {"Vandrel is enabled."}, true},
        {"vandrel disable", {"Vandrel is disabled."}, false},
        {"vandrel enabled", {"Vandrel is enabled."}, true},
        {"vandrel Disable", {"Invalid syntax.", "Vandrel is enabled."}, true},
        {"vandrel disab", {"Vandrel is disabled."}, false},
        {"vandrel on", {"Invalid syntax.", "Vandrel is disabled."}, false},
        {"vandrel enab", {"Invalid syntax.", "Vandrel is disabled."}, false},
        {"vandrel enabl", {"Vandrel is enabled."}, true},
    };
    for (const auto& c : cases) {
        console_.told.clear();
        EXPECT_EQ(c.printed, run(c.line)) << c.line;
        EXPECT_EQ(c.enabled, app_->vandrelEnabled()) << c.line;
    }
    // Every switch is told to the server UI.
    console_.told.clear();
    run("vandrel -");
    EXPECT_EQ(std::vector<bool>{false}, console_.told);
}

TEST_F(ServerCommands, SwitchingTheNetworkOffClearsTheServerListSwitches) {
    ServerListSettings& switches = ServerListSettings::instance();
    switches.autoConnect = 1;
    switches.recon = 1;
    switches.stayConnected = 1;
    switches.servRemove = 1;
    run("vandrel +");
    // Adding 0 hands the macro a plain int value instead of the member itself. Switching the
    // network on leaves the switches as they were.
    EXPECT_EQ(1, switches.autoConnect + 0);
    EXPECT_EQ(1, switches.stayConnected + 0);
    run("vandrel -");
    // The switches are 0 or 1, so a sum of 0 means that all four are off.
    EXPECT_EQ(0, switches.autoConnect + switches.recon + switches.stayConnected + switches.servRemove);
    // These settings outlive the test, so these two are switched on again for those that follow.
    switches.recon = 1;
    switches.servRemove = 1;
}

TEST_F(ServerCommands, AutoSetsTheStayConnectedFlagUnlessItsWordStartsWithAMinus) {
    // Only the first character of the word counts: "-x" switches off, while "off" has no minus and
    // switches on. Without a word the flag stays and is just reported.
    const struct {
        const char* line;
        int before, after;
    } cases[] = {
        {"auto", 0, 0}, {"auto", 1, 1}, {"auto +", 0, 1}, {"auto on", 0, 1},
        {"auto -", 1, 0}, {"auto -x", 1, 0}, {"auto off", 0, 1},
    };
    ServerListSettings& switches = ServerListSettings::instance();
    for (const auto& c : cases) {
        // Each row sets its own starting value, so the rows do not depend on each other.
        switches.stayConnected = c.before;
        std::vector<std::string> printed = run(c.line);
        EXPECT_EQ(c.after, switches.stayConnected + 0) << c.line;
        EXPECT_EQ(std::vector<std::string>{c.after ? "Auto-connect to servers enabled." : "Auto-connect to servers disabled."},
                  printed)
            << c.line;
    }
    switches.stayConnected = 0;
}

TEST_F(ServerCommands, StatusShowsBothNetworks) {
    std::vector<std::string> on = run("g");
    ASSERT_GE(on.size(), 3u);
    EXPECT_EQ("Kelvane:", on.front());
    // The server network's part is the last two lines, a heading that carries its own line break
    // and one line of status.
    EXPECT_EQ("\nVandrelix:", on[on.size() - 2]);
    EXPECT_EQ("Not connected to a server.", on.back());
    app_->setVandrelEnabled(false);
    std::vector<std::string> off = run("g");
    // Disabling the network replaces its status line and does not drop it, so the number of lines
    // stays the same.
    EXPECT_EQ(on.size(), off.size());
    EXPECT_EQ("VNL Disabled", off.back());
}

TEST_F(ServerCommands, ResultsAreShownByNumber) {
    EXPECT_EQ(std::vector<std::string>{"None."}, run("vr"));
    app_->addServiceCopy(hit(1, "first.mp3"));
    app_->addServiceCopy(hit(2, "second.ogg"));
    std::vector<std::string> table = run("vr");
    // Results are numbered from 1 in the order they were added, so the row number matches the
    // index in this table, where 0 is the header.
    ASSERT_EQ(3u, table.size());  // header and one row per result
    EXPECT_NE(std::string::npos, table[1].find("(1) first.mp3"));
    EXPECT_NE(std::string::npos, table[2].find("(2) second.ogg"));
    // Zero counts as no number and shows the whole table. Numbers past the end or below zero find
    // nothing.
    EXPECT_EQ(table, run("vr 0"));
    std::vector<std::string> second = run("vr 2");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ("Meta Information:", second.front());
    EXPECT_NE(std::string::npos, second.back().find("second.ogg"));
    EXPECT_EQ(std::vector<std::string>{"None."}, run("vr 3"));
    EXPECT_EQ(std::vector<std::string>{"None."}, run("vr -1"));
}

TEST_F(ServerCommands, ADownloadedResultIsTheHitsFileUnderItsDescId) {
    Service second = hit(2, "second.ogg");
    Service first = hit(1, "first.mp3");
    // Some bytes to fetch: a 0-byte file would complete at once.
    const int32_t size = 1000;
    first.setSpecialTag(2, &size);
    // The order of adding gives the numbers, so first.mp3 is 1 although it was made after the
    // other.
    app_->addServiceCopy(first);
    app_->addServiceCopy(second);
    // Unlike the view command, a download needs a number from 1 to the count: a missing number, 0
    // and text are all refused, and nothing is queued.
    for (const char* line : {"d", "d 0", "d 3", "d -1", "d x"}) {
        EXPECT_EQ(std::vector<std::string>{"Invalid Result number\n"}, run(line)) << line;
        EXPECT_EQ(0, app_->messageQueue().count()) << line;
    }
    // A running download of the hit's DescID answers the message.
    Download* running = new VnlDownload(second.descId);
    // The test holds its own reference, so the download is still there when it is taken off the
    // pool's list below.
    running->retain();
    DLPool::instance().downloads().append(running);
    // The command only queues a message and prints nothing. The check for a running download is
    // made when the message runs, so the text appears after the drain.
    EXPECT_EQ(std::vector<std::string>{}, run("d 2"));
    EXPECT_EQ(1, app_->messageQueue().count());
    lines_->lines.clear();
    app_->messageQueue().drain();
    EXPECT_EQ(std::vector<std::string>{"You are already downloading second.ogg."}, lines_->lines);
    // It leaves the list before the reference is given up, so the pool never holds a download that
    // may be gone.
    DLPool::instance().downloads().remove(running);
    running->release();
    // Not running: it starts, in the sandbox's temp folder.
    vxtest::DownloadFolders folders(root());
    // The folders have to exist before this, because the drained message creates the part files in
    // them.
    run("d 1");
    lines_->lines.clear();
    app_->messageQueue().drain();
    EXPECT_EQ(std::vector<std::string>{"Downloading: first.mp3"}, lines_->lines);
    EXPECT_TRUE(vxtest::file_exists(folders.temp() + "/first.mp3/1.part.met"));
}

TEST_F(ServerCommands, AHitsTagsNeverSteerTheDownload) {
    Service steering = hit(3, "third.avi");
    steering.setOrAddTag("dd", "/../../etc", 2);
    steering.setOrAddTag("ain", "elsewhere", 2);
    // These two are set by tag id and the two above by name, so the record has to leave out both
    // kinds.
    int32_t paused = 1, highest = 3;
    steering.setSpecialTag(20, &paused);
    steering.setSpecialTag(24, &highest);
    app_->addServiceCopy(steering);
    FileMeta record;
    // With one hit, 0 and 2 lie just outside the valid numbers on either side.
    EXPECT_FALSE(VandrelDownloadSC::downloadRecord(app_.get(), 0, &record));
    EXPECT_FALSE(VandrelDownloadSC::downloadRecord(app_.get(), 2, &record));
    ASSERT_TRUE(VandrelDownloadSC::downloadRecord(app_.get(), 1, &record));
    EXPECT_TRUE(record.fileHash().equals(steering.descId));
    EXPECT_STREQ("third.avi", record.fileName());
    // The tags must be missing from the record altogether, so nothing later in the download can
    // find them. Only the hash and the name are checked as carried over.
    for (const char* name : {"dd", "ain"}) EXPECT_EQ(nullptr, record.findTag(name)) << name;
    for (unsigned id : {20u, 24u}) EXPECT_EQ(nullptr, record.findTag(TagIdTable::rawName(id))) << id;
}

TEST_F(ServerCommands, ASearchEmptiesTheResultsAndReachesTheServerlessNetwork) {
    app_->addServiceCopy(hit(1, "first.mp3"));
    // The length rule looks at the first word, not the whole line: "ab beatles" is refused
    // although its second word is long enough.
    for (const char* line : {"s", "s ab", "s ab beatles", "s -a"}) {
        EXPECT_EQ(std::vector<std::string>{"Search string must be longer than 2 characters."}, run(line))
            << line;
        EXPECT_EQ(0, app_->messageQueue().count()) << line;
    }
    // A refused search leaves the old results in place.
    EXPECT_EQ(1, app_->serviceCount());
    run("s Fat day -Audio");
    // An accepted search empties the results at once, before its message has run.
    EXPECT_EQ(0, app_->serviceCount());
    ASSERT_EQ(1, app_->messageQueue().count());
    app_->messageQueue().drain();
    // No contacts yet: the search ends at once under the keyword's id.
    ASSERT_EQ(1u, console_.done.size());
    Hash128 keyword;
    // The search id is the MD4 of the first word in lower case, so "Fat" is looked up as "fat".
    // The other words do not change the id.
    md4String(&keyword, "fat");
    EXPECT_TRUE(console_.done[0].equals(keyword));
}

} // namespace
