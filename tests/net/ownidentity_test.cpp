// This client's own identity and connection options: what a first start
// makes, what "pref.xml" gives back (records built by Python's struct, the
// file read by Python's ElementTree), the stored values that count as
// absent, the ratio rule between the limits, and the own address handed to
// the serverless settings.
#include "net/ownidentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "base/hash128.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "meta/tag.h"
#include "serverless/grelmsettings.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/options_sandbox.h"
#include "zumin/random.h"

using vxtest::py_pack;
using vxtest::run_python;

namespace {

const char kHashHex[] = "00112233445566778899aabbccddeeff";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// The key -> text pairs of a flat "pref.xml" as Python's ElementTree reads
// them (tests/support/xml_dump.py prints names and texts as hex).
std::map<std::string, std::string> keysByPython(const std::string& file) {
    auto py = run_python("xml_dump.py", {file});
    EXPECT_EQ(0, py.status) << py.err;
    std::map<std::string, std::string> keys;
    std::istringstream lines(py.out);
    std::string depth, name, text;
    while (lines >> depth >> name >> text)
        if (depth == "1") keys[vxtest::unhex(name)] = text == "-" ? "" : vxtest::unhex(text);
    return keys;
}

// A name tag (special tag 1) and a display-name tag in their byte forms.
std::vector<std::string> nameTag(const std::string& name) {
    return {"<BH1sH" + std::to_string(name.size()) + "s", "2", "1", "x:01",
            std::to_string(name.size()), "s:" + name};
}

// A stored record: user hash, address, port, then the tags (each a pack).
std::string record(const std::string& hashHex, uint32_t address, uint16_t port,
                   const std::vector<std::vector<std::string>>& tags) {
    std::string bytes = py_pack("<16sIHI", {"x:" + hashHex, std::to_string(address),
                                            std::to_string(port), std::to_string(tags.size())});
    for (const auto& tag : tags) {
        std::vector<std::string> values(tag.begin() + 1, tag.end());
        bytes += py_pack(tag[0], values);
    }
    return bytes;
}

class OwnIdentityTest : public vxtest::OptionsSandboxTest {
protected:
    static std::string key(const std::string& name, const std::string& text) {
        return "  <" + name + ">" + text + "</" + name + ">\n";
    }

