/*
 * Checks how a peer record and a list of such records are written, read, compared, copied and
 * printed. Expected bytes are built by Python's struct module or written out by hand, so an error
 * shared by the C++ writer and reader still shows. Most cases build a record through its setters,
 * pass it through the disk or network form, and look at what comes back. The later tests feed cut
 * or damaged bytes to the same readers, then do so for whole friend files with a backup beside
 * them. Record ownership matters throughout: some lists free their records, others hold pointers
 * to records kept elsewhere.
 */
#include "meta/usermeta.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "meta/tag.h"
#include "net/ipaddress.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/damaged_state_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/serialized_bytes.h"
#include "tests/support/tag_tables.h"
#include "zumin/file/file.h"

namespace {

using vxtest::disk_bytes;
using vxtest::hex;
using vxtest::network_bytes;
using vxtest::py_pack_many;
using vxtest::read_disk;
using vxtest::read_network;

// Raw IPv4 values: first octet in the lowest byte.
uint32_t ip(const char* dotted) { return textToIp(dotted); }

// Bytes count up from the seed, so 0x20 gives 20 21 ... 2f. No seed can give the all-zero hash,
// which the record treats as "no hash known".
Hash128 patternHash(uint8_t seed) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// The packing helper takes its values as text: "x:" marks hex bytes, "s:" marks characters, and a
// bare number is packed as an integer.
std::string x(const Hash128& h) { return "x:" + h.toHexString(); }

// Owns its records for the test's sake.
struct OwningUsers : UserList {
    // Records added here must come from new. One that is unlinked from the list is no longer
    // reached by this destructor, so the test has to delete it itself.
    ~OwningUsers() override { deleteAll(); }
};

class UserMetaTest : public vxtest::TagTablesTest {
protected:
    // The base set-up runs first and the verbose setting is applied on top of it. The print test
    // reads its output back from this ui.
    void SetUp() override {
        TagTablesTest::SetUp();
        ui.setVerbose(true);
    }
};

// ---- byte forms against Python's struct module ----

TEST_F(UserMetaTest, DiskAndNetworkFormsMatchStructPack) {
    struct Case {
        const char* label;
        uint32_t address;
        uint16_t port;
        Hash128 hash;
        const char* name;          // null: no tags
        uint32_t storedAddress;    // on disk
        uint16_t storedPort;
    } cases[] = {
        {"real address, no tags", ip("10.0.0.1"), 4662, Hash128(), nullptr, ip("10.0.0.1"), 4662},
        // A low id (wire bytes 56 34 12 00) is stored on disk as 0 and 0,
        // and sent as it is.
        {"low id", 0x00123456u, 4662, patternHash(0x20), "peer", 0, 0},
        {"hash and name", ip("192.168.7.9"), 80, patternHash(0xF0), "abc", ip("192.168.7.9"), 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UserMeta u(c.address, c.port);
        u.setUserHash(c.hash);
        // A record without tags still ends with a four-byte tag count of zero.
        std::vector<std::string> tags{"<I", "0"};
        if (c.name) {
            u.setName(c.name);
            // One string tag is the count, type 2, the name's length, the name byte 01, the text's
            // length and the text without a terminator. For "abc" that is 4+1+2+1+2+3 = 13 bytes;
            // "<" keeps Python from adding padding.
            std::string n = std::to_string(std::string(c.name).size());
            tags = {"<IBH1sH" + n + "s", "1", "2", "1", "x:01", n, std::string("s:") + c.name};
        }
        // The three results are the fixed disk part (address, port, hash), the fixed network part
        // (hash, address, port) and the tags, which are the same in both forms. Each fixed part
        // takes 22 bytes.
        std::vector<std::string> want = py_pack_many({
            {"<IH16s", std::to_string(c.storedAddress), std::to_string(c.storedPort), x(c.hash)},
            {"<16sIH", x(c.hash), std::to_string(c.address), std::to_string(c.port)},
            tags,
        });
        EXPECT_EQ(hex(want[0] + want[2]), hex(disk_bytes(u)));
        EXPECT_EQ(hex(want[1] + want[2]), hex(network_bytes(u)));
        // The size covers the fixed part and the tags: 22 + 4 = 26 bytes without tags, 22 + 13 =
        // 35 with the name "abc".
        EXPECT_EQ(static_cast<int>((want[1] + want[2]).size()), u.byteSize());

        // The readers get Python's bytes, not the writer's output, so matching mistakes in writer
        // and reader cannot cancel out.
        UserMeta d, n;
        ASSERT_TRUE(read_disk(d, want[0] + want[2]));
        EXPECT_EQ(c.storedAddress, d.address());
        EXPECT_EQ(c.storedPort, d.port());
        EXPECT_TRUE(d.userHash().equals(c.hash));
        EXPECT_STREQ(c.name ? c.name : "", d.name());
        ASSERT_TRUE(read_network(n, want[1] + want[2]));
        EXPECT_EQ(c.address, n.address());
        EXPECT_EQ(c.port, n.port());
        // Writing the record again also covers the hash and the tags, which are not compared one
        // by one for the network form.
        EXPECT_EQ(hex(want[1] + want[2]), hex(network_bytes(n)));
    }
}

TEST_F(UserMetaTest, TheEdgeCaseBytesOfTheRecordAtTenZeroZeroOne) {
    UserMeta u(ip("10.0.0.1"), 4662);
    // 4662 is 0x1236, hence 36 12 with the low byte first. The 32 zero digits are the 16-byte hash
    // and the last eight are the tag count.
    EXPECT_EQ("0a0000013612" + std::string(32, '0') + "00000000", hex(disk_bytes(u)));
    EXPECT_EQ(std::string(32, '0') + "0a0000013612" + "00000000", hex(network_bytes(u)));
}

// Fields outside both forms never travel; a read leaves them as they were.
TEST_F(UserMetaTest, FieldsOutsideTheFormsAreNotWritten) {
    // With three arguments the middle one is the inner address. It, the second address, the second
    // port and the client flag must leave both forms the same as for the plain record below.
    UserMeta u(ip("1.2.3.4"), ip("9.9.9.9"), 10);
    u.setSecondAddress(ip("5.6.7.8"));
    u.setSecondPort(4661);
    u.setClientFlag(1);
    UserMeta plain(ip("1.2.3.4"), 10);
    EXPECT_EQ(hex(disk_bytes(plain)), hex(disk_bytes(u)));
    EXPECT_EQ(hex(network_bytes(plain)), hex(network_bytes(u)));
}

// Integer tags a peer sends in their compact one- or two-byte form read back
// as 32-bit integer tags of the same name and value.
TEST_F(UserMetaTest, CompactIntegersFromTheNetworkBecomeIntTags) {
    // The literals join into one format. After the fixed part and a count of 2 come type 9 with a
    // one-byte value, 7, and type 8 with a two-byte value, 300 (2c 01 on the wire). The address
    // 0x0100007f goes out as 7f 00 00 01.
    std::string bytes = py_pack_many({{"<16sIHI" "BH2sB" "BH2sH", x(patternHash(1)), "0x0100007f", "4662", "2",
                                       "9", "2", "s:pr", "7", "8", "2", "s:vv", "300"}})[0];
    UserMeta u;
    ASSERT_TRUE(read_network(u, bytes));
    ASSERT_EQ(2, u.tagCount());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(MetaTag::kInt, u.tagAt(i)->type());
    EXPECT_EQ(7, u.intTag("pr"));
    EXPECT_EQ(300, u.intTag("vv"));
}

// ---- who a peer is ----

TEST_F(UserMetaTest, SameUserDecidesByHashesWhenBothHaveOne) {
    // A default hash is all zero and stands for a peer whose hash is not known.
    const Hash128 a = patternHash(0x10), b = patternHash(0x30), none;
    struct Side {
        Hash128 hash;
        const char* address;
        uint32_t rawAddress;  // used when address is null (low ids)
        uint16_t port;
        const char* inner;
    };
    // When both hashes are known they decide alone. Otherwise address and port must both match,
    // and a low id matches nobody, not even an equal low id. Inner addresses tell two peers apart
    // when both sides have one; a missing inner address on either side does not count against a
    // match.
    struct Case {
        const char* label;
        Side left, right;
        bool same;
    } cases[] = {
        {"equal hashes, different addresses", {a, "1.1.1.1", 0, 1, nullptr}, {a, "2.2.2.2", 0, 2, nullptr}, true},
        {"equal hashes, both low ids", {a, nullptr, 5, 1, nullptr}, {a, nullptr, 5, 1, nullptr}, true},
        // Two known hashes that differ are two peers, even behind one
        // address and port (one home router, two clients).
        {"different hashes, same address and port", {a, "1.1.1.1", 0, 4662, nullptr},
         {b, "1.1.1.1", 0, 4662, nullptr}, false},
        {"different hashes, different ports", {a, "1.1.1.1", 0, 4662, nullptr}, {b, "1.1.1.1", 0, 4663, nullptr},
         false},
        {"zero against a hash, same address and port", {none, "1.1.1.1", 0, 4662, nullptr},
         {a, "1.1.1.1", 0, 4662, nullptr}, true},
        {"a hash against zero, other port", {a, "1.1.1.1", 0, 4662, nullptr}, {none, "1.1.1.1", 0, 4663, nullptr},
         false},
        {"zero hashes, other address", {none, "1.1.1.1", 0, 4662, nullptr}, {none, "1.1.1.2", 0, 4662, nullptr},
         false},
        {"zero hashes, low id 5 on both", {none, nullptr, 5, 4662, nullptr}, {none, nullptr, 5, 4662, nullptr},
         false},
        {"inner 1.2.3.4 against none", {none, "1.1.1.1", 0, 9, "1.2.3.4"}, {none, "1.1.1.1", 0, 9, nullptr}, true},
        {"inner 1.2.3.4 against 5.6.7.8", {none, "1.1.1.1", 0, 9, "1.2.3.4"}, {none, "1.1.1.1", 0, 9, "5.6.7.8"},
         false},
        {"inner equal", {none, "1.1.1.1", 0, 9, "1.2.3.4"}, {none, "1.1.1.1", 0, 9, "1.2.3.4"}, true},
    };
    // A null address selects the raw low id, and a null inner address becomes 0, meaning none.
    auto make = [](const Side& s) {
        UserMeta u(s.address ? ip(s.address) : s.rawAddress, s.inner ? ip(s.inner) : 0, s.port);
        u.setUserHash(s.hash);
        return u;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UserMeta l = make(c.left), r = make(c.right);
        // The answer must not depend on which side asks, so each pair is tried both ways.
        EXPECT_EQ(c.same, l.sameUser(&r));
        EXPECT_EQ(c.same, r.sameUser(&l));
    }
    UserMeta any(ip("1.1.1.1"), 1);
    EXPECT_FALSE(any.sameUser(nullptr));
}

// The network form's address is what the peer says of itself; the holder of
// the socket puts the observed address in its place, and the claim stays
// apart.
TEST_F(UserMetaTest, ClaimedAddressIsKeptApartFromTheObservedOne) {
    UserMeta sender(ip("10.1.1.1"), 4662);
    sender.setUserHash(patternHash(3));
    UserMeta peer;
    ASSERT_TRUE(read_network(peer, network_bytes(sender)));
    // Reading the network form fills both the address and the claim from the same four bytes. They
    // part at the first setAddress, which leaves the claim alone.
    EXPECT_EQ(ip("10.1.1.1"), peer.claimedAddress());
    EXPECT_EQ(ip("10.1.1.1"), peer.address());

    peer.setAddress(ip("80.1.2.3"));  // where the socket saw it
    EXPECT_EQ(ip("10.1.1.1"), peer.claimedAddress());
    UserMeta copy(peer);
    EXPECT_EQ(ip("80.1.2.3"), copy.address());
    EXPECT_EQ(ip("10.1.1.1"), copy.claimedAddress());
    // Identity by address uses the observed address only.
    UserMeta byClaim(ip("10.1.1.1"), 4662), byObserved(ip("80.1.2.3"), 4662);
    // These two records have no hash, so the comparison falls back to address and port although
    // the peer has a hash.
    EXPECT_FALSE(byClaim.sameUser(&peer));
    EXPECT_TRUE(byObserved.sameUser(&peer));
    // What this record says on the wire and on disk is the observed address.
    UserMeta back;
    ASSERT_TRUE(read_disk(back, disk_bytes(peer)));
    EXPECT_EQ(ip("80.1.2.3"), back.address());
    // The disk form has no place for a claim, so a record loaded from disk reports 0.
    EXPECT_EQ(0u, back.claimedAddress());
}

// ---- names ----

TEST_F(UserMetaTest, NamesAreTheTextsOfStringTagsOnly) {
    // Without a displayName tag the display name falls back to the name. A displayName tag of
    // another type does not fall back: it gives an empty text, even with "nick" under the name.
    struct Case {
        const char* label;
        int nameType;          // 0: no Name tag
        int displayType;       // 0: no displayName tag
        const char* name;
        const char* display;
    } cases[] = {
        {"no tags", 0, 0, "", ""},
        {"name only", MetaTag::kString, 0, "nick", "nick"},
        {"both", MetaTag::kString, MetaTag::kString, "nick", "Shown"},
        // A peer decides the types of its tags: a number under the name is
        // no text (its bytes 'AAAA' are not a terminated string).
        {"name is a number", MetaTag::kInt, 0, "", ""},
        {"display name is a number", MetaTag::kString, MetaTag::kInt, "nick", ""},
        {"name is a blob", MetaTag::kBlob, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UserMeta u;
        const int32_t number = 0x41414141;
        const uint8_t blobBytes[4] = {'A', 'A', 'A', 'A'};
        const BlobValue blob{4, const_cast<uint8_t*>(blobBytes)};
        // makeTag takes an untyped pointer whose meaning depends on the type: the text itself, the
        // address of the integer, or the address of the blob descriptor. Type and pointer must
        // therefore be chosen together.
        auto value = [&](int type, const char* text) -> const void* {
            return type == MetaTag::kString ? static_cast<const void*>(text)
                                            : type == MetaTag::kInt ? static_cast<const void*>(&number) : &blob;
        };
        // The one-byte name "\x01" is the special id 1 under which setName also stores its text.
        if (c.nameType) u.addTag(MetaTag::makeTag(c.nameType, "\x01", value(c.nameType, "nick")));
        if (c.displayType) u.addTag(MetaTag::makeTag(c.displayType, "displayName", value(c.displayType, "Shown")));
        // As a peer sends them.
        UserMeta peer;
        // Going through the network form makes the reader rebuild the tags, so the accessors face
        // types taken from the wire.
        ASSERT_TRUE(read_network(peer, network_bytes(u)));
        EXPECT_STREQ(c.name, peer.name());
        EXPECT_STREQ(c.display, peer.displayName());
    }
}

TEST_F(UserMetaTest, SettersAddOrReplaceTheTags) {
    UserMeta u;
    u.setName("first");
    u.setName("second");
    u.setDisplayName("shown");
    u.setDisplayName("shown again");
    // Four calls leave two tags, because a second set replaces the tag of the same name and does
    // not add another.
    EXPECT_EQ(2, u.tagCount());
    EXPECT_STREQ("second", u.name());
    EXPECT_STREQ("shown again", u.displayName());
    EXPECT_EQ(1, u.tagAt(0)->specialId());
    // A number under the name is replaced by the text.
    UserMeta n;
    const int32_t number = 7;
    n.addTag(MetaTag::makeTag(MetaTag::kInt, "\x01", &number));
    n.setName("text");
    EXPECT_EQ(1, n.tagCount());
    EXPECT_STREQ("text", n.name());
    // A missing AppVersion gives null, whereas a missing name gives an empty text, so callers have
    // to check this one before use.
    EXPECT_EQ(nullptr, n.appVersion());
    n.setOrAddTag("AppVersion", "1.3", MetaTag::kString);
    EXPECT_STREQ("1.3", n.appVersion());
}

// ---- copies ----

TEST_F(UserMetaTest, AssignCopiesTagsAndFieldsButNeverAZeroHash) {
    UserMeta src(ip("1.2.3.4"), ip("10.0.0.2"), 4662);
    src.setSecondAddress(ip("5.6.7.8"));
    src.setSecondPort(4661);
    src.setClientFlag(1);
    src.setName("src");
    UserMeta dst;
    // The target starts with a hash and two tags, to show which of its own values survive the
    // assignment.
    dst.setUserHash(patternHash(9));
    dst.setName("old");
    dst.setDisplayName("old shown");
    dst.assign(&src);
    // The tag list is replaced as a whole: the old displayName is gone and not kept beside the new
    // name.
    EXPECT_EQ(1, dst.tagCount());
    EXPECT_STREQ("src", dst.name());
    EXPECT_EQ(ip("1.2.3.4"), dst.address());
    EXPECT_EQ(ip("10.0.0.2"), dst.innerAddress());
    EXPECT_EQ(ip("5.6.7.8"), dst.secondAddress());
    EXPECT_EQ(4662, dst.port());
    EXPECT_EQ(4661, dst.secondPort());
    EXPECT_EQ(1u, dst.clientFlag());
    EXPECT_TRUE(dst.userHash().equals(patternHash(9)));  // the zero hash is not copied
    src.setUserHash(patternHash(0x40));
    dst.assign(&src);
    EXPECT_TRUE(dst.userHash().equals(patternHash(0x40)));
    // Null and the record itself must both change nothing. Dropping the old tags before copying
    // would lose the name on self-assignment.
    dst.assign(nullptr);
    dst.assign(&dst);
    EXPECT_STREQ("src", dst.name());
}

TEST_F(UserMetaTest, MergeKeepsTheOwnNamesWhereTheOthersAreEmpty) {
    // An empty text from the other record counts like a missing tag and does not overwrite the own
    // one. The name and the display name are judged separately, as the last case shows.
    struct Case {
        const char* label;
        const char* otherName;     // null: no tag
        const char* otherDisplay;  // null: no tag
        const char* name;
        const char* display;
    } cases[] = {
        {"other has no names", nullptr, nullptr, "mine", "my shown"},
        {"other names empty", "", "", "mine", "my shown"},
        {"other names set", "theirs", "their shown", "theirs", "their shown"},
        {"only the name set", "theirs", "", "theirs", "my shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UserMeta own, other(ip("7.7.7.7"), 7);
        own.setName("mine");
        own.setDisplayName("my shown");
        const int32_t level = 3;
        other.setOrAddTag("pr", &level, MetaTag::kInt);
        if (c.otherName) other.setName(c.otherName);
        if (c.otherDisplay) other.setDisplayName(c.otherDisplay);
        own.mergeFrom(&other);
        EXPECT_STREQ(c.name, own.name());
        EXPECT_STREQ(c.display, own.displayName());
        // Other tags and the address are taken over in every case, whatever the names do.
        EXPECT_EQ(3, own.intTag("pr"));
        EXPECT_EQ(ip("7.7.7.7"), own.address());
    }
}

// ---- texts ----

TEST_F(UserMetaTest, LocationLinks) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(i);
    // A low id cannot be reached by address, so its link carries the hash; a real address gives
    // address and port instead.
    UserMeta low(0x5, 4662), real(ip("10.0.0.1"), 4662);
    low.setUserHash(h);
    real.setUserHash(h);
    zu_str a, b;
    EXPECT_STREQ("bcp://000102030405060708090a0b0c0d0e0f", low.toUrl(&a));
    EXPECT_STREQ("bcp://10.0.0.1:4662", real.toUrl(&b));
    // toUrl both returns the text and leaves it in the string passed to it.
    EXPECT_STREQ("bcp://10.0.0.1:4662", b.c_str());
}

TEST_F(UserMetaTest, PrintShowsAddressesHashAndTags) {
    UserMeta u(ip("10.0.0.1"), 4662);
    u.setSecondAddress(ip("5.6.7.8"));
    u.setSecondPort(4661);
    u.setUserHash(patternHash(0));
    u.setName("%s%n");  // a peer's text is never a format
    u.print();
    // The parts follow each other without separators, and the newline comes at the very end. The
    // second address prints under "BIP".
    EXPECT_EQ("IP: 10.0.0.1 : 4662BIP: 5.6.7.8 : 4661ID: 000102030405060708090a0b0c0d0e0fName: %s%n\n",
              ui.printed());
}

TEST_F(UserMetaTest, HashOrder) {
    UserMeta a, b;
    a.setUserHash(patternHash(1));
    b.setUserHash(patternHash(2));
    // The result is false when the first hash sorts before the second. A null first record gives
    // false, and a null second one gives true unless the first is null too.
    struct Case {
        const UserMeta* first;
        const UserMeta* second;
        bool result;
    } cases[] = {
        {&a, &b, false}, {&b, &a, true}, {&a, &a, false}, {nullptr, &a, false}, {&a, nullptr, true},
        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, userHashNotBefore(c.first, c.second));
    UserMeta same;
    same.setUserHash(patternHash(1));
    // Two separate records with equal hashes give true, although a record compared with itself
    // gave false above.
    EXPECT_TRUE(userHashNotBefore(&a, &same));
}

// ---- readers of outside bytes ----

TEST_F(UserMetaTest, DamagedRecordsAreRefusedWithoutHarm) {
    UserMeta u(ip("1.2.3.4"), 4662);
    u.setUserHash(patternHash(5));
    u.setName("somebody");
    // 300 does not fit in one byte, so compacting this tag needs the two-byte form.
    const int32_t level = 300;
    u.setOrAddTag("pr", &level, MetaTag::kInt);
    std::string disk = disk_bytes(u), full = network_bytes(u);
    // This changes the record itself, so the full bytes have to be taken before it. The copy put
    // into the list further down is made from the compacted record.
    u.compactTags();
    std::string compact = network_bytes(u);
    // Each damaged input gets a fresh record, so nothing left from one failed read can affect the
    // next. The returned flag tells the helper whether the bytes were accepted.
    vxtest::run_damaged({disk}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        UserMeta r;
        return r.fromDisk(&in);
    });
    vxtest::run_damaged({full, compact}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        UserMeta r;
        // The display name is fetched even after a failed read, because a refused record may still
        // hold tags and using them must do no harm.
        bool ok = r.fromNetwork(&in);
        (void)r.displayName();
        return ok;
    });
    OwningUsers list;
    list.add(new UserMeta(u));
    list.add(new UserMeta(ip("9.8.7.6"), 1));
    std::string listDisk = disk_bytes(list), listNetwork = network_bytes(list);
    vxtest::run_damaged({listDisk}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        // The owning list frees whatever records were read before a failure.
        OwningUsers r;
        return r.fromDisk(&in);
    });
    vxtest::run_damaged({listNetwork}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        OwningUsers r;
        return r.fromNetwork(&in);
    });
}

