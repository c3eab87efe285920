// The interpreter: which registered object a line reaches (word compare
// without letter case, the first registered wins, the master list first
// and only in master mode), and the console as a new user meets it: the
// client on a terminal with a fresh HOME, "?" and "q".
#include "app/servant.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "app/application.h"
#include "app/appui.h"
#include "tests/support/memory_output.h"
#include "tests/support/pty_child.h"
#include "tests/support/sandbox.h"

namespace {

class Noted : public ServantCommand {
public:
    Noted(const char* word, std::string* log, char name) : ServantCommand(word, ""), log_(log), name_(name) {}
    void execute(UserCommand& command) override {
        *log_ += name_;
        EXPECT_NE(nullptr, command.servant());
    }

private:
    std::string* log_;
    char name_;
};

TEST(Servant, LinesReachTheFirstMatchingCommand) {
    vxtest::MemoryOutput out;
    AppUI ui;
    AppUI::setCurrent(&ui);
    ui.setOutput(&out);
    std::string log;
    {
        Servant servant;
        EXPECT_STREQ("> ", servant.prompt().c_str());
        EXPECT_TRUE(servant.isRunning());
        EXPECT_FALSE(servant.isMaster());
        servant.addCommand(new Noted("go", &log, 'a'));
        servant.addCommand(new Noted("go", &log, 'b'));  // never reached
        servant.addCommand(new Noted("Stop", &log, 'c'));
        servant.addMasterCommand(new Noted("go", &log, 'm'));
        servant.addMasterCommand(new Noted("hidden", &log, 'h'));
        servant.addCommand(nullptr);
        EXPECT_EQ(3, servant.commands().count());
        struct {
            bool master;
            const char* line;
            const char* reached;
            bool unknown;
        } cases[] = {
            {false, "go", "a", false},     {false, "GO x y", "a", false}, {false, "stop", "c", false},
            {false, "sTOP", "c", false},   {false, "hidden", "", true},   {false, "goo", "", true},
            {true, "go", "m", false},      {true, "hidden", "h", false},  {true, "stop", "c", false},
            {true, "nothing", "", true},   {true, "", "", false},
        };
        for (const auto& c : cases) {
            log.clear();
            out.text.clear();
            servant.setMaster(c.master);
            servant.setDone(false);
            servant.doCommand(c.line);
            EXPECT_EQ(c.reached, log) << c.line;
            EXPECT_EQ(c.unknown ? "Unrecognized command. type ? for help\n\n" : "", out.text) << c.line;
            EXPECT_TRUE(servant.isDone()) << c.line;
        }
    }
    ui.setOutput(nullptr);
    AppUI::setCurrent(nullptr);
}

// Notes the source of the line, and may run a further line from inside.
class Sourced : public ServantCommand {
public:
    Sourced(const char* word, std::string* log, const char* inner = nullptr)
        : ServantCommand(word, ""), log_(log), inner_(inner) {}
    void execute(UserCommand& command) override {
        *log_ += std::string(command.word().c_str()) + ":" + std::to_string(static_cast<int>(command.source())) + " ";
        if (const char* rest = command.restOfLine()) *log_ += std::string(rest) + " ";
        // On the task thread this runs at once instead of waiting for itself.
        if (inner_) {
            EXPECT_TRUE(runCommandAndWait("%s", inner_));
        }
    }

private:
    std::string* log_;
    const char* inner_;
};

TEST(Servant, LinesPostedToTheTaskThread) {
    std::string log;
    {
        Application app(nullptr, nullptr);
        app.addCommand(new Sourced("go", &log));
        app.addCommand(new Sourced("outer", &log, "go inner"));
        EXPECT_TRUE(postCommand("go %d", 1));  // queued until the task thread runs
        app.start();
        EXPECT_TRUE(runCommandAndWait("go %s", "two words"));
        EXPECT_EQ("go:3 1 go:3 two words ", log);
        log.clear();
        EXPECT_TRUE(runCommandAndWait("outer"));
        EXPECT_EQ("outer:3 go:3 inner ", log);
        log.clear();
        app.runAndWait("go typed", CommandSource::console);
        EXPECT_TRUE(app.isDone());
        EXPECT_EQ("go:0 typed ", log);
        app.stop();
        // Nothing runs the line any more: the wait ends at once.
        EXPECT_FALSE(runCommandAndWait("go late"));
        EXPECT_TRUE(postCommand("go later"));
    }
    EXPECT_EQ("go:0 typed ", log);
    // Without an application nothing is posted.
    EXPECT_FALSE(postCommand("go"));
    EXPECT_FALSE(runCommandAndWait("go"));
    CommandMQM orphan("go", CommandSource::console);
    orphan.execute();
    EXPECT_EQ("go:0 typed ", log);
}

// ---- The console, as a new user meets it ------------------------------------

TEST(Console, ANewUserAsksForHelpAndQuits) {
    vxtest::TempDir home;
    vxtest::ChildOptions options;
    options.env["HOME"] = home.path();
    options.env["TERM"] = "dumb";
    options.cwd = home.path();
    vxtest::seed_door_port(home.path());
    vxtest::PtyChild client({vxtest::client_path()}, options);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.wait_for("Enter commands at any time (type '?' for help)\r\n> ")) << client.screen();

