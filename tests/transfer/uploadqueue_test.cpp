// The upload queue: ranks per file, the groups served in turn, the bounds,
// and "uploadq.dat" as Python's struct reads and writes it
// (tests/support/uploadq.py), with its age rule and its size bound.
#include "transfer/uploadqueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/upload_doubles.h"
#include "transfer/peermessages.h"
#include "transfer/transferprefs.h"

namespace {

using vxtest::HoldingConnection;

constexpr char kFileA[] = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
constexpr char kFileB[] = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
constexpr char kUnknown[] = "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c";
constexpr int64_t kNow = 1800000000;

// A peer record with a user hash made from n.
UserMeta peerNumber(int n) {
    // The hash is n + 1, so peer 0 doesn't get the all-zero hash that an empty slot's entry
    // carries.
    char hex[33];
    snprintf(hex, sizeof hex, "%032x", n + 1);
    // The first number of the address sits in the lowest byte, so the shift changes the last
    // number of the dotted form: peer 2 ends in 3 and has port 4002. Addresses repeat after 200
    // peers and ports after 1000; the hash keeps the peers apart.
    UserMeta peer(0x0100000A + (uint32_t(n % 200) << 24), uint16_t(4000 + n % 1000));
    peer.setUserHash(Hash128::fromHex(hex));
    peer.setName(hex);
    return peer;
}

class UploadQueueTest : public vxtest::UploadSideTest {
protected:
    void SetUp() override {
        UploadSideTest::SetUp();
        share("a.bin", 1000, kFileA);
        share("b.bin", 1000, kFileB);
        service.code = 1;
    }
    UploadQueue& queue() { return pool().queue(); }
    Hash128 a() { return Hash128::fromHex(kFileA); }
    Hash128 b() { return Hash128::fromHex(kFileB); }
    // Returns what the Python script makes of a saved file, one string per line. A failed run is
    // reported with the script's error text but doesn't stop the test.
    std::vector<std::string> decode(const std::string& file) {
        vxtest::ChildResult r = vxtest::run_python("uploadq.py", {"decode", file});
        EXPECT_EQ(0, r.status) << r.err;
        return vxtest::split_lines(r.out);
    }
};

TEST_F(UploadQueueTest, RanksGrowPerFileTimesTheGroups) {
    for (int i = 0; i < 5; ++i) peerConnection(0x0200007F + (uint32_t(i) << 24), std::string(32, char('1' + i)).c_str());
    for (int i = 0; i < 3; ++i) queue().join(peers[i].get(), a());
    queue().join(peers[3].get(), b());
    queue().join(peers[4].get(), a());
    // Joining again, for the same file or another, adds nothing.
    queue().join(peers[0].get(), a());
    queue().join(peers[1].get(), b());
    EXPECT_EQ(4, queue().groupSize(a()));
    EXPECT_EQ(1, queue().groupSize(b()));
    pool().doTask(0);
    std::vector<std::vector<uint32_t>> ranks;
    for (auto& p : peers) ranks.push_back(vxtest::ranksSent(*p));
    // A rank is the place within the file's group times the number of groups at that moment. Peers
    // 0 to 2 got 1, 2 and 3 while there was one group; peer 3 opened the second, 1 x 2 = 2; peer 4
    // came fourth with two groups, 4 x 2 = 8. The repeated joins of peers 0 and 1 were answered
    // with 0.
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 0}, {2, 0}, {3}, {2}, {8}}), ranks);
}

TEST_F(UploadQueueTest, AFileNeitherSharedNorDownloadingIsAnsweredNoSuchFile) {
    HoldingConnection& c = peerConnection(0x0200007F, "11111111111111111111111111111111");
    pool().requestUpload(&c, Hash128::fromHex(kUnknown));
    pool().doTask(0);
    EXPECT_EQ((std::vector<int>{0x48}), c.opcodes());
    EXPECT_EQ(0, queue().groupCount());
}

