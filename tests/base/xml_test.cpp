// The XML tree, its reader and its writer: the writer's text checked
// against Python's ElementTree, the reader against a table of documents and
// the shared table of damaged inputs, and the typed accessors.
#include "base/xml.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/xml_inputs.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

using vxtest::read_file;
using vxtest::run_python;
using vxtest::write_file;

namespace {

// name[attr=value ...]'text'{child,child}
std::string shape(XMLNode* n) {
    std::string s = n->name().c_str();
    if (n->attributes()->count()) {
        s += "[";
        LLIterator it(n->attributes());
        bool first = true;
        while (auto* a = static_cast<XMLAttr*>(it.next())) {
            if (!first) s += " ";
            first = false;
            s += std::string(a->name.c_str()) + "=" + a->value.c_str();
        }
        s += "]";
    }
    if (!n->ownText().is_empty()) s += std::string("'") + n->ownText().c_str() + "'";
    if (n->childCount()) {
        s += "{";
        XMLChildIterator it(n);
        bool first = true;
        while (XMLNode* c = it.next()) {
            if (!first) s += ",";
            first = false;
            s += shape(c);
        }
        s += "}";
    }
    return s;
}

// As xml_dump.py prints a text: the hex of its bytes, "-" when empty.
std::string hex(const char* text) { return *text ? vxtest::hex(text) : "-"; }

// The lines xml_dump.py prints for the same tree.
void dumpLines(XMLNode* n, int depth, std::string* out) {
    *out += std::to_string(depth) + " " + hex(n->name().c_str()) + " " + hex(n->ownText().c_str());
    LLIterator it(n->attributes());
    while (auto* a = static_cast<XMLAttr*>(it.next()))
        *out += " " + hex(a->name.c_str()) + "=" + hex(a->value.c_str());
    *out += "\n";
    XMLChildIterator c(n);
    while (XMLNode* child = c.next()) dumpLines(child, depth + 1, out);
}

std::string written(const XMLNode& n, const char* indent = "") {
    zu_str text;
    n.toText(&text, indent);
    return text.c_str();
}

// Parses text into a fresh node: its shape, "null" without a root, or
// "throw:" and the message.
std::string parsed(const std::string& text) {
    XMLNode n("");
    try {
        if (!n.parseText(text.data(), static_cast<int>(text.size()))) return "null";
    } catch (zu_str& m) {
        return std::string("throw:") + m.c_str();
    }
    return shape(&n);
}

class XmlTest : public vxtest::SandboxTest {};

// ---- writer ----

TEST_F(XmlTest, WriterGivesTheIndentedForm) {
    XMLNode root("AppOptions", nullptr);
    root.setInt("a", 1);
    new XMLNode("b", &root);
    EXPECT_EQ("<AppOptions>\n  <a>1</a>\n  <b />\n</AppOptions>\n", written(root));

    XMLNode node("n", nullptr);
    node.setAttribute("k", "say \"hi\" & <go>");
    new XMLNode("c", &node);
    node.setOwnText("t");
    EXPECT_EQ(
        "  <n k=\"say &quot;hi&quot; &amp; &lt;go&gt;\">\n"
        "    <c />\n"
        "    t\n"
        "  </n>\n",
        written(node, "  "));
}

TEST_F(XmlTest, EscapeKeepsOuterWhiteSpaceAsReferences) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {" x ", "&#32;x&#32;"},
        {"a<b&c", "a&lt;b&amp;c"},
        {"\t\n", "&#9;&#10;"},
        {"'q' \"d\" >", "&apos;q&apos; &quot;d&quot; &gt;"},
        {"in side", "in side"},
        {"\r\n x\ty \t", "&#13;&#10;&#32;x\ty&#32;&#9;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        zu_str out;
        XMLNode::xmlEscape(c.text, &out);
        EXPECT_STREQ(c.escaped, out.c_str()) << c.text;
        zu_str back;
        XMLNode::xmlUnescape(out.c_str(), &back);
        EXPECT_STREQ(c.text, back.c_str());
        // Through a whole write and read, as an element's text.
        XMLNode n("e", nullptr);
        n.setOwnText(c.text);
        XMLNode r("");
        zu_str text;
        n.toText(&text, "");
        ASSERT_TRUE(r.parseText(text.c_str(), -1));
        EXPECT_STREQ(c.text, r.ownText().c_str());
    }
}

