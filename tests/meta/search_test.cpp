/*
 * Tests search trees made of text, type, number and match-all nodes joined by compound nodes.
 * Trees are built by small helpers, written to bytes, read back and matched against records, and
 * the answers must stay the same across the wire. Received trees have a depth limit, while local
 * ones may be far deeper and must still be walked without recursion. Asking a Search for its
 * keyword takes a word out of its tree, so tests that compare the tree have to mind whether that
 * call came before or after.
 */
#include "meta/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "zumin/file/file.h"

namespace {

using vxtest::hex;

std::string bytesOf(const SearchNode& node) {
    // 256 is only a starting size: the depth tests send more than 3,000 bytes through here. The
    // length is taken from tell() because the bytes contain zeros.
    zuSelfCleaningRamFile f(0, 256);
    EXPECT_TRUE(node.write(&f));
    return std::string(f.memory_at(0), f.tell());
}

// The tree the bytes hold, or null.
std::unique_ptr<SearchNode> readTree(std::string bytes) {
    // The bytes are taken by value because the reader wants a writable buffer. That buffer is gone
    // when the function returns, so a node must hold its own copy of its texts.
    zu_ram_file_class in(bytes.empty() ? nullptr : &bytes[0], static_cast<unsigned>(bytes.size()), 0);
    return std::unique_ptr<SearchNode>(SearchNode::readNode(&in));
}

std::string textOf(const SearchNode* node) {
    zu_str text;
    if (node) node->appendText(&text);
    // A null node gives an empty string, which no real node in these tests prints.
    return text.c_str();
}

// The helpers return bare pointers. Ownership passes to the compound or Search that takes the
// node, or to the unique_ptr around it. Note that the constructor wants the value before the
// operator.
SearchNode* size(int op, int32_t value) { return new SN_IntTagCompare(value, op, "\x02"); }
SearchNode* word(const char* text) { return new SN_FindStr(text); }
SearchNode* both(int op, SearchNode* left, SearchNode* right) { return new SN_Compound(op, left, right); }

// ---- wire form against Python's struct module ----

TEST(SearchWire, ByteFormMatchesStructPack) {
    struct Case {
        const char* label;
        std::function<SearchNode*()> tree;
        std::vector<std::string> pack;
    } cases[] = {
        {"match all", [] { return new SN_MatchAll(); }, {"<B", "4"}},
        {"text, lower-cased", [] { return word("AbC"); }, {"<BH3s", "1", "3", "s:abc"}},
        {"type", [] { return new SN_StrTagCompare("MP3", "\x03"); }, {"<BH3sH1s", "2", "3", "s:mp3", "1", "x:03"}},
        {"size", [] { return size(SN_IntTagCompare::kGreater, 1000); }, {"<BIBH1s", "3", "1000", "1", "1", "x:02"}},
        {"negative, named", [] { return new SN_IntTagCompare(-5, SN_IntTagCompare::kNotEqual, "length"); },
         {"<BiBH6s", "3", "-5", "5", "6", "s:length"}},
        {"compounds, depth first, left before right",
         [] {
             return both(SN_Compound::kAnd, word("a"),
                         both(SN_Compound::kOr, size(SN_IntTagCompare::kGreater, 1000), new SN_MatchAll()));
         },
         {"<BBBH1sBBBIBH1sB", "0", "0", "1", "1", "s:a", "0", "1", "3", "1000", "1", "1", "x:02", "4"}},
        {"every operator byte",
         [] { return both(SN_Compound::kNotLeftAnd, word(""), both(SN_Compound::kXor, word("b"), word("c"))); },
         {"<BBBHBBBH1sBH1s", "0", "4", "1", "0", "0", "3", "1", "1", "s:b", "1", "1", "s:c"}},
    };
    std::vector<std::vector<std::string>> packs;
    for (const Case& c : cases) packs.push_back(c.pack);
    // All cases are packed in one call, so want[i] belongs to cases[i] only while both keep their
    // order.
    std::vector<std::string> want = vxtest::py_pack_many(packs);
    for (size_t i = 0; i < packs.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        std::unique_ptr<SearchNode> tree(cases[i].tree());
        EXPECT_EQ(hex(want[i]), hex(bytesOf(*tree)));
        EXPECT_EQ(static_cast<int>(want[i].size()), tree->byteSize());
        std::unique_ptr<SearchNode> back = readTree(want[i]);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(hex(want[i]), hex(bytesOf(*back)));
        std::unique_ptr<SearchNode> copy(tree->clone());
        EXPECT_EQ(hex(want[i]), hex(bytesOf(*copy)));

        // A Search writes only its tree.
        Search s;
        // The keyword must not show up in the bytes or in byteSize().
        s.setKeyword("unsent");
        // Ownership of the tree goes to the Search here, so the checks on the tree itself have to
        // come earlier. The operator has no effect on the first node, as there is nothing to join
        // it to.
        s.addNode(tree.release(), SN_Compound::kAnd);
        zuSelfCleaningRamFile f(0, 64);
        EXPECT_TRUE(s.write(&f));
        EXPECT_EQ(hex(want[i]), hex(std::string(f.memory_at(0), f.tell())));
        EXPECT_EQ(static_cast<int>(want[i].size()), s.byteSize());
    }
}

// Of 300 received letters 200 are kept, so the node writes 1 + 2 + 200 = 203 bytes. In the second
// input the tag name follows the long value and still arrives whole, so the reader has to consume
// the 100 surplus bytes and not leave them in the stream.
TEST(SearchWire, ReceivedTextsKeep200BytesLowerCased) {
    std::string upper(300, 'Q');
    std::string name(150, 'n');
    std::vector<std::string> bytes = vxtest::py_pack_many({
        {"<BH300s", "1", "300", "s:" + upper},
        {"<BH300sH150s", "2", "300", "s:" + upper, "150", "s:" + name},
    });
    std::unique_ptr<SearchNode> text = readTree(bytes[0]);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::string(200, 'q'), static_cast<SN_FindStr*>(text.get())->text().c_str());
    EXPECT_EQ(203u, bytesOf(*text).size());
    EXPECT_EQ(203, text->byteSize());