TEST_F(UploadQueueTest, AtMost5000PeersWait) {
    for (int i = 0; i < UploadQueue::kMaxWaiting; ++i) {
        UserMeta p = peerNumber(i);
        // add() needs no connection and returns i + 1 here, the new count. p dies at the end of
        // each round, so the queue can't go on using this object.
        ASSERT_EQ(i + 1, queue().add(&p, a()));
    }
    HoldingConnection& late = peerConnection(0x0200007F, "ffffffffffffffffffffffffffffffff");
    // With the queue full, join() turns the peer away silently: no rank goes out, not even the 0
    // that a repeated join gets.
    queue().join(&late, a());
    EXPECT_EQ(UploadQueue::kMaxWaiting, queue().waitingCount());
    pool().doTask(0);
    EXPECT_TRUE(vxtest::ranksSent(late).empty());
}

TEST_F(UploadQueueTest, TheGroupsAreServedInTurnAndEmptyOnesGo) {
    for (int i = 0; i < 3; ++i) {
        UserMeta p = peerNumber(i), q = peerNumber(10 + i);
        queue().add(&p, a());
        queue().add(&q, b());
    }
    std::string order;
    Hash128 hash;
    for (int i = 0; i < 6; ++i) {
        // next() hands the peer over to the caller, who must delete it, and writes the file it
        // waited for into hash.
        std::unique_ptr<UserMeta> p(queue().next(&hash));
        ASSERT_NE(nullptr, p);
        order += hash.equals(a()) ? 'a' : 'b';
    }
    EXPECT_EQ("ababab", order);
    // The six calls emptied both groups, yet both still count. The next call, which finds nobody,
    // removes them and returns null, and it doesn't add to the served count.
    EXPECT_EQ(2, queue().groupCount());
    EXPECT_EQ(nullptr, queue().next(&hash));
    EXPECT_EQ(0, queue().groupCount());
    EXPECT_EQ(UploadQueue::kNothingServable, queue().threshold());
    EXPECT_EQ(6, queue().servedCount());
}

TEST_F(UploadQueueTest, TheSavedFileReadsInPythonWithTheSlotsFirst) {
    HoldingConnection& served = peerConnection(0x0200007F, "11111111111111111111111111111111");
    service.live = &served;
    // The order matters: the peer joins, the pool's task runs, and the part request then leaves an
    // upload in slot 0. Without that upload the file would show no served peer in list 0.
    queue().join(&served, a());
    pool().doTask(10);
    PartRequestMsg m;
    m.hash = a();
    m.starts[1] = 500;
    m.ends[0] = 500;
    m.ends[1] = 1000;
    pool().handlePartRequest(&served, m);
    ASSERT_NE(nullptr, slot(0)->upload());
    UserMeta low = peerNumber(1), waiting = peerNumber(2);
    low.setAddress(0x00001234);  // a low id: stored as address 0
    queue().add(&low, b());
    queue().add(&waiting, b());
    ASSERT_TRUE(queue().save(path("uploadq.dat").c_str(), 3600000, kNow));
    EXPECT_FALSE(vxtest::file_exists(path("uploadq.dat.tmp")));
    const std::vector<std::string> lines = decode(path("uploadq.dat"));
    // List 0 holds the slots: the running upload, then an all-zero entry for a slot without one,
    // with a dash for the name. List 1 holds the waiting peers in the order they were added. The
    // low-id peer keeps its hash and name, but its port 4001 is stored as 0 along with the
    // address.
    EXPECT_EQ((std::vector<std::string>{
                  "time 1800000000", "lists 2", "list 0 2",
                  std::string(kFileA) + " 127.0.0.2 4662 11111111111111111111111111111111 " +
                      "11111111111111111111111111111111",
                  std::string(32, '0') + " 0.0.0.0 0 " + std::string(32, '0') + " -", "list 1 2",
                  std::string(kFileB) + " 0.0.0.0 0 " + low.userHash().toHexString() + " " + low.name(),
                  std::string(kFileB) + " " + "10.0.0.3" + " 4002 " + waiting.userHash().toHexString() + " " +
                      waiting.name()}),
              lines);
}