// What XML 1.0 cannot carry never reaches the text: control characters are
// dropped (there is no legal reference for them either), a byte that is
// not part of a whole UTF-8 character becomes a reference that our reader
// reads back as the same byte, and whole characters stay as they are.
TEST_F(XmlTest, EscapeDropsControlsAndReferencesStrayBytes) {
    const struct {
        std::string text;
        std::string escaped;
        std::string readBack;  // by our reader
    } cases[] = {
        {"a\x01" "b\x1f" "c\x7f", "abc\x7f", "abc\x7f"},
        {"\x0b\x0c x \x0b", "&#32;x&#32;", " x "},
        {"\x02\x03", "", ""},
        {"\t\x01", "&#9;", "\t"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"caf\xe9", "caf&#233;", "caf\xe9"},                       // Latin-1, not UTF-8
        {"\xff\xfe", "&#255;&#254;", "\xff\xfe"},
        {"x\xc3", "x&#195;", "x\xc3"},                             // cut short
        {"\xc0\xaf", "&#192;&#175;", "\xc0\xaf"},                  // overlong
        {"\xed\xa0\x80", "&#237;&#160;&#128;", "\xed\xa0\x80"},    // a surrogate
        {"\xef\xbf\xbe", "&#239;&#191;&#190;", "\xef\xbf\xbe"},    // U+FFFE
        {"\xf4\x90\x80\x80", "&#244;&#144;&#128;&#128;", "\xf4\x90\x80\x80"},  // past U+10FFFF
        {"\xf4\x8f\xbf\xbd<", "\xf4\x8f\xbf\xbd&lt;", "\xf4\x8f\xbf\xbd<"},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        zu_str out;
        XMLNode::xmlEscape(c.text.c_str(), &out);
        EXPECT_EQ(c.escaped, out.c_str()) << vxtest::hex(c.text);
        XMLNode n("e", nullptr);
        n.setOwnText(c.text.c_str());
        n.setAttribute("v", c.text.c_str());
        const std::string text = written(n);
        XMLNode back("");
        ASSERT_TRUE(back.parseText(text.c_str(), -1));
        EXPECT_EQ(c.readBack, back.ownText().c_str()) << vxtest::hex(c.text);
        zu_str v;
        ASSERT_TRUE(back.getAttribute("v", &v));
        EXPECT_EQ(c.readBack, v.c_str()) << vxtest::hex(c.text);
        files.push_back(path("e" + std::to_string(files.size()) + ".xml"));
        write_file(files.back(), text);
    }
    EXPECT_EQ("", vxtest::xml_refusals(files));
}