TEST_F(UserMetaTest, ShortRecordKeepsWhatWasRead) {
    UserMeta u(ip("1.2.3.4"), 4662);
    u.setName("a");
    u.setDisplayName("b");
    std::string bytes = network_bytes(u);
    // Cut inside the second tag: the fixed fields and the first tag stay.
    UserMeta r;
    // The record ends with the display name's two-byte length, 01 00, and the letter b. Dropping
    // two bytes leaves half of that length, so the second tag cannot be completed.
    EXPECT_FALSE(read_network(r, bytes.substr(0, bytes.size() - 2)));
    EXPECT_EQ(ip("1.2.3.4"), r.address());
    EXPECT_EQ(4662, r.port());
    EXPECT_STREQ("a", r.name());
}

// ---- the list ----

TEST_F(UserMetaTest, ListFindsAddsAndRemovesBySameUser) {
    OwningUsers list;
    // The first record has a hash and the second has none, so one is found by hash and the other
    // by address and port.
    auto* first = new UserMeta(ip("1.1.1.1"), 1);
    first->setUserHash(patternHash(1));
    auto* second = new UserMeta(ip("2.2.2.2"), 2);
    list.add(first);
    list.add(second);

    // Same hash as the first record but another address and port: the hash alone must find it.
    UserMeta byHash(ip("9.9.9.9"), 9);
    byHash.setUserHash(patternHash(1));
    UserMeta byAddress(ip("2.2.2.2"), 2);
    UserMeta stranger(ip("3.3.3.3"), 3);
    EXPECT_EQ(first, list.find(&byHash));
    EXPECT_EQ(second, list.find(&byAddress));
    EXPECT_EQ(nullptr, list.find(&stranger));
    EXPECT_EQ(nullptr, list.find(nullptr));
    EXPECT_EQ(first, list.findByHash(patternHash(1)));
    EXPECT_EQ(nullptr, list.findByHash(patternHash(2)));

    // When the user is already there, addIfNew returns the existing record and does not take the
    // argument, so passing a local object is fine here.
    EXPECT_EQ(second, list.addIfNew(&byAddress));
    EXPECT_EQ(2, list.count());
    auto* third = new UserMeta(stranger);
    // Null means the record was added. The list now holds the pointer, which is why this one comes
    // from new.
    EXPECT_EQ(nullptr, list.addIfNew(third));
    EXPECT_EQ(3, list.count());

    // The argument is only a pattern to match, not the stored pointer: this local record removes
    // the first one through its hash.
    EXPECT_TRUE(list.removeUser(&byHash));
    EXPECT_EQ(2, list.count());
    // The later records move down to fill the gap.
    EXPECT_EQ(second, list.get(0));
    delete first;  // unlinked, not deleted
    EXPECT_FALSE(list.removeUser(&byHash));
    EXPECT_FALSE(list.removeUser(nullptr));
}