    std::unique_ptr<SearchNode> tag = readTree(bytes[1]);
    ASSERT_NE(nullptr, tag);
    auto* t = static_cast<SN_StrTagCompare*>(tag.get());
    EXPECT_EQ(std::string(200, 'q'), t->value().c_str());
    EXPECT_EQ(name, t->tagName().c_str());  // the tag name is kept whole
}

TEST(SearchWire, FailedReadsLeaveNothingBehind) {
    struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"unknown kind", "\x05"},
        {"empty", ""},
        {"right child unreadable", std::string("\x00\x00\x04\x07", 4)},
        {"right child missing", std::string("\x00\x01\x04", 3)},
        {"text cut", std::string("\x01\x05\x00" "ab", 5)},
        {"length 0xFFFF", std::string("\x01\xff\xff", 3)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(nullptr, readTree(c.bytes));
        Search s;
        // The Search starts with a tree and a keyword, so the checks below show that a failed read
        // clears both instead of keeping the old search.
        s.addNode(new SN_MatchAll(), SN_Compound::kAnd);
        s.setKeyword("old");
        zu_ram_file_class in(c.bytes.empty() ? nullptr : &c.bytes[0], static_cast<unsigned>(c.bytes.size()), 0);
        EXPECT_FALSE(s.read(&in));
        EXPECT_EQ(nullptr, s.root());
        EXPECT_EQ(0, s.byteSize());
        EXPECT_FALSE(s.write(&in));
        // Without a keyword the search derives one, and ends with a root.
        EXPECT_STREQ("", s.keyword().c_str());
        ASSERT_NE(nullptr, s.root());
        EXPECT_EQ(SearchNode::kMatchAll, s.root()->kind());
    }
}

