// A record kept in an XML tree as the hex text of its network form: the
// stored text against Python's struct, the round trip, and texts that do
// not read back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "base/xml.h"
#include "meta/serializable.h"
#include "meta/xml_blob.h"
#include "tests/support/bytes.h"
#include "zumin/file/file.h"

namespace {

// A small record: u32 id, then a string16 name.
class Probe : public Serializable {
public:
    bool toNetwork(zu_file* f) override {
        if (failWrite) return false;
        uint16_t n = static_cast<uint16_t>(name.size());
        return writeU32(f, id) && writeU16(f, n) && writeBytes(f, name.data(), n);
    }
    bool fromNetwork(zu_file* f) override {
        ++reads;
        id = f->read_32();  // a short form raises
        std::string s(f->read_16(), '\0');
        if (!s.empty()) f->readAll(&s[0], static_cast<unsigned>(s.size()));
        name = s;
        return true;
    }
    bool toDisk(zu_file* f) override { return toNetwork(f); }
    bool fromDisk(zu_file* f) override { return fromNetwork(f); }
    int byteSize() override { return 6 + static_cast<int>(name.size()); }

    uint32_t id = 0;
    std::string name;
    bool failWrite = false;
    int reads = 0;
};

std::string upperHex(const std::string& bytes) {
    std::string s = vxtest::hex(bytes);
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(XmlBlobTest, StoredAsUpperHexOfTheNetworkForm) {
    Probe p;
    p.id = 0x01020304;
    p.name = "ab";
    XMLNode n("r", nullptr);
    n.setBlob("rec", &p);
    EXPECT_EQ(upperHex(vxtest::py_pack("<IH2s", {"0x01020304", "2", "s:ab"})), n.getText("rec"));

    Probe back;
    EXPECT_TRUE(n.getBlob("REC", &back));
    EXPECT_EQ(p.id, back.id);
    EXPECT_EQ("ab", back.name);

    // A record that cannot write its form leaves the stored value alone.
    p.failWrite = true;
    p.id = 7;
    n.setBlob("rec", &p);
    EXPECT_EQ(upperHex(vxtest::py_pack("<IH2s", {"0x01020304", "2", "s:ab"})), n.getText("rec"));
    n.setBlob(nullptr, &p);
    EXPECT_EQ(1, n.childCount());
}

TEST(XmlBlobTest, TextsThatDoNotReadBack) {
    const struct {
        const char* text;  // null: no child
        bool ok;
        int reads;         // calls of the record's reader
        uint32_t id;       // what the record holds afterwards (it starts at 99)
    } cases[] = {
        {nullptr, true, 0, 99},          // nothing stored: true, untouched
        {"0403020100000000", true, 1, 0x01020304},
        {"0403020102006162", true, 1, 0x01020304},
        {"04030201020061", false, 1, 0x01020304},  // the name is cut off by one byte
        {"0403", false, 1, 99},                    // the id is cut off
        {"", false, 1, 99},
        {"aBcDeF010000", true, 1, 0x01efcdab},     // either case
        {"0403020100ZZ", false, 0, 99},            // not hex
        {"04030201000", false, 0, 99},             // a lone last digit
        {" 4030201000 ", false, 0, 99},
    };
    for (const auto& c : cases) {
        XMLNode n("r", nullptr);
        if (c.text) n.setText("rec", c.text);
        Probe p;
        p.id = 99;
        EXPECT_EQ(c.ok, n.getBlob("rec", &p)) << (c.text ? c.text : "(none)");
        EXPECT_EQ(c.reads, p.reads) << (c.text ? c.text : "(none)");
        EXPECT_EQ(c.id, p.id) << (c.text ? c.text : "(none)");
    }
    XMLNode n("r", nullptr);
    Probe p;
    EXPECT_FALSE(n.getBlob(nullptr, &p));
}

// The core the accessors share, for records kept in an element's own text.
TEST(XmlBlobTest, RecordsAsHexText) {
    Probe empty;
    zu_str hex("old");
    EXPECT_TRUE(hexOfRecord(&empty, &hex));
    EXPECT_STREQ("000000000000", hex.c_str());  // an id of 0 and an empty name
    Probe failing;
    failing.failWrite = true;
    EXPECT_FALSE(hexOfRecord(&failing, &hex));
    EXPECT_STREQ("000000000000", hex.c_str());
    EXPECT_FALSE(hexOfRecord(nullptr, &hex));

    Probe back;
    EXPECT_FALSE(recordFromHex("2a0000000100", &back));  // the name is missing
    EXPECT_TRUE(recordFromHex("2A000000010078", &back));
    EXPECT_EQ(42u, back.id);
    EXPECT_EQ("x", back.name);
    EXPECT_FALSE(recordFromHex(nullptr, &back));
    EXPECT_FALSE(recordFromHex("00", nullptr));
}

} // namespace
