// The word filter: "filters.txt" read into words and one OR expression, and
// the results it drops, against `LC_ALL=C grep -iF -f words` over the string
// tags of every record (words = the file without blank lines and carriage
// returns, each line cut to 255 bytes as the filter cuts it); the line rules
// of the file; saving and listing the words; reloads while other threads
// match.
#include "library/filtermaster.h"

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meta/filelist.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"
#include "tests/support/options_sandbox.h"
#include "zumin/file/filesystem.h"

using vxtest::run_child;
using vxtest::write_file;

namespace {

// A record of string tags (and one integer tag, which the filter never
// looks at).
FileMeta* record(const std::vector<std::string>& strings, int32_t number = 0) {
    auto* meta = new FileMeta;
    static const char* const kNames[] = {"\x01", "Artist", "Album", "Comment", "Title"};
    for (size_t i = 0; i < strings.size(); ++i) {
        const char* name = kNames[i % 5];
        meta->addTag(MetaTag::makeTag(MetaTag::kString, name, strings[i].c_str()));
    }
    meta->addTag(MetaTag::makeTag(MetaTag::kInt, "bitrate", &number));
    return meta;
}

// The string tag values of a record, as the record holds them.
std::vector<std::string> stringValues(const Meta* meta) {
    std::vector<std::string> values;
    LLIterator it(const_cast<LL*>(meta->tags()));
    while (void* item = it.next()) {
        auto* tag = static_cast<const MetaTag*>(item);
        if (MetaTag::baseType(tag->type()) != MetaTag::kString) continue;
        values.emplace_back(static_cast<const char*>(tag->value()));
    }
    return values;
}

// Each test has its own settings folder (the working folder) with an
// options object for it, a console that keeps what is printed, and a
// filter of its own.
class FilterMasterTest : public vxtest::OptionsSandboxTest {
protected:
    void TearDown() override {
        list_.deleteAll();
        OptionsSandboxTest::TearDown();
    }

    bool loadText(const std::string& text) {
        write_file(path("filters.txt"), text);
        return filter_.load();
    }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        for (const zu_str& w : filter_.words()) out.emplace_back(w.c_str());
        return out;
    }
    // The indexes of the records of list_ that grep's reading of the file
    // matches.
    std::set<int> oracleMatches(int count) {
        std::string tags;
        std::vector<int> owner;  // line number - 1 -> record
        for (int i = 0; i < count; ++i) {
            for (const std::string& v : stringValues(list_.get(i))) {
                tags += v + "\n";
                owner.push_back(i);
            }
        }
        write_file(path("tags.txt"), tags);
        vxtest::ChildOptions c;
        c.env["LC_ALL"] = "C";
        vxtest::ChildResult words = run_child(
            {"sh", "-c", "tr -d '\\r' < \"$1\" | sed '/^$/d' | cut -b1-255 > \"$2\"", "sh",
             path("filters.txt"), path("words")},
            c);
        EXPECT_EQ(words.status, 0) << words.err;
        vxtest::ChildResult grep =
            run_child({"grep", "-n", "-a", "-i", "-F", "-f", path("words"), path("tags.txt")}, c);
        EXPECT_TRUE(grep.status == 0 || grep.status == 1) << grep.err;
        std::set<int> matched;
        size_t at = 0;
        while (at < grep.out.size()) {
            size_t end = grep.out.find('\n', at);
            if (end == std::string::npos) end = grep.out.size();
            int line = std::stoi(grep.out.substr(at, grep.out.find(':', at) - at));
            matched.insert(owner.at(static_cast<size_t>(line - 1)));
            at = end + 1;
        }
        return matched;
    }

    vxtest::CaptureUI ui_;
    FilterMaster filter_;
    FileList list_;  // the test's records, deleted at the end
};