TEST(SearchWire, DamagedTreesAreRefusedWithoutCrashing) {
    // This sample contains each of the five node kinds, so damage can strike any of their layouts.
    std::unique_ptr<SearchNode> mixed(
        both(SN_Compound::kAnd, both(SN_Compound::kOr, word("abc"), new SN_StrTagCompare("audio", "\x03")),
             both(SN_Compound::kAndNot, size(SN_IntTagCompare::kLess, 70000), new SN_MatchAll())));
    std::unique_ptr<SearchNode> deep(word("leaf"));
    // The parity of i decides on which side the tree grows, and both conditions agree, so
    // release() is called once per round. The old tree already belongs to the new compound when
    // reset() stores it, so nothing is deleted twice.
    for (int i = 0; i < 20; ++i)
        deep.reset(both(i % 5, i % 2 ? deep.release() : word("x"), i % 2 ? word("y") : deep.release()));
    // Damaged operator bytes can be accepted by the reader and reported during matching, and those
    // messages are collected here.
    vxtest::CaptureUI ui;
    vxtest::run_damaged({bytesOf(*mixed), bytesOf(*deep)}, [](char* data, unsigned n) {
        zu_ram_file_class in(data, n, 0);
        std::unique_ptr<SearchNode> tree(SearchNode::readNode(&in));
        if (!tree) return false;
        // Whatever was accepted can be used, and its size is what it writes.
        FileMeta record;
        record.setFileName("abc");
        tree->matches(&record);
        zuSelfCleaningRamFile out(0, 64);
        EXPECT_TRUE(tree->write(&out));
        EXPECT_EQ(static_cast<int>(out.tell()), tree->byteSize());
        // Tells the runner that this variant was accepted, after it passed the checks above.
        return true;
    });
}

// ---- depth ----

// d compounds nested down their left (or right) children, MatchAll leaves.
std::string chainBytes(int d, bool leftDeep) {
    std::string bytes;
    if (leftDeep) {
        for (int i = 0; i < d; ++i) bytes += std::string("\x00\x00", 2);
        bytes += std::string(static_cast<size_t>(d) + 1, '\x04');
    } else {
        for (int i = 0; i < d; ++i) bytes += std::string("\x00\x01\x04", 3);
        bytes += '\x04';
    }
    return bytes;
}

TEST(SearchDepth, ReadingRefusesTreesDeeperThanAnyDatagramCarries) {
    for (bool leftDeep : {true, false}) {
        SCOPED_TRACE(leftDeep ? "left-deep" : "right-deep");
        // The deepest tree a 3,072-byte datagram can hold (3 bytes a level)
        // and the bound itself are read; one more level is refused.
        for (int d : {1023, SearchNode::kMaxDepth}) {
            std::string bytes = chainBytes(d, leftDeep);
            std::unique_ptr<SearchNode> tree = readTree(bytes);
            ASSERT_NE(nullptr, tree) << d;
            EXPECT_EQ(hex(bytes), hex(bytesOf(*tree)));
            // A null record is fine here because every leaf is a match-all, which has no need to
            // look at it.
            EXPECT_TRUE(tree->matches(nullptr));
        }
        EXPECT_EQ(nullptr, readTree(chainBytes(SearchNode::kMaxDepth + 1, leftDeep)));
        // Far beyond the bound the answer must be the same plain refusal, without using up the
        // stack on the way.
        EXPECT_EQ(nullptr, readTree(chainBytes(100000, leftDeep)));
    }
}