// Names the reader takes but XML does not are left out with everything
// under them; the rest of the tree is written as it stands.
TEST_F(XmlTest, WriterLeavesOutNamesXmlCannotCarry) {
    const struct {
        const char* name;
        bool writable;
    } names[] = {
        {"a", true},     {"_x", true},   {"Ab-c.d_9", true}, {"", false},    {"9a", false},
        {"-a", false},   {".a", false},  {"a:b", false},     {"a\tb", false}, {"a&b", false},
        {"a<b", false},  {"a b", false}, {"a\"", false},     {"gr\xc3\xbc", false},
    };
    XMLNode root("AppOptions", nullptr);
    std::string expected = "AppOptions[";
    bool firstAttr = true;
    for (const auto& c : names) {
        EXPECT_EQ(c.writable, XMLNode::isWritableName(c.name)) << c.name;
        XMLNode* child = new XMLNode(c.name, &root);
        child->setInt("inner", 1);
        root.attributes()->append(new XMLAttr(c.name, "v"));
        if (c.writable) {
            expected += std::string(firstAttr ? "" : " ") + c.name + "=v";
            firstAttr = false;
        }
    }
    expected += "]{";
    bool firstChild = true;
    for (const auto& c : names) {
        if (!c.writable) continue;
        expected += std::string(firstChild ? "" : ",") + c.name + "{inner'1'}";
        firstChild = false;
    }
    expected += "}";
    EXPECT_FALSE(XMLNode::isWritableName(nullptr));
    const std::string text = written(root);
    write_file(path("names.xml"), text);
    EXPECT_EQ("", vxtest::xml_refusals({path("names.xml")}));
    XMLNode back("");
    ASSERT_TRUE(back.parseText(text.c_str(), -1));
    EXPECT_EQ(expected, shape(&back));

    // A root that cannot be named writes nothing at all.
    XMLNode nameless("", nullptr);
    nameless.setInt("a", 1);
    zu_str out("old");
    EXPECT_FALSE(nameless.toText(&out, ""));
    EXPECT_STREQ("", out.c_str());
}

// What the writer makes is read by ElementTree with the same names, texts
// and attributes, and by our own reader back into the same tree.
TEST_F(XmlTest, WrittenTreeReadsTheSameInElementTree) {
    XMLNode root("AppOptions", nullptr);
    root.setInt("doorPort", 4662);
    root.setText("adminName", "  lead & trail  ");
    root.setText("path", "/home/x y/<dir>/\"q\"/'a'");
    root.setText("blank", "");
    root.setText("utf8", "gr\xc3\xbc\xc3\x9f");
    root.setFloat("ratio", 0.25f);
    XMLNode* group = new XMLNode("group", &root);
    group->setAttribute("id", "7 & \"seven\"");
    group->setAttribute("spaced", " a ");
    group->setText("inner", "v");
    new XMLNode("leaf", group);
    group->setOwnText("after <children>");
    XMLNode* deeper = XMLNode::makePath(group, 3, "x", "y", "z");
    deeper->setOwnText("\tdeep\n");

    zu_str text;
    root.toText(&text, "");
    write_file(path("out.xml"), text.c_str());
    auto py = run_python("xml_dump.py", {path("out.xml")});
    ASSERT_EQ(0, py.status) << py.err;
    std::string ours;
    dumpLines(&root, 0, &ours);
    EXPECT_EQ(ours, py.out);

    XMLNode back("");
    ASSERT_TRUE(back.parseText(text.c_str(), -1));
    EXPECT_EQ(shape(&root), shape(&back));
    EXPECT_EQ(written(root), written(back));

    auto lint = vxtest::run_child({"xmllint", "--noout", path("out.xml")});
    EXPECT_EQ(0, lint.status) << lint.err;
}

// ---- reader ----