// Random words files and records over an alphabet that holds both letter
// cases, blanks, characters grep would read as a pattern, digits (the
// integer tag's text) and bytes above 0x7F, which neither side folds.
TEST_F(FilterMasterTest, DropsExactlyWhatGrepMatches) {
    const std::string alphabet = "aAbBcCxX  .*[1\\-\xc4\xe4";
    size_t droppedTotal = 0, keptTotal = 0;  // over all seeds: both must occur
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto text = [&](int maxLength) {
            std::string s;
            for (int n = pick(maxLength + 1); n > 0; --n) s += alphabet[static_cast<size_t>(pick(static_cast<int>(alphabet.size())))];
            return s;
        };

        std::string file;
        for (int lines = 1 + pick(6); lines > 0; --lines) {
            switch (pick(8)) {
            case 0: break;                                    // a blank line
            case 1: file += std::string(1 + pick(2), ' '); break;  // blanks only
            case 2: file += std::string(250 + pick(20), 'a') + text(3); break;  // cut to 255
            default: file += text(3); break;
            }
            file += pick(2) ? "\r\n" : "\n";
        }
        if (pick(2)) file += text(3);  // a last line without a line end

        list_.deleteAll();
        const int count = 200;
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> values;
            for (int n = pick(4); n > 0; --n) values.push_back(text(12));
            // Runs as long as the words that are cut.
            if (i % 7 == 0) values.push_back(text(2) + std::string(240 + pick(30), 'A') + text(2));
            list_.add(record(values, pick(200)));
        }

        loadText(file);
        const std::set<int> expected = oracleMatches(count);
        droppedTotal += expected.size();
        keptTotal += static_cast<size_t>(count) - expected.size();
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(filter_.matches(list_.get(i)), expected.count(i) == 1) << "record " << i;

        FileList copies;
        for (int i = 0; i < count; ++i) copies.add(new FileMeta(*static_cast<FileMeta*>(list_.get(i))));
        filter_.filterList(copies);
        std::vector<std::vector<std::string>> kept, wanted;
        for (int i = 0; i < copies.count(); ++i) kept.push_back(stringValues(copies.get(i)));
        for (int i = 0; i < count; ++i)
            if (!expected.count(i)) wanted.push_back(stringValues(list_.get(i)));
        EXPECT_EQ(kept, wanted);
        copies.deleteAll();
    }
    EXPECT_GT(droppedTotal, 100u);
    EXPECT_GT(keptTotal, 100u);
}

TEST_F(FilterMasterTest, WithoutTheFileNothingIsDropped) {
    list_.add(record({"anything"}));
    list_.add(record({""}));
    EXPECT_FALSE(filter_.load());
    EXPECT_TRUE(filter_.words().empty());
    EXPECT_EQ(filter_.path().c_str(), path("filters.txt"));
    EXPECT_FALSE(filter_.matches(list_.get(0)));
    filter_.filterList(list_);
    EXPECT_EQ(list_.count(), 2);
}

TEST_F(FilterMasterTest, LinesOfTheFile) {
    const std::string longLine(300, 'q');
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"lf", "one\ntwo\n", {"one", "two"}},
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
        {"blank lines", "\n\none\r\n\r\n\ntwo\n\n", {"one", "two"}},
        {"blanks are a word", "  \nx y\n", {"  ", "x y"}},
        {"no last line end", "one\ntwo", {"one", "two"}},
        {"lone cr ends a line", "one\rtwo", {"one", "two"}},
        {"nul ends the text", std::string("one\ntw\0o\nthree\n", 15), {"one", "tw"}},
        {"empty file", "", {}},
        {"long line cut, reading goes on", longLine + "\nnext\n" + longLine,
         {std::string(255, 'q'), "next", std::string(255, 'q')}},
        {"255 kept whole", std::string(255, 'r') + "\r\n", {std::string(255, 'r')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(loadText(c.text));
        EXPECT_EQ(words(), c.words);
    }
}

TEST_F(FilterMasterTest, ALongLineFiltersByItsFirst255Characters) {
    ASSERT_TRUE(loadText(std::string(255, 'z') + "TAIL\nshort\n"));
    list_.add(record({"x" + std::string(255, 'Z') + "x"}));  // the cut word, in capitals
    list_.add(record({"a SHORT one"}));
    list_.add(record({std::string(254, 'z')}));
    EXPECT_TRUE(filter_.matches(list_.get(0)));
    EXPECT_TRUE(filter_.matches(list_.get(1)));
    EXPECT_FALSE(filter_.matches(list_.get(2)));
}

TEST_F(FilterMasterTest, WordsMatchInsideAnyStringTagWithoutCase) {
    ASSERT_TRUE(loadText("cam\n   \n42\n"));
    const struct {
        std::vector<std::string> strings;
        int32_t number;
        bool dropped;
    } cases[] = {
        {{"Camera.avi"}, 0, true},
        {{"song.mp3", "Live at the CAMden"}, 0, true},
        {{"three   blanks"}, 0, true},
        {{"two  blanks"}, 0, false},
        {{"x42y"}, 0, true},
        {{"number only"}, 42, false},  // integer tags are not looked at
        {{}, 4242, false},
        {{"c a m"}, 0, false},
    };
    for (const auto& c : cases) {
        FileMeta* meta = record(c.strings, c.number);
        list_.add(meta);
        EXPECT_EQ(filter_.matches(meta), c.dropped) << (c.strings.empty() ? "" : c.strings[0]);
    }
    EXPECT_FALSE(filter_.matches(nullptr));
}