// Trees built locally may be deeper than any received one (a word filter
// of many lines is one long OR chain): nothing walks them recursively.
TEST(SearchDepth, DeepLocalTreesNeverExhaustTheStack) {
    const int n = 200000;
    FileMeta hit, miss;
    // The hit contains the last word but not "w0", so the OR chain matches and the AND chain does
    // not.
    hit.setFileName("has w199999 in it");
    miss.setFileName("nothing");
    for (int op : {SN_Compound::kOr, SN_Compound::kAnd}) {
        SCOPED_TRACE(op == SN_Compound::kOr ? "OR chain" : "AND chain");
        auto s = new Search();
        // The Search is counted by references, and the release() at the end of the loop lets it
        // go. That also puts the teardown of a very deep tree to the test.
        s->retain();
        // Each new node becomes the right child of a new root, with the old tree on the left, so
        // the depth grows by one with every word after the first.
        for (int i = 0; i < n; ++i) s->addNode(word(("w" + std::to_string(i)).c_str()), op);
        EXPECT_EQ(op == SN_Compound::kOr, s->root()->matches(&hit));
        EXPECT_FALSE(s->root()->matches(&miss));
        zuSelfCleaningRamFile f(0, 1 << 20);
        ASSERT_TRUE(s->write(&f));
        EXPECT_EQ(static_cast<int>(f.tell()), s->byteSize());
        // Each text node weighs 10 and the compounds add nothing.
        EXPECT_EQ(10 * n, s->root()->weight());
        zu_str text;
        s->toText(&text);
        EXPECT_GT(text.length(), 5 * n);
        Search copy(*s);
        EXPECT_EQ(s->byteSize(), copy.byteSize());
        // Received, such a tree is refused.
        f.seek(0);
        Search received;
        EXPECT_FALSE(received.read(&f));
        // The keyword comes from the leftmost word; an OR root keeps it empty.
        EXPECT_STREQ(op == SN_Compound::kAnd ? "w0" : "", s->keyword().c_str());
        s->release();
    }
    // Down the right children as well.
    std::unique_ptr<SearchNode> right(word("last"));
    // XOR needs the answers of both sides, so matching cannot stop early and has to go all the way
    // down.
    for (int i = 0; i < n; ++i) right.reset(both(SN_Compound::kXor, word("w"), right.release()));
    EXPECT_FALSE(right->matches(&miss));
    std::unique_ptr<SearchNode> copy(right->clone());
    EXPECT_EQ(right->byteSize(), copy->byteSize());
}

// ---- matching ----

struct Record {
    const char* name;
    int sizeType;  // the Size tag's type: compaction leaves small sizes in 8 or 16 bits
    uint32_t size;
    const char* type;
};

const Record kRecords[] = {
    {"Fat Day Remix.mp3", MetaTag::kInt, 4000000, "Audio"},
    {"fat cats.avi", MetaTag::kU8, 200, "Video"},
    {"Slim Day.ogg", MetaTag::kU16, 40000, "audio"},
    {"big.iso", MetaTag::kInt, 4000000000u, "Pro"},  // above the signed range
};

std::unique_ptr<FileMeta> makeRecord(const Record& r) {
    auto m = std::make_unique<FileMeta>();
    m->setFileName(r.name);
    uint8_t u8 = static_cast<uint8_t>(r.size);
    uint16_t u16 = static_cast<uint16_t>(r.size);
    int32_t i32 = static_cast<int32_t>(r.size);
    const void* v = r.sizeType == MetaTag::kU8 ? static_cast<const void*>(&u8)
                    : r.sizeType == MetaTag::kU16 ? static_cast<const void*>(&u16)
                                                  : static_cast<const void*>(&i32);
    m->setOrAddTag("\x02", v, r.sizeType);
    m->setSpecialTag(3, r.type);
    int32_t bitrate = 128;
    m->setOrAddTag("bitrate", &bitrate, MetaTag::kInt);  // integer tags are never searched as text
    return m;
}

std::string matching(const SearchNode* tree) {
    std::string hits;
    // Records are built anew for each call, so no tree can profit from what an earlier match left
    // behind.
    for (const Record& r : kRecords) hits += tree->matches(makeRecord(r).get()) ? '1' : '0';
    return hits;
}