TEST_F(XmlTest, ReaderTable) {
    const std::string kQuote =
        "throw:Malformed XML Attribute - string literal expected, but no beginning quote (\") "
        "found. Was analysing: ";
    const std::string kAttr = "throw:Malformed XML Attribute. Was analysing: ";
    const std::string kEntity = "throw:Invalid &entity; while parsing XML";
    const std::string kNoName = "throw:Malformed XML Element - no name. Was analysing: ";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"<a x = \"1\" y=\"2\"/>", "a[x=1 y=2]"},
        {"<a x='1'/>", kQuote + "x='1'/>"},
        {"<a x/>", kAttr + "x/>"},
        {"<a x y=\"1\"/>", kAttr + "x y=\"1\"/>"},
        {"<a x=\"1/>", kQuote + "x=\"1/>"},
        {"<a x=v\"1\"/>", "a[x=1]"},
        {"<a x =\t\n\"1\"  y=\"&lt;&#65;\"   />", "a[x=1 y=<A]"},
        {"<a x\t=\"1\"/>", "a[x\t=1]"},  // only the blank ends a name
        {"<a x=\"1\" X=\"2\"/>", "a[x=2]"},
        {"<a x=\"&bad;\"/>", kEntity},
        {"<a><b>t</c></a>", "a{b't'}"},
        {"<!DOCTYPE x><a/>", "null"},
        {"<a><![CDATA[x]]><b/></a>", "a"},
        {"<?xml version=\"1.0\"?><a/>", "a"},
        {"<!-- c --><a/>", "a"},
        {"<a><!-- <b/> --><c/></a>", "a{c}"},
        {"<!-- never closed <a/>", "null"},
        {"<a>&#65;&lt;</a>", "a'A<'"},
        {"<a>&#321;</a>", "a'A'"},  // 321 modulo 256
        {"<a>&nbsp;</a>", kEntity},
        {"<a>&#;</a>", kEntity},
        {"<a>&#12</a>", kEntity},
        {"<a>&amp</a>", kEntity},
        {"<a>&#x41;</a>", kEntity},
        {"<a>x<b/>y</a>", "a'y'{b}"},
        {"<a>  two  words \n</a>", "a'two  words'"},
        {"<a>&#32;x&#32;</a>", "a' x '"},
        {"<a> &amp;&gt;&quot;&apos; </a>", "a'&>\"''"},
        {"<a/><b/>", "a"},
        {"</x><a/>", "a"},
        {"text<a/>more", "a"},
        {"<a><b>", "a{b}"},
        {"<a", "a"},
        {"<a\tb c=\"1\"/>", "a\tb[c=1]"},
        {"<", kNoName},
        {"<>", kNoName + ">"},
        {"< a/>", kNoName + " a/>"},
        {"<a><></a>", kNoName + "></a>"},
        {"<a></></a>", "a"},
        {"", "null"},
        {" \t\r\n ", "null"},
        {"<A><B>1</B></A>", "A{B'1'}"},
        {"<a><b/></a>\n<a2 x=\"1\"/>", "a{b}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, parsed(c.text)) << c.text;
}

// A document as a person writes it: declaration, comments, attributes,
// entities, blank lines between elements.
TEST_F(XmlTest, HandWrittenDocument) {
    const char* text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- settings, edited by hand -->\n"
        "<AppOptions version=\"2\">\n"
        "\n"
        "   <!-- the door -->\n"
        "   <doorPort>  4662 </doorPort>\n"
        "\t<adminName owner=\"me &amp; you\">Tom &amp; Jerry &#38; co</adminName>\n"
        "   <empty></empty>\n"
        "   <blank>   </blank>\n"
        "</AppOptions>\n";
    XMLNode n("");
    ASSERT_TRUE(n.parseText(text, -1));
    EXPECT_EQ("AppOptions[version=2]{doorPort'4662',adminName[owner=me & you]'Tom & Jerry & co',"
              "empty,blank}",
              shape(&n));
    int port = 0;
    EXPECT_TRUE(n.getInt("DOORPORT", &port));
    EXPECT_EQ(4662, port);
    EXPECT_STREQ("", n.getText("blank"));
}

// The same tree whether the document ends at the length given or at a NUL.
TEST_F(XmlTest, LengthAndNulEndTheText) {
    const char text[] = "<a>xy</a><b/>";
    XMLNode n("");
    ASSERT_TRUE(n.parseText(text, 5));  // "<a>xy"
    EXPECT_EQ("a'xy'", shape(&n));

    XMLNode keep("keep", nullptr);
    keep.setInt("v", 1);
    EXPECT_EQ(nullptr, keep.parseText("<!DOCTYPE a>", -1));
    EXPECT_EQ("keep{v'1'}", shape(&keep));
    EXPECT_THROW(keep.parseText("<a x/>", -1), zu_str);
    EXPECT_EQ("keep{v'1'}", shape(&keep));

    std::string withNul("<a>1</a>\0<b/>", 13);
    write_file(path("nul.xml"), withNul);
    std::unique_ptr<zu_unix_file_class> f(zu_open(path("nul.xml").c_str(), ZU_OPEN_READ));
    ASSERT_TRUE(f);
    XMLNode r("");
    ASSERT_EQ(&r, r.readFile(f.get()));
    EXPECT_EQ("a'1'", shape(&r));
    EXPECT_EQ(nullptr, r.readFile(f.get()));  // nothing left
    EXPECT_EQ(nullptr, r.readFile(nullptr));
    f->seek(3);  // from the position on: "1</a>", an end tag and no element
    XMLNode mid("");
    EXPECT_EQ(nullptr, mid.readFile(f.get()));
    f->seek(9);
    EXPECT_EQ(&mid, mid.readFile(f.get()));
    EXPECT_EQ("b", shape(&mid));
}