TEST_F(FilterMasterTest, TheExpressionIsALeftDeepOrOfLowerCasedWords) {
    ASSERT_TRUE(loadText("One\nTWO\nthree\n"));
    const SN_Compound* top = dynamic_cast<const SN_Compound*>(filter_.expression()->root());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->op(), SN_Compound::kOr);
    const SN_Compound* inner = dynamic_cast<const SN_Compound*>(top->left());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->op(), SN_Compound::kOr);
    auto text = [](const SearchNode* n) {
        const SN_FindStr* word = dynamic_cast<const SN_FindStr*>(n);
        return word ? std::string(word->text().c_str()) : std::string("?");
    };
    EXPECT_EQ(text(inner->left()), "one");
    EXPECT_EQ(text(inner->right()), "two");
    EXPECT_EQ(text(top->right()), "three");
    // The words themselves are kept as written.
    EXPECT_EQ(words(), (std::vector<std::string>{"One", "TWO", "three"}));
}

TEST_F(FilterMasterTest, ALoadReplacesTheWords) {
    ASSERT_TRUE(loadText("alpha\nbeta\n"));
    list_.add(record({"ALPHA"}));
    list_.add(record({"gamma"}));
    EXPECT_TRUE(filter_.matches(list_.get(0)));
    ASSERT_TRUE(loadText("gamma\n"));
    EXPECT_EQ(words(), std::vector<std::string>{"gamma"});
    EXPECT_FALSE(filter_.matches(list_.get(0)));
    EXPECT_TRUE(filter_.matches(list_.get(1)));
    ASSERT_TRUE(zu_unlink(path("filters.txt").c_str()));
    EXPECT_FALSE(filter_.load());
    EXPECT_FALSE(filter_.matches(list_.get(1)));
}

TEST_F(FilterMasterTest, AddWordAndClear) {
    filter_.addWord(nullptr);
    filter_.addWord("");
    EXPECT_TRUE(filter_.words().empty());
    EXPECT_EQ(filter_.expression()->root(), nullptr);
    filter_.addWord("Spam");
    list_.add(record({"no spam here"}));
    EXPECT_TRUE(filter_.matches(list_.get(0)));
    filter_.clear();
    EXPECT_TRUE(filter_.words().empty());
    EXPECT_EQ(filter_.expression()->root(), nullptr);
    EXPECT_FALSE(filter_.matches(list_.get(0)));
}

TEST_F(FilterMasterTest, FilterListDeletesWhatItRemoves) {
    ASSERT_TRUE(loadText("bad\n"));
    // The list is the filter's to change: removed records are deleted (the
    // sanitizer reports a leak otherwise), the others stay in order.
    FileList results;
    for (const char* name : {"good one", "BAD one", "good two", "so bad", "good three"})
        results.add(record({name}));
    filter_.filterList(results);
    std::vector<std::string> kept;
    for (int i = 0; i < results.count(); ++i) kept.push_back(stringValues(results.get(i))[0]);
    EXPECT_EQ(kept, (std::vector<std::string>{"good one", "good two", "good three"}));
    results.deleteAll();
}

TEST_F(FilterMasterTest, SaveTextAndGetText) {
    ASSERT_FALSE(filter_.load());  // fixes the path
    EXPECT_TRUE(filter_.saveText("first\r\n\r\nsecond"));
    EXPECT_EQ(vxtest::read_file(path("filters.txt")), "first\r\n\r\nsecond");
    ASSERT_TRUE(filter_.load());
    zu_str text;
    filter_.getText(text);
    EXPECT_STREQ(text.c_str(), "first\r\nsecond\r\n");
    // A folder in the file's place: nothing can be written, nothing changes.
    ASSERT_TRUE(zu_unlink(path("filters.txt").c_str()));
    ASSERT_TRUE(zu_mkdir(path("filters.txt").c_str()));
    EXPECT_FALSE(filter_.saveText("third"));
    EXPECT_TRUE(vxtest::file_exists(path("filters.txt") + "/."));
}

TEST_F(FilterMasterTest, WithoutOptionsThereIsNoFile) {
    write_file(path("filters.txt"), "word\n");
    options_.reset();
    EXPECT_FALSE(filter_.load());
    EXPECT_TRUE(filter_.words().empty());
}

// Matching while another thread reloads: a reload never shows a filter
// without its words (both files hold "keep").
TEST_F(FilterMasterTest, MatchesDuringReloads) {
    write_file(path("a"), "keep\n");
    write_file(path("b"), "other\r\nkeep\r\nmore\n");
    list_.add(record({"we KEEP it"}));
    ASSERT_EQ(zu_copy_file(path("a").c_str(), path("filters.txt").c_str()), 0);
    ASSERT_TRUE(filter_.load());
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread matcher([&] {
        while (!done)
            if (!filter_.matches(list_.get(0))) ++misses;
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(zu_copy_file(path(i % 2 ? "a" : "b").c_str(), path("filters.txt").c_str()), 0);
        ASSERT_TRUE(filter_.load());
    }
    done = true;
    matcher.join();
    EXPECT_EQ(misses, 0);
}

TEST(FilterMasterInstance, OneFilterForTheProcess) {
    EXPECT_EQ(&FilterMaster::instance(), &FilterMaster::instance());
}

} // namespace