// A leading minus does not exclude anything: "-audio" asks for the type audio and hits records one
// and three. Tag names are compared with case, so "Bitrate" misses the tag "bitrate", although
// texts and type values ignore case. For "fat" and "day", XOR gives 0110 because the first record
// has both words, and not-left-and gives 0010, the one record with "day" but no "fat".
TEST(SearchMatch, TypedWordsAndOperatorsMatchTheRightRecords) {
    struct Case {
        std::vector<const char*> words;
        std::function<SearchNode*()> extra;  // joined with extraOp, when given
        int extraOp;
        const char* hits;  // one character per record of kRecords
    } cases[] = {
        {{"fat"}, nullptr, 0, "1100"},
        {{"FAT", "remix"}, nullptr, 0, "1000"},
        {{"day", "-audio"}, nullptr, 0, "1010"},  // the type compared without case
        {{"fat", "-VIDEO"}, nullptr, 0, "0100"},
        {{"-audio"}, nullptr, 0, "1010"},
        {{"ay r"}, nullptr, 0, "1000"},  // no word boundaries
        {{"128"}, nullptr, 0, "0000"},
        {{"fat"}, [] { return size(SN_IntTagCompare::kGreater, 1000); }, SN_Compound::kAnd, "1000"},
        // The 8- and 16-bit sizes of compacted records count.
        {{"day"}, [] { return size(SN_IntTagCompare::kLess, 50000); }, SN_Compound::kAnd, "0010"},
        {{}, [] { return size(SN_IntTagCompare::kEqual, 200); }, 0, "0100"},
        {{}, [] { return size(SN_IntTagCompare::kGreater, 1000); }, 0, "1010"},  // signed: 4 GB < 0
        {{}, [] { return size(SN_IntTagCompare::kGreaterEqual, 40000); }, 0, "1010"},
        {{}, [] { return size(SN_IntTagCompare::kLessEqual, 200); }, 0, "0101"},
        {{}, [] { return size(SN_IntTagCompare::kNotEqual, 200); }, 0, "1011"},
        {{}, [] { return new SN_IntTagCompare(128, SN_IntTagCompare::kEqual, "Bitrate"); }, 0, "0000"},
        {{"cats"}, [] { return word("slim"); }, SN_Compound::kOr, "0110"},
        {{"day"}, [] { return word("remix"); }, SN_Compound::kAndNot, "0010"},
        {{"fat"}, [] { return word("day"); }, SN_Compound::kXor, "0110"},
        {{"fat"}, [] { return word("day"); }, SN_Compound::kNotLeftAnd, "0010"},
        {{"nothing"}, [] { return new SN_MatchAll(); }, SN_Compound::kOr, "1111"},
        {{}, [] { return new SN_MatchAll(); }, 0, "1111"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const char* w : c.words) label += std::string(w) + " ";
        SCOPED_TRACE(label + std::to_string(c.extraOp));
        Search s;
        // The typed words go in first, so they form the left side and the extra node the right.
        // The two operators that negate one side depend on that order.
        addTypedWords(&s, c.words.data(), static_cast<int>(c.words.size()));
        if (c.extra) s.addNode(c.extra(), c.extraOp);
        ASSERT_NE(nullptr, s.root());
        EXPECT_EQ(c.hits, matching(s.root()));

        // The same answers after the wire.
        zuSelfCleaningRamFile f(0, 256);
        ASSERT_TRUE(s.write(&f));
        // Back to the start, since writing left the position behind the tree.
        f.seek(0);
        Search received;
        ASSERT_TRUE(received.read(&f));
        EXPECT_EQ(c.hits, matching(received.root()));
    }
}

TEST(SearchMatch, TextMatchingLooksOnlyAtStringTags) {
    FileMeta m;
    m.setFileName("xxABCxx");
    EXPECT_TRUE(SN_FindStr("abc").matches(&m));
    // An empty text is contained in any value that is not empty, so the file name is enough for a
    // hit.
    EXPECT_TRUE(SN_FindStr("").matches(&m));
    FileMeta numbers;
    int32_t v = 123;
    numbers.setOrAddTag("abc", &v, MetaTag::kInt);
    numbers.setOrAddTag("empty", "", MetaTag::kString);
    EXPECT_FALSE(SN_FindStr("123").matches(&numbers));
    EXPECT_FALSE(SN_FindStr("").matches(&numbers));  // an empty value never matches
    // A type comparison looks only at its own tag, so "abc" in the file name does not count.
    EXPECT_FALSE(SN_StrTagCompare("abc", "\x03").matches(&m));
    EXPECT_TRUE(SN_MatchAll().matches(&m));
}

