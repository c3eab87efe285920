// The pager: pages of exactly the lines per page with the prompt between
// them, keys fed by the test, the 1000-line bound, and lines printed by
// several threads while it collects.
#include "app/pageviewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/appui.h"
#include "tests/support/captured_output.h"
#include "tests/support/memory_output.h"

namespace {

const std::string kPrompt = "press space bar for next page, 'q' to quit";

// A console UI writing into memory, and the application's pager, both
// current while the test runs.
class PagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppUI::setCurrent(&ui_);
        PageViewer::setCurrent(&pager_);
        ui_.setOutput(&out_);
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        PageViewer::setCurrent(nullptr);
        AppUI::setCurrent(nullptr);
    }

    std::string output() const { return out_.text; }

    // Keys handed to show one by one, then the end of input; counts reads.
    void feedKeys(const std::string& keys) {
        keys_ = keys;
        reads_ = 0;
        pager_.setKeySource([this]() -> int {
            size_t i = static_cast<size_t>(reads_++);
            return i < keys_.size() ? static_cast<unsigned char>(keys_[i]) : -1;
        });
    }

    void collectLines(int n) {
        pager_.begin();
        for (int i = 1; i <= n; ++i) ui_.print("line %d", i);
    }

    vxtest::MemoryOutput out_;
    AppUI ui_;
    PageViewer pager_;
    std::string keys_;
    int reads_ = 0;
};

// The expected screen: runs of numbered lines, prompts and the blank line
// that a page key prints.
struct Piece {
    enum Kind { lines, prompt, newline, full } kind;
    int from = 0;
    int to = 0;
};
Piece L(int from, int to) { return {Piece::lines, from, to}; }
const Piece P{Piece::prompt};
const Piece N{Piece::newline};
const Piece F{Piece::full};

std::string screen(const std::vector<Piece>& pieces) {
    std::string s;
    for (const Piece& p : pieces) {
        switch (p.kind) {
        case Piece::lines:
            for (int i = p.from; i <= p.to; ++i) s += "line " + std::to_string(i) + "\n";
            break;
        case Piece::prompt:
            s += kPrompt;
            break;
        case Piece::newline:
            s += "\n";
            break;
        case Piece::full:
            s += "PageViewer is full...\n";
            break;
        }
    }
    return s;
}

struct PagingCase {
    const char* name;
    int lines;
    int perPage;
    const char* keys;
    std::vector<Piece> expected;
    int keyReads;
};

TEST_F(PagerTest, ShowsPagesAndStopsAtQ) {
    const PagingCase cases[] = {
        {"next page on blank", 30, 24, " ", {L(1, 24), P, N, L(25, 30)}, 1},
        {"q stops", 30, 24, "q ", {L(1, 24), P, N}, 1},
        {"Q stops, other keys ignored", 30, 24, "x\nQ", {L(1, 24), P, N}, 3},
        {"end of input stops", 30, 24, "", {L(1, 24), P, N}, 1},
        {"exactly one page: no prompt", 24, 24, "", {L(1, 24)}, 0},
        {"three pages", 50, 10, "  q", {L(1, 10), P, N, L(11, 20), P, N, L(21, 30), P, N}, 3},
        {"last page full", 20, 10, " ", {L(1, 10), P, N, L(11, 20)}, 1},
        {"zero per page: all at once", 30, 0, "  q", {L(1, 30)}, 0},
        {"negative per page: all at once", 30, -1, "", {L(1, 30)}, 0},
        {"nothing collected", 0, 24, "", {}, 0},
    };
    for (const PagingCase& c : cases) {
        SCOPED_TRACE(c.name);
        out_.text.clear();
        pager_.setLinesPerPage(c.perPage);
        collectLines(c.lines);
        EXPECT_EQ(output(), "") << "collected lines are not printed at once";
        feedKeys(c.keys);
        pager_.show();
        EXPECT_EQ(output(), screen(c.expected));
        EXPECT_EQ(reads_, c.keyReads);
        EXPECT_FALSE(pager_.isCollecting());
        EXPECT_EQ(pager_.count(), 0);
    }
}

TEST_F(PagerTest, DefaultPageIs24Lines) {
    EXPECT_EQ(pager_.linesPerPage(), 24);
    collectLines(25);
    feedKeys(" ");
    pager_.show();
    EXPECT_EQ(output(), screen({L(1, 24), P, N, L(25, 25)}));
}

TEST_F(PagerTest, ShowWithoutCollectingDoesNothing) {
    feedKeys("q");
    pager_.show();
    pager_.showAll();
    ui_.print("direct");
    EXPECT_EQ(output(), "direct\n");
    EXPECT_EQ(reads_, 0);
}

TEST_F(PagerTest, ShowAllPrintsEverythingWithoutWaiting) {
    pager_.setLinesPerPage(10);
    collectLines(30);
    feedKeys("");
    pager_.showAll();
    EXPECT_EQ(output(), screen({L(1, 30)}));
    EXPECT_EQ(reads_, 0);
    EXPECT_FALSE(pager_.isCollecting());
}

TEST_F(PagerTest, KeepsAThousandLinesThenMarksOverflow) {
    pager_.setLinesPerPage(-1);
    collectLines(1005);
    EXPECT_EQ(pager_.count(), 1000);
    pager_.show();
    EXPECT_EQ(output(), screen({L(1, 1000), F}));
}