// "friend.met" is the list's disk form: 0x0E, u32 count, the records.
TEST_F(UserMetaTest, ListFormsHoldPeerRecords) {
    OwningUsers list;
    auto* a = new UserMeta(ip("1.2.3.4"), 4662);
    a->setUserHash(patternHash(7));
    a->setName("x");
    list.add(a);
    list.add(new UserMeta(0x42, 10));  // a low id
    // The whole list takes 64 bytes: 5 for the marker and the count, 33 for the named record and
    // 26 for the low id, whose address and port are stored as 0.
    std::vector<std::string> want = py_pack_many({
        {"<BI" "IH16sIBH1sH1s" "IH16sI", "0x0e", "2", std::to_string(ip("1.2.3.4")), "4662", x(patternHash(7)), "1",
         "2", "1", "x:01", "1", "s:x", "0", "0", x(Hash128()), "0"},
    });
    EXPECT_EQ(hex(want[0]), hex(disk_bytes(list)));
    OwningUsers back;
    ASSERT_TRUE(read_disk(back, want[0]));
    ASSERT_EQ(2, back.count());
    auto* r = static_cast<UserMeta*>(back.get(0));
    EXPECT_EQ(ip("1.2.3.4"), r->address());
    EXPECT_STREQ("x", r->name());
    EXPECT_TRUE(r->userHash().equals(patternHash(7)));
    EXPECT_EQ(0u, static_cast<UserMeta*>(back.get(1))->address());
}

} // namespace