TEST(SearchMatch, UnknownOperatorsAreReportedOnceAndNeverMatch) {
    // Received: a compound with op 9, an integer comparison with op 7.
    std::string bytes = vxtest::py_pack("<BBBIBH1sB", {"0", "9", "3", "5", "7", "1", "x:02", "4"});
    std::unique_ptr<SearchNode> bad = readTree(bytes);
    ASSERT_NE(nullptr, bad);
    // The comparison starts after the kind and operator bytes of the compound and is 9 bytes long,
    // so it can be read as a tree of its own.
    std::string intOnly = bytes.substr(2, 9);
    std::unique_ptr<SearchNode> badInt = readTree(intOnly);
    ASSERT_NE(nullptr, badInt);
    vxtest::CaptureUI ui;
    for (int i = 0; i < 50; ++i) {
        for (const Record& r : kRecords) {
            std::unique_ptr<FileMeta> m = makeRecord(r);
            // With two Size tags the comparison has two values to try in one match, and even that
            // must not bring a second report.
            m->addTag(MetaTag::makeTag(MetaTag::kInt, "\x02", &i));  // a second Size tag
            EXPECT_FALSE(bad->matches(m.get()));
            EXPECT_FALSE(badInt->matches(m.get()));
        }
    }
    // The reader accepts unknown operators, and only matching reports them. 200 records pass
    // through both trees, yet one line per message is expected.
    EXPECT_EQ("Unknown Operation in Search\nUnknown Operation in SN_IntTagCompare\n", ui.errors());
    EXPECT_EQ(hex(bytes), hex(bytesOf(*bad)));  // kept as received
}

// ---- keyword ----

