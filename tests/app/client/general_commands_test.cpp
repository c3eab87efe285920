// The general commands run through the interpreter, as a table of command
// lines (where they came from, what was typed to answer) and the exact
// output and state they leave; then the help listing, collected in the
// pager as "?" and "help" leave it.
#include "app/client/general_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "app/appui.h"
#include "app/servant.h"
#include "app/stringtable.h"
#include "tests/support/memory_output.h"
#include "tests/support/replaced_input.h"

namespace {

using vxtest::TypedInput;

// The built-in help texts, written out here as the command table gives
// them.
const char* const kHelpHelp = "?\n\tPrint help";
const char* const kHelpEcho = "echo\n\tEcho a string to the console";
const char* const kHelpLines = "lines #\n\tSets the number of screen lines kelvane thinks you have";
const char* const kHelpQ = "q\n\tQuit";
const char* const kHelpVerbose = "verbose (-)\n\tSets debugging messages on or off(-)";
const char* const kHelpVer = "ver";

// An interpreter with the general commands in the order of the command
// table, the help texts taken by their keys; its pager and a console UI
// writing into memory are current.
class GeneralCommands : public ::testing::Test {
protected:
    void SetUp() override {
        AppUI::setCurrent(&ui_);
        PageViewer::setCurrent(&servant_.pager());
        ui_.setOutput(&out_);
        servant_.addCommand(new VandrelHelpSC("?", uiText("helpHelp").c_str()));
        servant_.addCommand(new VandrelHelpSC("help", uiText("helpHelp").c_str()));
        servant_.addCommand(new EchoSC("echo", uiText("helpEcho").c_str()));
        servant_.addCommand(new SetScreenLinesSC("lines", uiText("helpLines").c_str()));
        servant_.addCommand(new SetMasterSC("master", ""));
        servant_.addCommand(new QuitSC("q", uiText("helpQ").c_str()));
        servant_.addCommand(new SetVerboseSC("verbose", uiText("helpVerbose").c_str()));
        servant_.addCommand(new VersionSC("ver", uiText("helpVer").c_str()));
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        PageViewer::setCurrent(nullptr);
        AppUI::setCurrent(nullptr);
    }
    std::string take() {
        std::string text = out_.text;
        out_.text.clear();
        return text;
    }