// Every damaged text either parses or throws a zu_str; under the
// sanitizers nothing is read outside the text, leaked or overflowed. A tree
// that was read is copied and written, and what is written is XML that
// xmllint and ElementTree accept and that our reader reads back into a tree
// that writes the same text.
TEST_F(XmlTest, DamagedInputsNeverCrashAndAreWrittenAsXml) {
    size_t parsedCount = 0, thrown = 0;
    std::vector<std::string> files;
    std::set<std::string> texts;
    for (const std::string& input : vxtest::xml_damaged_inputs()) {
        // An exact-size heap copy, so that a read past the end is caught.
        std::unique_ptr<char[]> exact(new char[input.size() ? input.size() : 1]);
        memcpy(exact.get(), input.data(), input.size());
        XMLNode n("");
        try {
            if (!n.parseText(exact.get(), static_cast<int>(input.size()))) continue;
        } catch (zu_str&) {
            ++thrown;
            continue;
        }
        ++parsedCount;
        XMLNode copy(n);
        zu_str text;
        // A deep tree's text grows with the square of its depth: a limit
        // ends the walk early.
        if (!copy.toText(&text, "", 4 << 20)) {
            EXPECT_TRUE(text.is_empty());
            continue;
        }
        XMLNode again("");
        ASSERT_TRUE(again.parseText(text.c_str(), -1)) << vxtest::hex(input.substr(0, 100));
        ASSERT_EQ(std::string(text.c_str()), written(again)) << vxtest::hex(input.substr(0, 100));
        if (texts.insert(text.c_str()).second) {
            files.push_back(path("w" + std::to_string(files.size()) + ".xml"));
            write_file(files.back(), text.c_str());
        }
    }
    EXPECT_GT(parsedCount, 0u);
    EXPECT_GT(thrown, 0u);
    EXPECT_GT(files.size(), 100u);
    EXPECT_EQ("", vxtest::xml_refusals(files));
}

// An element with many attributes, names repeated in any letter case: the
// last value of a name stands in the place of its first appearance. Large
// enough that a parser walking the earlier attributes for each one would
// run for hours.
TEST_F(XmlTest, ManyAttributesOnOneElement) {
    constexpr int kNames = 200000;
    constexpr int kRounds = 2;
    std::string text = "<a";
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kNames; ++i)
            text += std::string(" ") + (round ? "K" : "k") + std::to_string(i) + "=\"" +
                    std::to_string(round * kNames + i) + "\"";
    text += "><b/></a>";
    XMLNode n("");
    ASSERT_TRUE(n.parseText(text.c_str(), -1));
    ASSERT_EQ(kNames, n.attributes()->count());
    LLIterator it(n.attributes());
    int i = 0;
    while (auto* a = static_cast<XMLAttr*>(it.next())) {
        ASSERT_EQ("k" + std::to_string(i), a->name.c_str());
        ASSERT_EQ(std::to_string(kNames + i), a->value.c_str());
        ++i;
    }
    EXPECT_EQ(1, n.childCount());
}

// ---- typed values ----

