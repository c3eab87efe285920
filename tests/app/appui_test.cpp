// Console output: formatting, what each operation writes, the verbose
// switch, the 511-character cut and the log file in the data folder.
#include "app/appui.h"

#include <gtest/gtest.h>

#include <string>

#include "app/options.h"
#include "app/pageviewer.h"
#include "base/xml.h"
#include "tests/support/memory_output.h"
#include "tests/support/sandbox.h"

namespace {

// The log's time stamp: "[ " and the 24 characters of ctime without its
// newline ("Thu Nov 24 18:22:48 1986"), then " ]: ". Answers the text after
// it, or "?" when text does not start with one.
std::string afterStamp(const std::string& text) {
    // In this pattern "#" takes a space or a digit, because ctime pads a one-digit day to two
    // columns ("Nov  4"). The whole shape is 30 characters: 2 + 24 + 4.
    const std::string shape = "[ Aaa Aaa #9 99:99:99 9999 ]: ";
    // Keeps text[i] in range in the loop below.
    if (text.size() < shape.size()) return "?";
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool ok = false;
        switch (shape[i]) {
        case 'A': ok = c >= 'A' && c <= 'Z'; break;
        case 'a': ok = c >= 'a' && c <= 'z'; break;
        case '9': ok = c >= '0' && c <= '9'; break;
        case '#': ok = c == ' ' || (c >= '0' && c <= '9'); break;
        // Brackets, colons and spaces stand for themselves.
        default: ok = c == shape[i]; break;
        }
        if (!ok) return "?";
    }
    // A bare stamp gives "", which stays distinct from the "?" of a mismatch.
    return text.substr(shape.size());
}

// Makes ui_ the current UI, writing into out_, and points the options at the sandbox root, where
// relative log names then resolve.
class AppUITest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        AppUI::setCurrent(&ui_);
        ui_.setOutput(&out_);
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_NE(AppOptions::current(), nullptr);
        AppOptions::current()->enterFolder(root().c_str(), false);
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        AppUI::setCurrent(nullptr);
        SandboxTest::TearDown();
    }

    // Declared before ui_, so it is destroyed after it and outlives the UI that writes into it.
    vxtest::MemoryOutput out_;
    AppUI ui_;
};