    vxtest::MemoryOutput out_;
    AppUI ui_;
    Servant servant_;
};

constexpr int kAny = -1000;  // a state not checked

struct Case {
    const char* line;
    CommandSource source;
    const char* typed;   // standard input while the line runs
    const char* output;
    int running;         // 1, 0 or kAny
    int verbose;
    int master;
    int linesPerPage;
};

const CommandSource console = CommandSource::console;
const CommandSource commandLine = CommandSource::commandLine;
const CommandSource remote = CommandSource::remote;

// Run in order on one interpreter: the state carries over.
const Case kCases[] = {
    {"echo hello", console, "", "hello\n", 1, kAny, kAny, kAny},
    {"ECHO hello", console, "", "hello\n", kAny, kAny, kAny, kAny},
    {"echo", console, "", "\n", kAny, kAny, kAny, kAny},
    {"echo ,  a  b ", console, "", "a  b \n", kAny, kAny, kAny, kAny},
    {"echo %s%n", console, "", "%s%n\n", kAny, kAny, kAny, kAny},  // outside text stays text
    {"ver", console, "", "Vandrelix v1.3\n", kAny, kAny, kAny, kAny},
    {"verbose", console, "", "Verbose mode on.\n", kAny, 1, kAny, kAny},
    {"verbose -", console, "", "Verbose mode off.\n", kAny, 0, kAny, kAny},
    {"verbose x", console, "", "Verbose mode on.\n", kAny, 1, kAny, kAny},
    {"verbose -x", console, "", "Verbose mode off.\n", kAny, 0, kAny, kAny},
    {"lines", console, "", "24\n", kAny, kAny, kAny, 24},
    {"lines 30", console, "", "set.\n", kAny, kAny, kAny, 30},
    {"lines", console, "", "30\n", kAny, kAny, kAny, 30},
    {"lines abc", console, "", "30\n", kAny, kAny, kAny, 30},
    {"lines 4294967326", console, "", "30\n", kAny, kAny, kAny, 30},  // does not fit: refused
    {"lines -3", console, "", "set.\n", kAny, kAny, kAny, -3},        // no range check
    {"master", console, "", "Master mode on.\n", kAny, kAny, 1, kAny},
    {"master -x", console, "", "Master mode off.\n", kAny, kAny, 0, kAny},
    {"master x", console, "", "Master mode on.\n", kAny, kAny, 1, kAny},
    {"master -", console, "", "Master mode off.\n", kAny, kAny, 0, kAny},
    {"xyz", console, "", "Unrecognized command. type ? for help\n\n", kAny, kAny, kAny, kAny},
    {"xyz %s", console, "", "Unrecognized command. type ? for help\n\n", kAny, kAny, kAny, kAny},
    {" ", console, "", "Unrecognized command. type ? for help\n\n", kAny, kAny, kAny, kAny},
    {"", console, "", "", kAny, kAny, kAny, kAny},
    // "q" asks only at the console.
    {"q", console, "n\n", "Are you sure you want to exit?(y or n): \n", 1, kAny, kAny, kAny},
    {"Q", console, "", "Are you sure you want to exit?(y or n): \n", 1, kAny, kAny, kAny},
    {"q", console, "yes\n", "Are you sure you want to exit?(y or n): \n", 0, kAny, kAny, kAny},
    {"q", console, "Y\n", "Are you sure you want to exit?(y or n): \n", 0, kAny, kAny, kAny},
    {"q", commandLine, "n\n", "", 0, kAny, kAny, kAny},
    {"q", remote, "n\n", "", 0, kAny, kAny, kAny},
};

TEST_F(GeneralCommands, LinesFromTheTable) {
    for (const Case& c : kCases) {
        servant_.setRunning(true);
        servant_.setDone(false);
        {
            TypedInput typed(c.typed);
            ASSERT_TRUE(typed.ok()) << c.line;
            servant_.doCommand(c.line, c.source);
        }
        EXPECT_TRUE(servant_.isDone()) << c.line;
        EXPECT_EQ(c.output, take()) << c.line;
        if (c.running != kAny) {
            EXPECT_EQ(c.running == 1, servant_.isRunning()) << c.line;
        }
        if (c.verbose != kAny) {
            EXPECT_EQ(c.verbose == 1, ui_.isVerbose()) << c.line;
        }
        if (c.master != kAny) {
            EXPECT_EQ(c.master == 1, servant_.isMaster()) << c.line;
        }
        if (c.linesPerPage != kAny) {
            EXPECT_EQ(c.linesPerPage, servant_.pager().linesPerPage()) << c.line;
        }
        EXPECT_FALSE(servant_.pager().isCollecting()) << c.line;
    }
}

// The listing as the pager shows it: each text split at its newlines.
std::string listed(std::initializer_list<const char*> texts) {
    std::string out;
    for (const char* t : texts) {
        std::string text(t);
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) out += text.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    return out;
}

TEST_F(GeneralCommands, HelpListsTheHelpTextsInOrderThroughThePager) {
    const std::string expected =
        listed({"Commands: (optional arguments)", kHelpHelp, kHelpHelp, kHelpEcho, kHelpLines, kHelpQ,
                kHelpVerbose, kHelpVer}) +
        "(Documentation: README.md in the Vandrelix sources)\n";
    for (const char* line : {"?", "help", "HELP"}) {
        servant_.doCommand(line, console);
        EXPECT_EQ("", take()) << line;  // held until the console shows it
        EXPECT_TRUE(servant_.pager().isCollecting()) << line;
        servant_.pager().showAll();
        EXPECT_EQ(expected, take()) << line;
    }
    // Master commands and commands without help stay out of the listing.
    servant_.addMasterCommand(new EchoSC("secret", "secret\n\tnever listed"));
    servant_.printHelp();
    EXPECT_EQ(listed({"Commands: (optional arguments)", kHelpHelp, kHelpHelp, kHelpEcho, kHelpLines,
                      kHelpQ, kHelpVerbose, kHelpVer}),
              take());
    PrintHelpSC plain("x", "");
    UserCommand command("x", console, &servant_);
    plain.execute(command);
    EXPECT_FALSE(servant_.pager().isCollecting());
    EXPECT_NE(std::string::npos, take().find("Commands: (optional arguments)\n"));
}

} // namespace