TEST_F(XmlTest, TypedGetters) {
    const struct {
        const char* text;  // null: no child
        bool ok;
        int value;
    } ints[] = {
        {"12abc", true, 12},
        {"abc", false, -7},
        {nullptr, false, -7},
        {" -3", true, -3},
        {"+5", true, 5},
        {"-", false, -7},
        {"", false, -7},
        {"0x10", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        // Beyond 32 bits: absent, never a wrapped or undefined value.
        {"2147483648", false, -7},
        {"-2147483649", false, -7},
        {"4294972296", false, -7},
        {"99999999999999999999999", false, -7},
    };
    for (const auto& c : ints) {
        XMLNode n("r", nullptr);
        if (c.text) n.setText("k", c.text);
        int v = -7;
        EXPECT_EQ(c.ok, n.getInt("k", &v)) << (c.text ? c.text : "(none)");
        EXPECT_EQ(c.value, v);
    }
    XMLNode n("r", nullptr);
    int v = 5;
    EXPECT_FALSE(n.getInt(nullptr, &v));
    n.setInt(nullptr, 3);
    EXPECT_EQ(0, n.childCount());

    n.setFloat("f", 0.5f);
    EXPECT_STREQ("0.50000000000000000000", n.getText("f"));
    float f = 0;
    EXPECT_TRUE(n.getFloat("F", &f));
    EXPECT_EQ(0.5f, f);
    n.setText("f", "x");
    f = 2;
    EXPECT_FALSE(n.getFloat("f", &f));
    EXPECT_EQ(2.0f, f);

    n.setText("f", "1e39");  // beyond float: absent
    f = 2;
    EXPECT_FALSE(n.getFloat("f", &f));
    EXPECT_EQ(2.0f, f);
    n.setText("f", "-2.5x");
    EXPECT_TRUE(n.getFloat("f", &f));
    EXPECT_EQ(-2.5f, f);

    n.setText("h", "1ffffffffffffffff");  // beyond 64 bits: absent
    uint64_t h = 3;
    EXPECT_FALSE(n.getHex64("h", &h));
    EXPECT_EQ(3u, h);
    n.setHex64("h", 0xFEDCBA9876543210ull);
    EXPECT_STREQ("fedcba9876543210", n.getText("h"));
    EXPECT_TRUE(n.getHex64("h", &h));
    EXPECT_EQ(0xFEDCBA9876543210ull, h);

    n.setText("t", nullptr);
    EXPECT_STREQ("", n.getText("t"));
    EXPECT_EQ(nullptr, n.getText("missing"));
    EXPECT_EQ(nullptr, n.getText(nullptr));

    // A set replaces the value of the first child of that name, in place.
    n.setInt("F", 9);
    EXPECT_EQ("r{f'9',h'fedcba9876543210',t}", shape(&n));
}

// ---- structure and lookup ----

TEST_F(XmlTest, LookupAndPaths) {
    XMLNode n("");
    ASSERT_TRUE(n.parseText(
        "<r><key>1</key><item id=\"A\" k=\"x\"/><item id=\"b\"/><Item id=\"c\"/><other id=\"b\"/></r>",
        -1));
    EXPECT_STREQ("1", n.findChild("KEY")->ownText().c_str());
    EXPECT_EQ(nullptr, n.findChild(nullptr));
    EXPECT_EQ(n.childAt(2), n.findChildByAttribute("ITEM", "ID", "B"));
    EXPECT_EQ(n.childAt(2), n.findChildByAttribute(nullptr, "id", "b"));
    EXPECT_EQ(n.childAt(3), n.findChildByAttribute("item", "id", "C"));
    EXPECT_EQ(nullptr, n.findChildByAttribute("item", "k", "y"));
    EXPECT_EQ(nullptr, n.findChildByAttribute("key", "id", "b"));
    EXPECT_EQ(nullptr, n.childAt(9));
    zu_str value;
    EXPECT_TRUE(n.childAt(1)->getAttribute("K", &value));
    EXPECT_STREQ("x", value.c_str());
    EXPECT_FALSE(n.childAt(1)->getAttribute("none", &value));

    LL items;
    n.collectChildren("item", &items);  // case-sensitive
    EXPECT_EQ(2, items.count());

    const struct {
        const char* filter;
        int count;
    } filters[] = {{nullptr, 5}, {"", 5}, {"ITEM", 3}, {"other", 1}, {"none", 0}};
    for (const auto& c : filters) {
        XMLChildIterator it(&n, c.filter);
        int seen = 0;
        while (it.hasNext()) {
            ASSERT_TRUE(it.next());
            ++seen;
        }
        EXPECT_EQ(nullptr, it.next());
        EXPECT_EQ(c.count, seen) << (c.filter ? c.filter : "(null)");
    }

    XMLNode* deep = XMLNode::makePath(&n, 3, "a", nullptr, "b");
    EXPECT_EQ(deep, n.walkPath(2, "A", "B"));
    EXPECT_EQ(deep, n.walkPath(3, "a", nullptr, "b"));
    EXPECT_EQ(nullptr, n.walkPath(2, "missing", "b"));
    EXPECT_EQ(&n, n.walkPath(0));
    EXPECT_EQ(2, deep->depth());
    EXPECT_EQ(0, n.depth());
    std::unique_ptr<XMLNode> fresh(XMLNode::makePath(nullptr, 0));
    EXPECT_EQ("root", shape(fresh.get()));
}

TEST_F(XmlTest, CopiesMovesAndDeletion) {
    XMLNode src("");
    ASSERT_TRUE(src.parseText("<s a=\"1\">top<c x=\"2\"><d>v</d></c><e/></s>", -1));
    const std::string kShape = "s[a=1]'top'{c[x=2]{d'v'},e}";
    XMLNode copy(src);
    EXPECT_EQ(kShape, shape(&copy));
    EXPECT_EQ(nullptr, copy.parent());

    XMLNode target("t", nullptr);
    target.setInt("old", 1);
    target.copyFrom(src);
    EXPECT_EQ(kShape, shape(&target));
    target.copyFrom(target);
    EXPECT_EQ(kShape, shape(&target));

    XMLNode merged("m", nullptr);
    merged.setAttribute("a", "0");
    merged.setAttribute("z", "9");
    merged.setInt("first", 1);
    merged.mergeFrom(src);
    EXPECT_EQ("m[a=1 z=9]{first'1',c[x=2]{d'v'},e}", shape(&merged));

    XMLNode moved("x", nullptr);
    moved.setInt("gone", 1);
    moved.takeContents(&copy);
    EXPECT_EQ(kShape, shape(&moved));
    EXPECT_EQ("", shape(&copy));
    EXPECT_EQ(&moved, moved.childAt(0)->parent());

    // Deleting a node takes it out of its parent.
    delete moved.findChild("c");
    EXPECT_EQ("s[a=1]'top'{e}", shape(&moved));
    moved.deleteChildren();
    EXPECT_EQ("s[a=1]'top'", shape(&moved));
    moved.clear();
    EXPECT_EQ("s", shape(&moved));

    XMLNode holder("h", nullptr);
    holder.setNode("slot", src);
    XMLNode out("o", nullptr);
    EXPECT_TRUE(holder.getNode("slot", &out));
    EXPECT_EQ(kShape, shape(&out));
    XMLNode* ref = nullptr;
    EXPECT_TRUE(holder.getNodeRef("slot", &ref));
    EXPECT_EQ(holder.findChild("slot")->childAt(0), ref);
    holder.setInt("bare", 1);
    EXPECT_FALSE(holder.getNode("bare", &out));
    EXPECT_FALSE(holder.getNodeRef("bare", &ref));
    EXPECT_EQ(nullptr, ref);
    EXPECT_FALSE(holder.getNodeRef("missing", &ref));
}

TEST_F(XmlTest, HexOfStreams) {
    const unsigned char bytes[] = {0x00, 0x1f, 0xa0, 0xff, 0x42};
    zuSelfCleaningRamFile in(0, 64);
    in.write(bytes, sizeof bytes);
    in.seek(1);
    XMLNode n("h", nullptr);
    n.readHex(&in);
    EXPECT_STREQ("1FA0FF42", n.ownText().c_str());
    n.readHex(nullptr);

    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"1FA0FF42", std::string("\x1f\xa0\xff\x42", 4)},
        {"1FA0f42", std::string("\x1f\xa0", 2)},  // a lower-case letter ends it
        {"1FA", std::string("\x1f", 1)},          // a lone last digit is dropped
        {"", ""},
    };
    for (const auto& c : cases) {
        n.setOwnText(c.text);
        zuSelfCleaningRamFile out(0, 64);
        n.writeHex(&out);
        EXPECT_EQ(c.bytes, std::string(out.memory_at(0), out.tell())) << c.text;
    }
}

