/*
 * Writes small blacklist files into a sandbox folder, loads them and asks which IPv4 addresses are
 * refused. Tables of literal files fix how lines are parsed, and node counts show that the tree
 * joins ranges where it can. A larger random list is compared address by address with a Python
 * reference, and damaged files go through the same load. Addresses reach the list as the raw
 * values textToIp returns. Each test uses list objects of its own, so no ranges carry over between
 * tests.
 */
#include "net/blacklist.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/sandbox.h"
#include "zumin/tcpip.h"

namespace {

using vxtest::SandboxTest;
using vxtest::write_file;

// Gives each test a sandbox folder. Loading again through the same list object rewrites the one
// file, which is how the tests replace a list's contents.
class BlacklistTest : public SandboxTest {
protected:
    // A blacklist of its own loaded from "blacklist.txt" with these bytes.
    bool loadText(PersistedBlacklist& list, const std::string& bytes) {
        write_file(path("blacklist.txt"), bytes);
        return list.load(path("blacklist.txt").c_str());
    }
};

TEST_F(BlacklistTest, FileBlocksExactlyItsRanges) {
    struct {
        const char* name;
        std::string file;
        std::vector<const char*> blocked;
        std::vector<const char*> allowed;
    } cases[] = {
        {"a /8", "10.0.0.0/8\n",
         {"10.0.0.0", "10.1.2.3", "10.255.255.255"},
         {"11.0.0.1", "9.255.255.255"}},
        {"one address", "192.168.1.7\n", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8", "192.168.0.7"}},
        {"/32", "192.168.1.7/32\n", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
        {"white space everywhere", " 1 \t. 2\t.\t3 . 4 \t/ 2\t4 \t\n",
         {"1.2.3.0", "1.2.3.4", "1.2.3.255"},
         {"1.2.2.255", "1.2.4.0"}},
        {"/0 adds nothing", "1.2.3.4/0\n0.0.0.0/0\n", {}, {"1.2.3.4", "0.0.0.0", "255.255.255.255"}},
        {"/33 and /100 are /32", "1.2.3.4/33\n5.6.7.8/100\n",
         {"1.2.3.4", "5.6.7.8"},
         {"1.2.3.5", "1.2.3.3", "5.6.7.9"}},
        {"a slash with nothing after it is /32", "1.2.3.4/\n", {"1.2.3.4"}, {"1.2.3.5"}},
        {"a prefix that is no digit is 0", "1.2.3.4/x\n", {}, {"1.2.3.4"}},
        {"a prefix read up to its first non-digit", "128.2.3.4/1x\n",
         {"128.0.0.0", "255.255.255.255"},
         {"127.255.255.255"}},
        {"single-digit prefix", "200.0.0.0/3\n", {"192.0.0.0", "223.255.255.255"}, {"191.255.255.255", "224.0.0.0"}},
        {"text after the address is not looked at", "1.2.3.4junk\n1.2.3.9.9\n", {"1.2.3.4", "1.2.3.9"}, {"1.2.3.5"}},
        {"leading zeros are decimal", "010.0.0.077\n", {"10.0.0.77"}, {"8.0.0.63"}},
        {"malformed lines are skipped, the reading goes on",
         "1.2.3\n1.2.3.256\n256.1.1.1\nabc\n-1.2.3.4\n1..2.3\n1.2.3.\n.1.2.3.4\n\n5.6.7.8/16\n9.9.9.9\n",
         {"5.6.0.0", "5.6.255.255", "9.9.9.9"},
         {"1.2.3.0", "1.2.3.4", "1.2.3.255", "5.7.0.0"}},
        {"CR, LF and CRLF end lines; no final newline needed", "1.1.1.1\r2.2.2.2\r\n\r\n\n3.3.3.3",
         {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
         {"1.1.1.2"}},
        {"a NUL byte ends the file", std::string("4.4.4.4\n\0" "5.5.5.5\n", 17), {"4.4.4.4"}, {"5.5.5.5"}},
        {"first byte NUL", std::string("\0" "4.4.4.4\n", 9), {}, {"4.4.4.4", "0.0.0.0"}},
        {"empty file", "", {}, {"1.2.3.4", "0.0.0.0", "255.255.255.255"}},
        {"two halves refuse everything", "0.0.0.0/1\n128.0.0.0/1\n",
         {"0.0.0.0", "127.255.255.255", "128.0.0.0", "255.255.255.255", "10.1.2.3"},
         {}},
        {"lines over 255 characters are skipped",
         std::string(300, ' ') + "7.7.7.7\n" + std::string(248, ' ') + "8.8.8.8\n",
         {"8.8.8.8"},
         {"7.7.7.7"}},
    };
    for (const auto& c : cases) {
        PersistedBlacklist list;
        // The load succeeds even when lines are malformed or the file is empty; bad lines only
        // fail to add a range.
        EXPECT_TRUE(loadText(list, c.file)) << c.name;
        for (const char* a : c.blocked) EXPECT_FALSE(list.isAllowed(textToIp(a))) << c.name << ": " << a;
        for (const char* a : c.allowed) EXPECT_TRUE(list.isAllowed(textToIp(a))) << c.name << ": " << a;
    }
}

// An address object built from four bytes in written order must give the same answer as the parsed
// text of that address. The port it also carries plays no part in the expected result.
TEST_F(BlacklistTest, AddressObjectsAreTestedByTheirRawValue) {
    PersistedBlacklist list;
    ASSERT_TRUE(loadText(list, "10.0.0.0/8\n"));
    const uint8_t blocked[4] = {10, 1, 2, 3};
    const uint8_t allowed[4] = {11, 0, 0, 1};
    zu_tcpip_address in(blocked, 4662), out(allowed, 4662);
    EXPECT_FALSE(list.isAllowed(textToIp("10.1.2.3")));
    EXPECT_FALSE(list.isAllowedAddress(&in));
    EXPECT_TRUE(list.isAllowed(textToIp("11.0.0.1")));
    EXPECT_TRUE(list.isAllowedAddress(&out));
}

TEST_F(BlacklistTest, MergingKeepsTheTreeSmall) {
    struct {
        const char* file;
        int nodes;  // below the root
    } cases[] = {
        {"10.0.0.0/9\n", 9},
        {"10.0.0.0/9\n10.128.0.0/9\n", 8},  // one blocked node for 10.0.0.0/8
        {"1.0.0.0/8\n1.2.3.0/24\n", 8},     // already covered
        {"1.2.3.0/24\n1.0.0.0/8\n", 8},     // the wider range replaces the smaller
        {"0.0.0.0/1\n128.0.0.0/1\n", 2},    // the root stays
        {"1.2.3.4\n1.2.3.5\n", 31},
        {"1.2.3.0/26\n1.2.3.64/26\n1.2.3.128/26\n1.2.3.192/26\n", 24},
        {"1.2.3.0/26\n1.2.3.128/26\n1.2.3.192/26\n", 27},
        {"", 0},
    };
    for (const auto& c : cases) {
        PersistedBlacklist list;
        ASSERT_TRUE(loadText(list, c.file));
        EXPECT_EQ(c.nodes, list.nodeCount()) << c.file;
    }
}

TEST_F(BlacklistTest, AddRangeMergesOnlyWhenAsked) {
    PersistedBlacklist list;
    list.addRange(textToIp("10.0.0.0"), 9, false);
    list.addRange(textToIp("10.128.0.0"), 9, false);
    EXPECT_EQ(10, list.nodeCount());
    list.addRange(textToIp("10.0.0.0"), 0, true);  // adds nothing, merges nothing
    EXPECT_EQ(10, list.nodeCount());
    // Held to 32, then merged; 200 shares no first bit with 10.
    list.addRange(textToIp("200.0.0.0"), 40, true);
    // Merging covers the whole tree, not just the path of the new range: the two /9 nodes added
    // earlier without a merge now collapse into their parent, 10 nodes becoming 8.
    EXPECT_EQ(8 + 32, list.nodeCount());
    EXPECT_FALSE(list.isAllowed(textToIp("10.200.1.1")));
    EXPECT_FALSE(list.isAllowed(textToIp("200.0.0.0")));
    // Prefix 40 held to 32 blocks a single address, so its direct neighbour stays allowed.
    EXPECT_TRUE(list.isAllowed(textToIp("200.0.0.1")));
}

TEST_F(BlacklistTest, EveryLoadReplacesTheList) {
    PersistedBlacklist list;
    ASSERT_TRUE(loadText(list, "1.0.0.0/8\n"));
    ASSERT_TRUE(loadText(list, "2.0.0.0/8\n"));
    EXPECT_TRUE(list.isAllowed(textToIp("1.2.3.4")));
    EXPECT_FALSE(list.isAllowed(textToIp("2.3.4.5")));
    // A missing file leaves the list empty.
    EXPECT_FALSE(list.load(path("missing.txt").c_str()));
    EXPECT_TRUE(list.isAllowed(textToIp("2.3.4.5")));
    EXPECT_EQ(0, list.nodeCount());
    EXPECT_FALSE(list.load(nullptr));
}

TEST_F(BlacklistTest, AgreesWithPythonOnRandomRanges) {
    // A fixed seed makes a failing run repeatable. Taking the remainder directly also keeps the
    // draws the same across standard libraries, which the library's distributions do not promise.
    std::mt19937 random(20240611);
    auto draw = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto text = [](uint32_t raw) { return std::string(ipToText(raw).c_str()); };

    std::ostringstream file, queries;
    std::vector<uint32_t> probes;
    for (int i = 0; i < 300; ++i) {
        uint32_t raw = static_cast<uint32_t>(random());
        // Mostly narrow ranges, so that most of the space stays allowed.
        int prefix = 10 + static_cast<int>(draw(23));
        file << text(raw) << "/" << prefix << "\n";
        queries << "net " << text(raw) << "/" << prefix << "\n";
        // The range's first and last address and their neighbours outside.
        uint32_t high = __builtin_bswap32(raw);
        // A shift by 32 is undefined for a 32-bit value, so /32 gets its mask separately. For /24,
        // ~0u >> 24 is 0xff and the mask becomes 0xffffff00.
        uint32_t mask = prefix == 32 ? ~0u : ~(~0u >> prefix);
        uint32_t first = high & mask, last = high | ~mask;
        // At either end of the address space the neighbour wraps around, which is well defined for
        // unsigned values. A neighbour may also fall into another random range, so the expected
        // answer comes from the reference and not from this loop.
        for (uint32_t h : {first, last, first - 1, last + 1}) probes.push_back(__builtin_bswap32(h));
        // Sometimes the sibling range as well, which merges with it.
        if (i % 5 == 0 && prefix > 1) {
            uint32_t sibling = __builtin_bswap32(high ^ (1u << (32 - prefix)));
            file << text(sibling) << "/" << prefix << "\n";
            queries << "net " << text(sibling) << "/" << prefix << "\n";
        }
    }
    for (int i = 0; i < 3000; ++i) probes.push_back(static_cast<uint32_t>(random()));
    // Queries follow the order of probes, because the answers are matched to them by position
    // alone.
    for (uint32_t p : probes) queries << "ip " << text(p) << "\n";

    vxtest::ChildOptions options;
    options.input = queries.str();
    vxtest::ChildResult py = vxtest::run_python("ipv4_ref.py", {}, options);
    ASSERT_EQ(0, py.status) << py.err;

    PersistedBlacklist list;
    ASSERT_TRUE(loadText(list, file.str()));
    std::istringstream answers(py.out);
    int mismatches = 0, blockedCount = 0;
    for (uint32_t p : probes) {
        std::string expected;
        // Running out of answers stops the test here, so a short reply cannot pass as a row of
        // allowed addresses.
        ASSERT_TRUE(std::getline(answers, expected));
        bool blocked = expected == "1";
        blockedCount += blocked;
        // The two disagree when allowed equals blocked. Every mismatch is counted, but only the
        // first nine are printed.
        if (list.isAllowed(p) == blocked && ++mismatches < 10) ADD_FAILURE() << text(p) << " blocked " << blocked;
    }
    EXPECT_EQ(0, mismatches);
    // The probes hit both sides: about half of the boundary probes are in.
    EXPECT_GT(blockedCount, 300);
    // There are 1200 boundary probes and 3000 random ones, so fewer than 2200 may be blocked. A
    // reference that blocked nearly everything would fail here.
    EXPECT_LT(blockedCount, int(probes.size()) - 2000);
}

TEST_F(BlacklistTest, DamagedFilesLoadWithoutHarm) {
    // Every cut and garbled file still loads (its bad lines skipped); the
    // sanitizers watch the parsing.
    const std::string file = "10.0.0.0/8\n192.168.1.7\r\n 1 .2. 3.0/24\n5.6.7.8/9\n";
    const std::string where = path("blacklist.txt");
    vxtest::DamagedRun run = vxtest::run_damaged(
        {file},
        [&](char* data, unsigned size) {
            write_file(where, std::string(data, size));
            PersistedBlacklist list;
            bool loaded = list.load(where.c_str());
            // The answer is ignored, since damage may have removed the range. The call makes the
            // lookup walk whatever tree the damaged text produced.
            list.isAllowed(textToIp("10.1.2.3"));
            return loaded;
        },
        false);
    EXPECT_EQ(run.inputs, run.accepted);
}

TEST_F(BlacklistTest, LoadThreadFillsTheList) {
    write_file(path("blacklist.txt"), "10.0.0.0/8\n");
    PersistedBlacklist list;
    LoadBlacklistThread loader(path("blacklist.txt").c_str(), list);
    loader.start();
    // The list and loaded() are read only after this wait, when the thread no longer writes to
    // them. A stop requested right after the start must still let the file load.
    loader.stopAndWait();
    EXPECT_TRUE(loader.loaded());
    EXPECT_FALSE(list.isAllowed(textToIp("10.1.2.3")));
    EXPECT_TRUE(list.isAllowed(textToIp("11.1.2.3")));
}

}  // namespace