TEST_F(PagerTest, OverflowLineComesAfterTheLastPageOnly) {
    pager_.setLinesPerPage(600);
    collectLines(1001);
    feedKeys(" ");
    pager_.show();
    EXPECT_EQ(output(), screen({L(1, 600), P, N, L(601, 1000), F}));

    out_.text.clear();
    collectLines(1001);
    feedKeys("q");
    pager_.show();
    EXPECT_EQ(output(), screen({L(1, 600), P, N}));
}

TEST_F(PagerTest, SplitsTextAtNewlinesAndDropsEmptyPieces) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"a\n\nb", "a\nb\n"},
        {"\n\nonly\n", "only\n"},
        {"\n", ""},
        {"", ""},
        {"x\ny\nz", "x\ny\nz\n"},
    };
    pager_.setLinesPerPage(-1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        out_.text.clear();
        pager_.begin();
        ui_.print("%s", c.text);
        pager_.addText(nullptr);
        pager_.show();
        EXPECT_EQ(output(), c.shown);
    }
}

TEST_F(PagerTest, CollectedTextIsCutTo511Characters) {
    std::string longText(600, 'x');
    pager_.setLinesPerPage(-1);
    pager_.begin();
    ui_.print("%s", longText.c_str());
    pager_.show();
    EXPECT_EQ(output(), std::string(511, 'x') + "\n");

    out_.text.clear();
    ui_.print("%s", longText.c_str());
    EXPECT_EQ(output(), longText + "\n") << "outside collection the text is written whole";
}

// A listing that no console line waited for and that nobody showed is
// written when the next one begins, not dropped.
TEST_F(PagerTest, BeginWritesLinesLeftOver) {
    pager_.setLinesPerPage(-1);
    collectLines(3);
    pager_.begin();
    EXPECT_EQ(output(), screen({L(1, 3)}));
    ui_.print("fresh");
    pager_.show();
    EXPECT_EQ(output(), screen({L(1, 3)}) + "fresh\n");
}

TEST_F(PagerTest, VerboseRawAndErrorOutputAreNeverCollected) {
    pager_.begin();
    ui_.printVerbose("hidden %d\n", 1);
    ui_.setVerbose(true);
    ui_.printVerbose("shown %d\n", 2);
    ui_.printRaw("raw");
    ui_.printError("error %s", "now\n");
    ui_.print("paged");
    EXPECT_EQ(output(), "shown 2\nrawerror now\n");
    pager_.show();
    EXPECT_EQ(output(), "shown 2\nrawerror now\npaged\n");
}

// Several threads print texts of two lines while the pager collects: every
// line arrives once, whole, next to its partner.
TEST_F(PagerTest, ThreadsPrintingWhileCollectingLoseAndGarbleNothing) {
    constexpr int kThreads = 8;
    constexpr int kTexts = 60;  // 8 x 60 x 2 = 960 lines, under the bound
    pager_.setLinesPerPage(-1);
    pager_.begin();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kTexts; ++i) ui_.print("t%d-%d-a\nt%d-%d-b", t, i, t, i);
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(pager_.count(), kThreads * kTexts * 2);
    pager_.show();

    std::istringstream in(output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kTexts * 2));
    std::set<std::string> seen;
    std::vector<int> nextOfThread(kThreads, 0);
    for (size_t i = 0; i < lines.size(); i += 2) {
        int t = -1, n = -1;
        char side = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(), "t%d-%d-%c", &t, &n, &side), 3) << lines[i];
        ASSERT_EQ(side, 'a');
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(lines[i + 1], "t" + std::to_string(t) + "-" + std::to_string(n) + "-b");
        EXPECT_EQ(n, nextOfThread[static_cast<size_t>(t)]++) << "a thread's lines stay in order";
        EXPECT_TRUE(seen.insert(lines[i]).second);
    }
}

// Threads keep printing while the pager is begun and shown again and
// again: each line is shown exactly once, collected or written directly.
TEST_F(PagerTest, PrintingAcrossBeginAndShowLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kTexts = 100;  // 800 lines at most in any one collection
    pager_.setLinesPerPage(-1);
    feedKeys("");
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kTexts; ++i) ui_.print("t%d-%d-a\nt%d-%d-b", t, i, t, i);
            done.fetch_add(1);
        });
    }
    while (done.load() < kThreads) {
        pager_.begin();
        std::this_thread::yield();
        pager_.show();
    }
    for (std::thread& th : threads) th.join();
    pager_.show();

    std::istringstream in(output());
    std::multiset<std::string> seen;
    for (std::string line; std::getline(in, line);) seen.insert(line);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kTexts * 2));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kTexts; ++i)
            for (const char* side : {"a", "b"})
                EXPECT_EQ(seen.count("t" + std::to_string(t) + "-" + std::to_string(i) + "-" + side), 1u);
}

TEST(PagerWithoutUI, WritesWhereTheBaseLibraryPrints) {
    AppUI* saved = AppUI::current();
    AppUI::setCurrent(nullptr);
    {
        vxtest::CapturedOutput out;
        PageViewer pager;
        pager.setLinesPerPage(1);
        pager.setKeySource([]() { return 'q'; });
        pager.begin();
        pager.addText("one\ntwo");
        pager.show();
        EXPECT_EQ(out.text(), "one\n" + kPrompt + "\n");
    }
    AppUI::setCurrent(saved);
}

TEST(PagerCurrent, FirstBuiltIsCurrentUntilItGoes) {
    PageViewer::setCurrent(nullptr);
    {
        PageViewer first;
        PageViewer second;
        EXPECT_EQ(PageViewer::current(), &first);
    }
    EXPECT_EQ(PageViewer::current(), nullptr);
}

} // namespace