TEST(SearchKeyword, NormalisingTakesTheFirstPlainWord) {
    std::string longWord(300, 'w');
    struct Case {
        const char* label;
        std::function<void(Search&)> build;
        const char* keyword;
        // This is the tree after the word was taken out, so the keyword itself no longer appears
        // in it.
        std::string tree;  // text form of the tree afterwards
    } cases[] = {
        {"three words", [](Search& s) { s.addNode(word("fat day remix"), 0); }, "fat", " ( remix & day ) "},
        {"trailing blank", [](Search& s) { s.addNode(word("fat "), 0); }, "fat", "*kelvane*"},
        {"one word", [](Search& s) { s.addNode(word("  fat"), 0); }, "fat", "*kelvane*"},
        {"blanks only", [](Search& s) { s.addNode(word("   "), 0); }, "", "*kelvane*"},
        {"no tree", [](Search&) {}, "", "*kelvane*"},
        {"second text stays a phrase",
         [](Search& s) {
             s.addNode(word("a b"), 0);
             s.addNode(word("c d"), SN_Compound::kAnd);
             s.addNode(size(SN_IntTagCompare::kGreater, 5), SN_Compound::kAnd);
         },
         "a", " (  ( b & c d )  & \x02>5 ) "},
        {"OR is not split",
         [](Search& s) {
             s.addNode(word("a b"), 0);
             s.addNode(word("c"), SN_Compound::kOr);
         },
         "", " ( a b | c ) "},
        {"typed words", [](Search& s) {
             const char* words[] = {"-audio", "Fat", "remix"};
             addTypedWords(&s, words, 3);
         },
         "fat", " ( \x03=audio & remix ) "},
        {"long words are cut",
         [&](Search& s) { s.addNode(word(("a " + longWord + " more").c_str()), 0); }, "a",
         std::string(255, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Search s;
        c.build(s);
        // This call rewrites the tree, so the text of the tree can only be compared after it.
        EXPECT_STREQ(c.keyword, s.keyword().c_str());
        ASSERT_NE(nullptr, s.root());
        EXPECT_EQ(c.tree, textOf(s.root()));
        // Once there is a keyword the tree is left as it is.
        std::string before = textOf(s.root());
        // A repeated call must not take another word, or each query of the keyword would widen the
        // search.
        s.keyword();
        EXPECT_EQ(before, textOf(s.root()));
    }
}

TEST(SearchKeyword, CopiesTakeTheTreeButNotTheKeyword) {
    auto* s = new Search();
    s->retain();
    s->addNode(word("fat day"), 0);
    EXPECT_STREQ("fat", s->keyword().c_str());
    Search copy(*s);
    ASSERT_NE(nullptr, copy.root());
    // The trees are compared before the copy is asked for its keyword, since that would change its
    // tree.
    EXPECT_EQ(textOf(s->root()), textOf(copy.root()));
    EXPECT_NE(s->root(), copy.root());
    // The original had already given up "fat", so the copied tree holds just "day" and derives its
    // keyword from that.
    EXPECT_STREQ("day", copy.keyword().c_str());
    s->release();
}

// ---- text form and values ----

TEST(SearchText, TextFormAndOperatorTexts) {
    const char* ops[] = {"=", ">", "<", ">=", "<=", "!=", "ER"};
    // The position in ops is the operator number, from 0 for equal to 5 for not equal. Numbers
    // outside that range, here 6 and -1, give "ER".
    for (int op = 0; op <= 6; ++op) EXPECT_STREQ(ops[op], intCompareOpText(op));
    EXPECT_STREQ("ER", intCompareOpText(-1));

    Search s;
    s.addNode(word("a"), 0);
    s.addNode(new SN_StrTagCompare("Mp3", "\x03"), SN_Compound::kNotLeftAnd);
    s.addNode(new SN_IntTagCompare(-7, SN_IntTagCompare::kLessEqual, "length"), SN_Compound::kAndNot);
    s.addNode(new SN_MatchAll(), SN_Compound::kXor);
    zu_str text;
    s.toText(&text);
    // Each added node wraps the tree so far as its left side, so the first pair is the innermost.
    // The not-left-and operator has no sign of its own, and only a blank separates its two sides.
    EXPECT_STREQ("search(  (  (  ( a \x03=mp3 )  ! length<=-7 )  x *kelvane* )  )", text.c_str());
}

TEST(SearchText, ValuesWeightsAndIncompleteCompounds) {
    SN_FindStr f("x");
    // setValue() lower-cases just as the constructor does. The comparison with stored text relies
    // on that, so a value set later must not skip it.
    f.setValue("NEW");
    EXPECT_STREQ("new", f.text().c_str());
    SN_StrTagCompare t("x", "\x03");
    t.setValue("AVI");
    EXPECT_STREQ("avi", t.value().c_str());
    SN_IntTagCompare i(1, 0, "\x02");
    int32_t v = -42;
    // The argument is an untyped pointer whose meaning depends on the node: text for the text
    // nodes, the address of a 32-bit number here, and ignored by a match-all.
    i.setValue(&v);
    EXPECT_EQ(-42, i.value());
    SN_MatchAll all;
    all.setValue("ignored");

    std::unique_ptr<SearchNode> tree(both(0, word("a"), both(1, new SN_StrTagCompare("b", "c"), size(0, 1))));
    // The text node accounts for 10, so the type and size comparisons together add 4.
    EXPECT_EQ(14, tree->weight());
    EXPECT_EQ(0, all.weight());

    // A compound that lacks a child has no byte form.
    std::unique_ptr<SearchNode> half(both(0, word("a"), both(1, word("b"), nullptr)));
    zuSelfCleaningRamFile f2(0, 64);
    EXPECT_FALSE(half->write(&f2));
    // The missing child sits in the inner compound, behind a complete left side, yet not one byte
    // may be written. Completeness has to be known before the first write.
    EXPECT_EQ(0u, f2.tell());
    EXPECT_EQ(6, half->byteSize());  // 2 + 4 for "a"; the incomplete compound counts 0
    Search empty;
    EXPECT_FALSE(empty.write(&f2));
}

} // namespace