namespace {

// Builds the bytes of a friend file in memory, one record for each address. The list is a plain
// UserList because the records live in the vector and must not be deleted through the list.
std::string friendMetOf(const std::vector<uint32_t>& addresses) {
    UserList list;
    std::vector<UserMeta> users;
    users.reserve(addresses.size());
    for (uint32_t a : addresses) {
        users.emplace_back(a, 4662);
        Hash128 h;
        for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(a + i);
        users.back().setUserHash(h);
        users.back().setName("friend");
    }
    // Pointers are taken once the vector has its final size, since growing it could move the
    // records.
    for (UserMeta& u : users) list.add(&u);
    zuSelfCleaningRamFile out(0, 1024);
    EXPECT_TRUE(list.toDisk(&out));
    // Unlinks the records without freeing them; the vector does that when it goes out of scope.
    list.clear();
    // The length is given explicitly because the bytes contain zeros. The copy is made while the
    // RAM file still exists.
    return std::string(out.memory_at(0), out.tell());
}

} // namespace

// The good file holds three friends and the backup one with another address, so the bytes of the
// loaded list show which of the two was used. A list with just some of the three friends would
// match neither.
TEST_F(UserMetaTest, DamagedFriendFilesLoadWholeOrTheirBackup) {
    vxtest::TempDir dir;
    const std::string good = friendMetOf({ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")});
    const std::string backup = friendMetOf({ip("10.9.9.9")});
    vxtest::check_damaged_state_files(dir.file("friend.met"), good, backup, vxtest::damaged_state_files(good, 1),
                                      [](const std::string& file) {
                                          // The callback loads the file and returns the list in
                                          // disk form for comparison. loadFile creates the
                                          // records, so this plain list must delete them itself,
                                          // after they have been written out.
                                          UserList list;
                                          list.loadFile(file.c_str());
                                          zuSelfCleaningRamFile out(0, 1024);
                                          EXPECT_TRUE(list.toDisk(&out));
                                          list.deleteAll();
                                          return std::string(out.memory_at(0), out.tell());
                                      });
}