TEST_F(UploadQueueTest, AFileWrittenByPythonLoadsWithoutPhantoms) {
    const std::string file = path("uploadq.dat");
    const std::string zero(32, '0');
    // The edges of the age rule: 43199 still loads, 43200 is already too old, and -1, a file dated
    // after kNow, is refused like an old one.
    for (int64_t age : {int64_t(43199), int64_t(43200), int64_t(-1)}) {
        queue().clear();
        vxtest::ChildResult w = vxtest::run_python(
            "uploadq.py", {"write", file, std::to_string(kNow - age),
                           // an empty slot's entry, then a served peer
                           "0:" + zero + ":0.0.0.0:0:" + zero + ":",
                           std::string("0:") + kFileA + ":127.0.0.9:4662:99999999999999999999999999999999:nine",
                           // a low id, a zero file hash, and a file not shared
                           std::string("1:") + kFileB + ":0.0.0.0:0:88888888888888888888888888888888:low",
                           "1:" + zero + ":127.0.0.7:4662:77777777777777777777777777777777:zero",
                           std::string("1:") + kUnknown + ":127.0.0.6:4662:66666666666666666666666666666666:gone"});
        ASSERT_EQ(0, w.status) << w.err;
        ui.clear();
        const int loaded = queue().load(file.c_str(), kNow);
        if (age == 43199) {
            // Two of the five entries survive: "nine" for the first file and "low" for the second,
            // whose zero address and port don't count against it. The empty slot, the zero file
            // hash and the file that isn't shared are dropped.
            EXPECT_EQ(2, loaded);
            EXPECT_EQ(1, queue().groupSize(a()));
            EXPECT_EQ(1, queue().groupSize(b()));
            EXPECT_EQ(2, queue().waitingCount());
            EXPECT_EQ("", ui.printed());
            Hash128 hash;
            std::unique_ptr<UserMeta> first(queue().next(&hash));
            ASSERT_NE(nullptr, first);
            EXPECT_STREQ("nine", first->name());
        } else {
            EXPECT_EQ(0, loaded) << age;
            EXPECT_EQ(0, queue().waitingCount()) << age;
            EXPECT_EQ("Upload Queue old. Starting Fresh", ui.printed()) << age;
        }
    }
}

TEST_F(UploadQueueTest, ACutFileKeepsWhatWasReadAndAMissingOneIsNoNews) {
    UserMeta p = peerNumber(1), q = peerNumber(2);
    queue().add(&p, a());
    queue().add(&q, a());
    const std::string file = path("uploadq.dat");
    ASSERT_TRUE(queue().save(file.c_str(), 3600000, kNow));
    std::string bytes = vxtest::read_file(file);
    queue().clear();
    // The three missing bytes belong to the second entry, so the first is kept and counted even
    // though the message says the queue was not loaded.
    vxtest::write_file(file, bytes.substr(0, bytes.size() - 3));
    ui.clear();
    EXPECT_EQ(1, queue().load(file.c_str(), kNow));
    EXPECT_EQ("Upload Queue not loaded", ui.printed());
    queue().clear();
    ui.clear();
    // A first start has none: nothing to say.
    EXPECT_EQ(0, queue().load(path("none.dat").c_str(), kNow));
    EXPECT_EQ("", ui.printed());
}

TEST_F(UploadQueueTest, TheSavedEntriesAreBoundedByThePeersServed) {
    struct {
        int served;
        int saved;
    } cases[] = {{100, 600}, {10, 500}};
    for (const auto& t : cases) {
        queue().clear();
        for (int i = 0; i < 800; ++i) {
            UserMeta p = peerNumber(i);
            queue().add(&p, a());
        }
        for (int i = 0; i < t.served; ++i) delete queue().next(nullptr);
        const std::string file = path("bound.dat");
        // Serving 100 leaves 700 waiting, of which 600 are written; serving 10 leaves 790, of
        // which 500 are written. More peers wait than are saved in both cases, so the bound is
        // what gets measured.
        ASSERT_TRUE(queue().save(file.c_str(), 2 * 3600000, kNow));
        int entries = 0;
        // Entry lines carry two 32-digit hashes and so pass 40 characters; the time and list lines
        // stay well below. An empty slot's line is long enough to count too.
        for (const std::string& l : decode(file))
            if (l.size() > 40) ++entries;
        EXPECT_EQ(t.saved, entries) << t.served;
    }
}

TEST_F(UploadQueueTest, AnUnwritableQueueSaysItWasNotSaved) {
    UserMeta p = peerNumber(1);
    queue().add(&p, a());
    ui.clear();
    EXPECT_FALSE(queue().save(path("no/such/folder/uploadq.dat").c_str(), 1, kNow));
    EXPECT_EQ("Upload Queue not saved", ui.printed());
}

}  // namespace