// A stream that takes a number of bytes and refuses every write after.
class RefusingStream : public zu_file {
public:
    explicit RefusingStream(size_t room) : room_(room) {}
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        if (room_ == 0) {
            ++refused;
            return -1;
        }
        size_t k = n < room_ ? n : room_;  // a short write first
        text.append(static_cast<const char*>(buf), k);
        room_ -= k;
        return static_cast<int>(k);
    }
    unsigned seek(unsigned) override { return tell(); }
    unsigned size() override { return tell(); }
    unsigned tell() override { return static_cast<unsigned>(text.size()); }

    std::string text;
    int refused = 0;

private:
    size_t room_;
};

// Trees far deeper than any stack survives are built, copied, written and
// deleted without recursion. The written text grows with the square of the
// depth (each line is indented), the writer's own state only with the
// depth: a limit or a stream that refuses ends the walk at once.
TEST_F(XmlTest, DeepTreesNeedNoStack) {
    const int kDepth = 300000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "<n>";
    XMLNode n("");
    ASSERT_TRUE(n.parseText(text.c_str(), -1));
    XMLNode copy(n);
    XMLNode* p = &copy;
    int depth = 0;
    while (p->childCount()) {
        p = p->childAt(0);
        ++depth;
    }
    EXPECT_EQ(kDepth - 1, depth);
    EXPECT_EQ(kDepth - 1, p->depth());

    // Written whole: 2 * 300,000^2 bytes would not fit a zu_str.
    zu_str out("old");
    EXPECT_FALSE(n.toText(&out, "", 8 << 20));
    EXPECT_STREQ("", out.c_str());
    RefusingStream stream(1 << 20);
    EXPECT_FALSE(n.write(&stream, ""));
    EXPECT_EQ(size_t(1) << 20, stream.text.size());
    EXPECT_EQ(1, stream.refused);  // nothing more is tried
    EXPECT_EQ(0u, stream.text.find("<n>\n  <n>\n    <n>\n"));

    const int kWritten = 3000;
    XMLNode shallow("");
    ASSERT_TRUE(shallow.parseText(text.c_str(), 3 * kWritten));
    ASSERT_TRUE(shallow.toText(&out, ""));
    XMLNode back("");
    ASSERT_TRUE(back.parseText(out.c_str(), -1));
    EXPECT_EQ(written(shallow), written(back));
    std::string lines = out.c_str();
    EXPECT_EQ(size_t(2 * kWritten - 1), size_t(std::count(lines.begin(), lines.end(), '\n')));
    EXPECT_NE(std::string::npos, lines.find("\n" + std::string(2 * (kWritten - 1), ' ') + "<n />\n"));
    // Depth d < K-1: "<n>" and "</n>" lines, 2d blanks each; the last "<n />".
    const size_t k = kWritten;
    EXPECT_EQ(2 * (k - 1) * (k - 2) + 11 * (k - 1) + 6, lines.size());
    write_file(path("deep.xml"), lines);
    EXPECT_EQ("", vxtest::xml_refusals({path("deep.xml")}));
}

} // namespace