    client.type("?\r");
    // The typed key comes back as the terminal echoes it, then the listing.
    ASSERT_TRUE(client.wait_for("?\r\nCommands: (optional arguments)\r\n?\r\n\tPrint help\r\n"))
        << client.screen();
    // Longer than a page: the pager waits for a key.
    ASSERT_TRUE(client.wait_for("press space bar for next page, 'q' to quit")) << client.screen();
    client.type(" ");
    ASSERT_TRUE(client.wait_for("press space bar for next page, 'q' to quit")) << client.screen();
    client.type("q");
    ASSERT_TRUE(client.wait_for("> ")) << client.screen();
    // On a page long enough the whole listing shows at once, the pointer to
    // the documentation last.
    client.type("lines 1000\r");
    ASSERT_TRUE(client.wait_for("> ")) << client.screen();
    client.type("?\r");
    ASSERT_TRUE(client.wait_for("(Documentation: README.md in the Vandrelix sources)\r\n> ")) << client.screen();

    client.type("echo still here\r");
    ASSERT_TRUE(client.wait_for("\r\nstill here\r\n> ")) << client.screen();

    // Not yet: the question is answered with no.
    client.type("q\r");
    ASSERT_TRUE(client.wait_for("Are you sure you want to exit?(y or n): \r\n")) << client.screen();
    client.type("n\r");
    ASSERT_TRUE(client.wait_for("> ")) << client.screen();

    client.type("q\r");
    ASSERT_TRUE(client.wait_for("Are you sure you want to exit?(y or n): \r\n")) << client.screen();
    client.type("y\r");
    EXPECT_EQ(0, client.finish()) << client.screen();
    EXPECT_EQ(std::string::npos, client.screen().find("runtime error")) << client.screen();
    EXPECT_EQ(std::string::npos, client.screen().find("Sanitizer")) << client.screen();
    // The settings were saved in order at the end.
    EXPECT_TRUE(vxtest::file_exists(home.path() + "/.Vandrelix/pref.xml"));
}

TEST(Console, AStopSignalShutsDownInOrderWhereverTheConsoleWaits) {
    // At the prompt (the console thread reads), and while a question asked
    // by a command waits for its answer (the task thread reads).
    for (const char* typed : {"", "Q\r"}) {
        vxtest::TempDir home;
        vxtest::ChildOptions options;
        options.env["HOME"] = home.path();
        options.cwd = home.path();
        vxtest::seed_door_port(home.path());
        vxtest::PtyChild client({vxtest::client_path()}, options);
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(client.wait_for("(type '?' for help)\r\n> ")) << client.screen();
        if (*typed) {
            client.type(typed);
            ASSERT_TRUE(client.wait_for("Are you sure you want to exit?(y or n): \r\n")) << client.screen();
        }
        client.signal(SIGTERM);
        ASSERT_TRUE(client.wait_for("\r\nCaught signal 15. Shutting down ...\r\nBye.\r\n")) << client.screen();
        EXPECT_EQ(0, client.finish()) << client.screen();
        EXPECT_TRUE(vxtest::file_exists(home.path() + "/.Vandrelix/pref.xml")) << typed;
    }
}

} // namespace
