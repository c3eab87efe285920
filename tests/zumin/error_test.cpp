/*
 * Checks how errors and warnings are raised, formatted and printed. A raise takes a file and a
 * line first and printf-style arguments second, then reaches the catcher as a zu_err with the
 * finished text, while the location stays behind in the raising thread. The error handler and the
 * print target are shared by the tests, so a test that replaces one must put it back before the
 * next runs.
 */
#include "zumin/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "zumin/file/file.h"
#include "tests/support/captured_output.h"

namespace {

using vxtest::CapturedOutput;

TEST(ErrorTest, LocationIsPerThreadAndOutlivesTheCatch) {
    // A new thread is needed because earlier raises on the main thread would have left a location
    // there. The odd starting values "x" and -1 show that the call really overwrites both.
    std::thread([] {
        const char* file = "x";
        int line = -1;
        zu_get_error_location(&file, &line);
        EXPECT_EQ(nullptr, file);
        EXPECT_EQ(0, line);
        try {
            zu_error_at("zumin/file/file", 33)("read_8 error");
            FAIL() << "raise returned";
        } catch (zu_err& e) {
            EXPECT_STREQ("read_8 error", e.message.c_str());
        }
        zu_get_error_location(&file, &line);
        EXPECT_STREQ("zumin/file/file", file);
        EXPECT_EQ(33, line);
        // A null file keeps the location of the previous raise.
        EXPECT_THROW(zu_error_at(nullptr, 7)("again"), zu_err);
        zu_get_error_location(&file, &line);
        EXPECT_EQ(33, line);
    }).join();
    std::thread([] {
        const char* file = "x";
        int line = -1;
        zu_get_error_location(&file, &line);
        EXPECT_EQ(nullptr, file);
    }).join();
}

// The message fn raised, or a failure when it raised nothing.
template <typename Fn>
std::string raised_message(Fn fn) {
    try {
        fn();
    } catch (zu_err& e) {
        return e.message.c_str();
    }
    ADD_FAILURE() << "nothing was raised";
    return "(nothing raised)";
}

TEST(ErrorTest, MessageIsFormattedAndCutTo499Characters) {
    const std::string long_text(600, 'a');
    struct {
        std::string expected;
        std::function<void()> raise;
    } cases[] = {
        {std::string(499, 'a'), [&] { zu_error_at("t", 1)("%s", long_text.c_str()); }},
        {std::string(499, 'a'), [&] { zu_error_at("t", 1)("%s%s", long_text.c_str(), "tail"); }},
        {std::string(499, 'b'), [] { zu_error_at("t", 1)("%s", std::string(499, 'b').c_str()); }},
        {"bad tag 7 in known.met", [] { zu_error_at("t", 1)("bad tag %d in %s", 7, "known.met"); }},
    };
    // 600 and 604 characters are both cut to 499, while a text of exactly 499 comes through whole.
    for (const auto& c : cases) EXPECT_EQ(c.expected, raised_message(c.raise));
}

TEST(ErrorTest, DefaultHandlerWithNullTextThrowsEmptyMessage) {
    try {
        zu_throw_error(nullptr);
        FAIL();
    } catch (zu_err& e) {
        EXPECT_STREQ("", e.message.c_str());
    }
}

int returning_handler_calls = 0;
void returning_handler(const char*) { ++returning_handler_calls; }

TEST(ErrorTest, ARaiseNeverReturnsEvenWhenAHandlerDoes) {
    zu_set_error_handler(returning_handler);
    EXPECT_THROW(zu_error_at("t", 2)("x"), zu_err);
    // The default handler goes back before the count is checked, so that later tests don't run
    // with the counting one.
    zu_set_error_handler(zu_throw_error);
    EXPECT_EQ(1, returning_handler_calls);
}

TEST(ErrorTest, WarningLinesWithAndWithoutLocation) {
    CapturedOutput out;
    // Run in a thread that has raised nothing, so there is no stored location to print. The join
    // keeps the two lines in order.
    std::thread([] { zu_report_warning("disk %d%% full", 90); }).join();
    zu_warning_at("zumin/file/file", 12)("odd %s", "byte");
    EXPECT_EQ("Warning disk 90% full\nWarning (zumin/file/file:12) : odd byte\n", out.text());
}

TEST(ErrorTest, MessageHandlerPrintsTheText) {
    CapturedOutput out;
    zu_message("%s and %d", "hello", 5);
    EXPECT_EQ("hello and 5", out.text());
}

TEST(ErrorTest, PrintfOntoTheConsoleReportsNoBytes) {
    EXPECT_EQ(zu_console_stream(), zu_print_target);
    EXPECT_EQ(0, zu_printf("%s", ""));
    zu_file* old = zu_print_target;
    zu_print_target = nullptr;
    EXPECT_EQ(0, zu_printf("lost\n"));
    zu_print_target = old;
    CapturedOutput out;
    // While output is captured the count is real: "12-ab" is 5 bytes. On the console, or with a
    // null target, it is 0.
    EXPECT_EQ(5, zu_printf("%d-%s", 12, "ab"));
}

} // namespace