TEST_F(AppUITest, EachOperationWritesItsText) {
    // Without this the printVerbose row would write nothing.
    ui_.setVerbose(true);
    // Variable arguments cannot be kept in a table, so each row holds a lambda without captures,
    // which converts to a plain function pointer.
    const struct {
        const char* name;
        void (*write)(AppUI&);
        const char* out;
    } cases[] = {
        {"print adds a newline", [](AppUI& u) { u.print("%5d|%-3s|%.2f", 42, "ab", 1.5); },
         "   42|ab |1.50\n"},
        {"print of an empty text", [](AppUI& u) { u.print("%s", ""); }, "\n"},
        {"printRaw adds nothing", [](AppUI& u) { u.printRaw("%s>", "raw"); }, "raw>"},
        {"printVerbose adds nothing", [](AppUI& u) { u.printVerbose("v%d", 7); }, "v7"},
        {"printError adds nothing", [](AppUI& u) { u.printError("e%c", '!'); }, "e!"},
        {"printError keeps a per cent sign", [](AppUI& u) { u.printError("%s", "50% done %d\n"); },
         "50% done %d\n"},
        {"print of 64-bit values", [](AppUI& u) { u.print("%llx %lld", 0x123456789abcULL, -5LL); },
         "123456789abc -5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one sink; clearing it lets each compare only its own output.
        out_.text.clear();
        c.write(ui_);
        EXPECT_EQ(out_.text, c.out);
    }
}

TEST_F(AppUITest, VerboseOutputOnlyWhileVerbose) {
    EXPECT_FALSE(ui_.isVerbose());
    ui_.printVerbose("one\n");
    EXPECT_EQ(out_.text, "");
    ui_.setVerbose(true);
    EXPECT_TRUE(ui_.isVerbose());
    ui_.printVerbose("two\n");
    ui_.setVerbose(false);
    ui_.printVerbose("three\n");
    EXPECT_EQ(out_.text, "two\n");
}

TEST_F(AppUITest, ErrorsAreCutAt511Characters) {
    // 700 characters lie well past the cut, so printError must drop the last 189 while printRaw
    // keeps them.
    std::string text(700, 'e');
    ui_.printError("%s", text.c_str());
    EXPECT_EQ(out_.text, std::string(511, 'e'));
    out_.text.clear();
    ui_.printRaw("%s", text.c_str());
    EXPECT_EQ(out_.text, text) << "raw text is written whole";
}

TEST_F(AppUITest, WithoutALogFileNothingIsLogged) {
    EXPECT_TRUE(ui_.logPath().is_empty());
    ui_.log("dropped %d", 1);
    ui_.appendLog("bytes", 5);
    ui_.printError("shown only");
    EXPECT_EQ(out_.text, "shown only");
    EXPECT_FALSE(vxtest::file_exists(path("log.txt")));
}

TEST_F(AppUITest, LogLinesCarryTheLocalTime) {
    ui_.setLogFile("session.log", false);
    EXPECT_EQ(std::string(ui_.logName().c_str()), "session.log");
    EXPECT_EQ(std::string(ui_.logPath().c_str()), path("session.log"));
    ui_.log("hello %d", 5);
    ui_.printError("%s", "failed\n");
    // The length is passed explicitly: 4 counts "raw" and the control byte.
    ui_.appendLog("raw\x01", 4);
    ui_.log("%s", std::string(600, 'x').c_str());

    // Cut into the pieces the four writes made: log, log (from
    // printError), raw bytes, log.
    std::string rest = vxtest::read_file(path("session.log"));
    // The second piece ends in two newlines, one from the message itself and one that log adds to
    // every line.
    const std::string pieces[] = {"hello 5\n", "failed\n\n"};
    for (const std::string& piece : pieces) {
        rest = afterStamp(rest);
        // Must be fatal: after a mismatch, rest may be shorter than piece and substr would throw.
        // The "?" of a missing stamp fails here too.
        ASSERT_EQ(rest.compare(0, piece.size(), piece), 0) << rest;
        rest = rest.substr(piece.size());
    }
    // appendLog adds neither stamp nor newline, so the next stamp follows directly after these 4
    // bytes.
    ASSERT_EQ(rest.compare(0, 4, "raw\x01"), 0);
    // Of the 600 characters 511 remain; the newline comes on top of the cut.
    EXPECT_EQ(afterStamp(rest.substr(4)), std::string(511, 'x') + "\n");
    EXPECT_EQ(out_.text, "failed\n");
}

TEST_F(AppUITest, ANewLogFileStartsEmptyUnlessKept) {
    vxtest::write_file(path("old.log"), "before\n");
    ui_.setLogFile("old.log", true);
    EXPECT_EQ(vxtest::read_file(path("old.log")), "before\n");
    // With false the old file is removed at once, not just emptied, and stays absent until
    // something is logged.
    ui_.setLogFile("old.log", false);
    EXPECT_FALSE(vxtest::file_exists(path("old.log")));
}

TEST_F(AppUITest, ALogFileThatCannotBeOpenedLosesTheLineQuietly) {
    ui_.setLogFile("missing-folder/log.txt", false);
    ui_.log("lost");
    ui_.printError("still shown");
    // printError also logs, so this shows that a failed log write does not hold back the console
    // text.
    EXPECT_EQ(out_.text, "still shown");
    EXPECT_FALSE(vxtest::file_exists(path("missing-folder")));
}

TEST_F(AppUITest, TheLogNameComesFromTheOptions) {
    // With no "logFileName" entry the name falls back to "log.txt".
    XMLNode options("AppOptions");
    ui_.loadOptions(&options);
    EXPECT_EQ(std::string(ui_.logPath().c_str()), path("log.txt"));

    vxtest::write_file(path("mine.log"), "old run\n");
    options.setText("logFileName", "mine.log");
    ui_.loadOptions(&options);
    EXPECT_EQ(std::string(ui_.logPath().c_str()), path("mine.log"));
    EXPECT_FALSE(vxtest::file_exists(path("mine.log"))) << "each run starts a fresh log";

    XMLNode saved("AppOptions");
    ui_.saveOptions(&saved);
    ASSERT_NE(saved.getText("logFileName"), nullptr);
    EXPECT_EQ(std::string(saved.getText("logFileName")), "mine.log");
    // Null nodes must be tolerated; returning without a crash is the whole check.
    ui_.loadOptions(nullptr);
    ui_.saveOptions(nullptr);
}

TEST_F(AppUITest, PrintWithoutAPagerWritesAtOnce) {
    // The current pager is global state, so it is put back for later tests.
    PageViewer* saved = PageViewer::current();
    PageViewer::setCurrent(nullptr);
    ui_.print("direct");
    PageViewer::setCurrent(saved);
    EXPECT_EQ(out_.text, "direct\n");
}

TEST(AppUICurrent, FirstBuiltIsCurrentUntilItGoes) {
    // The slot must be empty, since a new AppUI becomes current only when there is none; second
    // therefore leaves first in place.
    AppUI::setCurrent(nullptr);
    {
        AppUI first;
        AppUI second;
        EXPECT_EQ(AppUI::current(), &first);
        AppUI::setCurrent(&second);
        EXPECT_EQ(AppUI::current(), &second);
    }
    // Locals go in reverse order, so second is destroyed while current; no pointer to either may
    // remain.
    EXPECT_EQ(AppUI::current(), nullptr);
}

} // namespace