    vxtest::CaptureUI ui_;
};

TEST_F(OwnIdentityTest, AFirstStartMakesANewIdentity) {
    OwnIdentity me;
    me.load(optionsWith(""));
    const UserMeta& id = me.identity();
    EXPECT_FALSE(id.userHash().isZero());
    const std::string name = id.name();
    ASSERT_EQ(5u, name.size());
    for (char c : name) EXPECT_TRUE(c >= 'a' && c <= 'y') << name;
    EXPECT_EQ(1, id.intTag(OwnIdentity::kInMemoryTag));
    EXPECT_EQ(0u, id.address());
    EXPECT_EQ(45, me.maxCon);
    EXPECT_EQ(0, me.maxDown());
    EXPECT_EQ(0, me.maxUp());
    EXPECT_EQ(0, me.lineDown);
    EXPECT_EQ("", ui_.printed() + ui_.errors());
}

TEST_F(OwnIdentityTest, NewUserHashesDoNotFollowTheSeededGenerator) {
    // The seeded generator, set to the same seed before each start, would
    // give the same hash twice; the hash identifies this client to friends.
    Hash128 first, second;
    for (Hash128* hash : {&first, &second}) {
        zu_seed_random(4242);
        OwnIdentity me;
        me.load(optionsWith(""));
        *hash = me.identity().userHash();
    }
    EXPECT_FALSE(first.equals(second));
}

TEST_F(OwnIdentityTest, TheOptionsRoundTripThroughPrefXml) {
    OwnIdentity me;
    me.load(optionsWith(""));
    UserMeta& id = me.identity();
    id.setUserHash(Hash128::fromHex(kHashHex));
    id.setName("Zed Q");
    id.setDisplayName("Zed Q");
    id.setPort(4662);
    me.setIp(0x04030201);  // 1.2.3.4
    me.maxCon = 60;
    me.setMaxUp(8);        // caps the download at 32
    me.lineDown = 12.5;
    me.save(options_.get());
    ASSERT_TRUE(options_->save());

    auto keys = keysByPython(path("pref.xml"));
    const std::string expected = record(kHashHex, 0x04030201, 4662,
                                        {nameTag("Zed Q"),
                                         {"<BH11sH5s", "2", "11", "s:displayName", "5", "s:Zed Q"}});
    EXPECT_EQ(upper(vxtest::hex(expected)), keys["ConSvcOpt_You"]);  // no "pr" tag stored
    EXPECT_EQ("60", keys["maxCon"]);
    EXPECT_EQ("32.00000000000000000000", keys["maxDown"]);
    EXPECT_EQ("8.00000000000000000000", keys["maxUp"]);
    EXPECT_EQ("12.50000000000000000000", keys["lineDown"]);
    EXPECT_EQ(1, id.intTag(OwnIdentity::kInMemoryTag));  // back after the save

    OwnIdentity again;
    options_->load();  // "pref.xml" as the next start reads it
    again.load(options_.get());
    const UserMeta& back = again.identity();
    EXPECT_EQ(kHashHex, back.userHash().toHexString());
    EXPECT_STREQ("Zed Q", back.name());
    EXPECT_STREQ("Zed Q", back.displayName());
    EXPECT_EQ(0u, back.address());  // learnt again every run
    EXPECT_EQ(1, back.intTag(OwnIdentity::kInMemoryTag));
    EXPECT_EQ(60, again.maxCon);
    EXPECT_EQ(32, again.maxDown());
    EXPECT_EQ(8, again.maxUp());
    EXPECT_EQ(12.5, again.lineDown);
}

TEST_F(OwnIdentityTest, WhatAStoredRecordGives) {
    const std::vector<std::string> portTag = {"<BH1sI", "3", "1", "x:0f", "4662"};
    const std::string zero(32, '0');
    const std::string full = record(kHashHex, 0x04030201, 4662, {nameTag("bob"), portTag});
    const struct {
        const char* what;
        std::string text;
        bool keepsHash;
        const char* name;  // null: a new name of 5 letters
    } cases[] = {
        {"name and hash", upper(vxtest::hex(full)), true, "bob"},
        {"lower-case hex", vxtest::hex(full), true, "bob"},
        {"no hash", upper(vxtest::hex(record(zero, 0x04030201, 4662, {nameTag("bob")}))), false,
         "bob"},
        {"no name", upper(vxtest::hex(record(kHashHex, 0, 0, {portTag}))), false, nullptr},
        {"not hex", "ZZ", false, nullptr},
        {"cut short", upper(vxtest::hex(full.substr(0, full.size() - 3))), false, nullptr},
    };
    for (const auto& c : cases) {
        OwnIdentity me;
        me.load(optionsWith(key("ConSvcOpt_You", c.text)));
        const UserMeta& id = me.identity();
        EXPECT_EQ(c.keepsHash, id.userHash().toHexString() == kHashHex) << c.what;
        EXPECT_FALSE(id.userHash().isZero()) << c.what;
        if (c.name)
            EXPECT_STREQ(c.name, id.name()) << c.what;
        else
            EXPECT_EQ(5u, strlen(id.name())) << c.what;
        EXPECT_EQ(0u, id.address()) << c.what;
        EXPECT_EQ(nullptr, id.findTag(TagIdTable::rawName(15))) << c.what;  // never the stored "Port"
        EXPECT_EQ(1, id.intTag(OwnIdentity::kInMemoryTag)) << c.what;
    }
}

TEST_F(OwnIdentityTest, StoredNumbersThatCountAsAbsent) {
    const struct {
        std::string keys;
        int maxCon;
        double down, up, line;
    } cases[] = {
        {"", 45, 0, 0, 0},
        {key("maxCon", "60"), 60, 0, 0, 0},
        {key("maxCon", "-3"), 45, 0, 0, 0},
        {key("maxCon", "0"), 45, 0, 0, 0},  // no peer could be accepted
        {key("maxCon", "many"), 45, 0, 0, 0},
        {key("maxDown", "12.5") + key("lineDown", "100"), 45, 12.5, 0, 100},
        {key("maxDown", "nan") + key("maxUp", "-nan") + key("lineDown", "inf"), 45, 0, 0, 0},
        {key("maxDown", "inf"), 45, 0, 0, 0},
        {key("maxUp", "1000000") + key("maxDown", "7"), 45, 7, 0, 0},
        {key("maxUp", "4") + key("maxDown", "100"), 45, 12, 4, 0},
        {key("maxUp", "4") + key("maxDown", "11"), 45, 11, 4, 0},
        {key("maxUp", "0.5"), 45, 1.5, 0.5, 0},
        {key("maxDown", "1e40"), 45, 0, 0, 0},  // beyond a float
        // Below 0 is absent (with "maxUp" -1 no hello was ever answered);
        // 0 itself and the smallest positive value stay.
        {key("maxUp", "-1") + key("maxDown", "-0.5"), 45, 0, 0, 0},
        {key("maxUp", "-0.000001"), 45, 0, 0, 0},
        {key("maxUp", "0") + key("maxDown", "0"), 45, 0, 0, 0},
        {key("maxDown", "0.000001"), 45, double(0.000001f), 0, 0},
    };
    for (const auto& c : cases) {
        OwnIdentity me;
        me.load(optionsWith(c.keys));
        EXPECT_EQ(c.maxCon, me.maxCon) << c.keys;
        EXPECT_EQ(c.down, me.maxDown()) << c.keys;
        EXPECT_EQ(c.up, me.maxUp()) << c.keys;
        EXPECT_EQ(c.line, me.lineDown) << c.keys;
    }
}

TEST(OwnIdentityLimits, SettersRefuseWhatNoBudgetCanBeMadeOf) {
    const double refused[] = {-1, -0.000001, -1e300, std::nan(""), INFINITY, -INFINITY};
    for (double v : refused) {
        OwnIdentity me;
        ASSERT_TRUE(me.setMaxUp(30));
        ASSERT_TRUE(me.setMaxDown(40));
        EXPECT_FALSE(me.setMaxUp(v)) << v;
        EXPECT_FALSE(me.setMaxDown(v)) << v;
        EXPECT_EQ(30, me.maxUp()) << v;  // the old values stay
        EXPECT_EQ(40, me.maxDown()) << v;
    }
    const double taken[] = {0, 0.000001, 999999, 1000000, 1e300};
    for (double v : taken) {
        OwnIdentity me;
        EXPECT_TRUE(me.setMaxUp(v)) << v;
        EXPECT_TRUE(me.setMaxDown(v)) << v;
    }
    // What a budget of such limits gives: never below 0.
    OwnIdentity me;
    me.setMaxUp(std::nan(""));
    double carry = 0;
    EXPECT_EQ(ByteBudgets::kUnlimited, STSocketPool::budgetFor(me.maxUp(), 1000, carry));
}

TEST(OwnIdentityLimits, ASlowUploadCapsTheDownload) {
    const struct {
        double up, down;  // set in this order
        double expectUp, expectDown;
    } cases[] = {
        {4, 100, 4, 12}, {4, 12, 4, 12}, {4, 0, 4, 12}, {4, 11, 4, 11},
        {8, 1000, 8, 32}, {15, 0, 15, 75}, {15, 76, 15, 75}, {20, 5000, 20, 5000},
        {20, 0, 20, 0},   {0, 7, 0, 7},    {1000000, 3, 0, 3}, {999999, 3, 999999, 3},
        {5, 0, 5, 20},    {10, 0, 10, 50}, {19.5, 0, 19.5, 97.5},
    };
    for (const auto& c : cases) {
        OwnIdentity me;
        me.setMaxUp(c.up);
        me.setMaxDown(c.down);
        EXPECT_EQ(c.expectUp, me.maxUp()) << c.up << " " << c.down;
        EXPECT_EQ(c.expectDown, me.maxDown()) << c.up << " " << c.down;
    }
    const struct {
        double down, up;  // the download limit first, then the upload limit
        double expectDown;
    } after[] = {
        {0, 8, 32},           // unlimited download: capped
        {100, 4, 12},
        {10, 4, 10},          // already below the cap
        {500, 1000000, 500},  // 0 (unlimited) upload: no rule
        {500, 25, 500},
    };
    for (const auto& c : after) {
        OwnIdentity me;
        me.setMaxDown(c.down);
        me.setMaxUp(c.up);
        EXPECT_EQ(c.expectDown, me.maxDown()) << c.down << " " << c.up;
    }
    OwnIdentity me;
    me.setMaxUp(1000000);
    EXPECT_EQ(0, me.maxUp());
    EXPECT_EQ(0, me.maxDown());
    me.setMaxUp(0.1);
    EXPECT_EQ(0.1, me.maxUp());  // exactly what was set
}

TEST(OwnIdentityAddress, TheOwnAddressReachesTheServerlessSettings) {
    OwnIdentity me;
    GrelmSettings& settings = GrelmSettings::instance();
    const struct {
        uint32_t set;
        uint32_t held;
    } steps[] = {
        {0, 0},
        {0x04030201, 0x04030201},
        {0, 0x04030201},  // a known address is not forgotten
        {1, 1},           // the firewalled marker
        {0x08080808, 0x08080808},
    };
    for (const auto& s : steps) {
        me.setIp(s.set);
        EXPECT_EQ(s.held, me.identity().address()) << s.set;
        EXPECT_EQ(s.held, settings.ownNode().ipv4) << s.set;
    }
}

}  // namespace
