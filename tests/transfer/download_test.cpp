// A download's queries as the pool, the console and the front end read
// them: name, size and crumb count from its partial file, the share of
// crumbs some source offers or that are done, and the answers of a new
// download fetched from peers. Its creation from a record (a safe name,
// tags from outside), its sources (the cap, the same peer twice, peer
// links), the data it takes (only from its sources' connections, only
// ranges inside the file) and its speed.
#include "transfer/download.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/boolarray.h"
#include "meta/filemeta.h"
#include "meta/localcontroltags.h"
#include "tests/support/download_folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/stub_connections.h"
#include "tests/support/tag_tables.h"
#include "transfer/dlpool.h"
#include "transfer/dlprogress.h"
#include "transfer/download_states.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

namespace {

constexpr uint32_t kCrumb = 486400;

// A download with a crumb table of its own and, once given, a partial file
// (the download holds one reference on it and lets it go when deleted).
class TableDownload : public VnlDownload {
public:
    DLProgress* progress() override { return withTable ? &table : nullptr; }
    void take(PartialFile* partial) {
        partial->retain();
        partial_ = partial;
    }
    DLProgress table;
    bool withTable = true;
};

class DownloadQueries : public vxtest::TagTablesTest {};

TEST_F(DownloadQueries, WithoutAPartialFileThereIsNothingToShow) {
    TableDownload d;
    d.withTable = false;
    EXPECT_EQ(nullptr, d.fileName());
    EXPECT_EQ(0u, d.fileSize());
    EXPECT_EQ(0u, d.crumbCount());
    EXPECT_EQ(0.0, d.availability());
    EXPECT_EQ(0, d.sources().count());
    EXPECT_EQ(0.0, d.speed());
    EXPECT_EQ(Download::kNormal, d.priority());
    EXPECT_TRUE(d.fileHash().isZero());
}

TEST_F(DownloadQueries, ANewPeerDownloadWaitsInTheQueue) {
    VnlDownload d(Hash128::fromHex("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(1, d.stateCode());
    EXPECT_TRUE(d.mayTransfer());
    EXPECT_FALSE(d.isPaused());
    EXPECT_EQ("0123456789abcdef0123456789abcdef", d.fileHash().toHexString());
}

TEST_F(DownloadQueries, AvailabilityIsTheShareOfCrumbsOfferedOrDone) {
    TableDownload* d = new TableDownload;
    d->retain();
    PartialFile* partial = new PartialFile(d);
    partial->retain();  // the test's own
    FileMeta record;
    record.setSize(3 * kCrumb + 1000);  // four crumbs, the last a short one
    record.setFileName("four.bin");
    partial->setupFromMeta(&record);
    partial->add(0, 3 * kCrumb + 1000);
    d->take(partial);
    d->table.setup(partial);
    EXPECT_STREQ("four.bin", d->fileName());
    EXPECT_EQ(3 * kCrumb + 1000, d->fileSize());
    EXPECT_EQ(4u, d->crumbCount());
    struct Step {
        int crumb;
        int delta;  // 0: the crumb verified
        double availability;
    } steps[] = {
        {-1, 0, 0.0}, {1, 2, 0.25}, {1, 1, 0.25}, {3, 1, 0.5}, {0, 0, 0.75}, {1, -3, 0.5}, {2, 1, 0.75},
        {1, 1, 1.0},
    };
    for (const Step& s : steps) {
        if (s.crumb >= 0 && s.delta == 0) d->table.gotCrumb(static_cast<unsigned>(s.crumb));
        if (s.crumb >= 0 && s.delta != 0) d->table.changeWeight2(static_cast<unsigned>(s.crumb), s.delta);
        EXPECT_DOUBLE_EQ(s.availability, d->availability()) << s.crumb << " " << s.delta;
    }
    EXPECT_TRUE(d->release());  // letting its partial file go
    EXPECT_TRUE(partial->release()) << "only the test's own reference was left";
}

// ---- creation, sources and data

Hash128 hashOf(unsigned char first) {
    Hash128 h;
    h.data[0] = first;
    h.data[15] = 0x3C;
    return h;
}

// A download that notes the texts offered to the protocol handlers and
// lets a test hand it a partial file.
class HandlerDownload : public VnlDownload {
public:
    std::vector<std::string> offered;
    // Each offered text gets a source (unasked) instead of none.
    bool makesSources = false;
    void setPartial(PartialFile* p) {
        p->retain();
        if (partial_) partial_->release();
        partial_ = p;
    }

protected:
    FileSourceInterface* makeHandlerSource(const char* text, zu_str&) override;
};

// A source whose state the test sets and which names its connection.
class StateSource : public FileSourceInterface {
public:
    explicit StateSource(int c, ConnectionInterface* own = nullptr) : code(c), connection_(own) {}
    int stateCode() override { return code; }
    bool usesConnection(ConnectionInterface* c) override { return c && c == connection_; }
    // Whatever range it is sent counts as asked for.
    bool expectsRange(uint32_t, uint32_t) override { return true; }
    void dataReceived(ConnectionInterface*) override { ++taken; }
    int code;
    int taken = 0;

private:
    ConnectionInterface* connection_;
};

FileSourceInterface* HandlerDownload::makeHandlerSource(const char* text, zu_str&) {
    offered.push_back(text);
    return makesSources ? new StateSource(FileSourceInterface::kUnasked) : nullptr;
}

class DownloadMaking : public vxtest::TagTablesTest {
protected:
    void SetUp() override {
        TagTablesTest::SetUp();
        folders_.reset(new vxtest::DownloadFolders(dir_.path()));
    }
    void TearDown() override {
        for (Download* d : made_) d->release();
        folders_.reset();
        TransferPrefs::instance().maxSource = 0;
    }
    HandlerDownload* make(const FileMeta& from) {
        FileMeta record(from);
        auto* d = new HandlerDownload;
        d->retain();
        made_.push_back(d);
        EXPECT_TRUE(d->create(&record, "", nullptr));
        return d;
    }
    FileMeta record(unsigned char hash, const std::string& name, uint32_t size = 100000) {
        FileMeta r;
        r.setFileHash(hashOf(hash));
        r.setFileName(name.c_str());
        r.setSize(size);
        return r;
    }

    vxtest::TempDir dir_;
    std::unique_ptr<vxtest::DownloadFolders> folders_;
    std::vector<Download*> made_;
};

TEST_F(DownloadMaking, ARecordsNameBecomesOneSafePathComponent) {
    const std::string longName(300, 'n');
    const struct {
        std::string name;
        std::string safe;
    } rows[] = {
        {".", "_"},          {"..", "__"},     {"", "_"},          {"a/b", "b"},
        {"../../x", "x"},    {"..\\..\\y", "y"}, {"c\x01tl\x1b[2J", "ctl[2J"},
        {longName, std::string(255, 'n')},   {"plain.avi", "plain.avi"},
    };
    unsigned char hash = 1;
    for (const auto& r : rows) {
        HandlerDownload* d = make(record(hash++, r.name));
        EXPECT_EQ(r.safe, d->fileName()) << r.name;
        zu_str met;
        std::string where = d->partialFile()->metPath(met);
        EXPECT_EQ(0u, where.find(folders_->temp() + "/")) << where;
        EXPECT_EQ(std::string::npos, where.find("/../")) << where;
        EXPECT_TRUE(vxtest::file_exists(where)) << where;
    }
}

TEST_F(DownloadMaking, HandlerSourceTagsCountOnlyFromTheUsersOwnInput) {
    FileMeta own = record(1, "own.bin");
    const std::string tagName = std::string("\xFE\x01") + "http";
    own.addTag(MetaTag::makeTag(MetaTag::kString, tagName.c_str(), "http://127.0.0.1/own.bin"));
    own.addTag(MetaTag::makeTag(MetaTag::kString, "\xFE\x01", "too short a name"));
    HandlerDownload* d = make(own);
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1/own.bin"}, d->offered);
    // The same record from outside loses the tag before any download sees it.
    FileMeta outside = record(2, "outside.bin");
    outside.addTag(MetaTag::makeTag(MetaTag::kString, tagName.c_str(), "http://127.0.0.1/x"));
    DownloadMQM fromPeer(outside, nullptr, "", DownloadMQM::kFromOutside);
    fromPeer.execute();
    EXPECT_EQ(nullptr, fromPeer.record().findTag(tagName.c_str()));
    DownloadMQM fromUser(outside, nullptr, "", DownloadMQM::kFromUser);
    EXPECT_NE(nullptr, fromUser.record().findTag(tagName.c_str()));
    vxtest::releasePoolDownloads();
}

TEST_F(DownloadMaking, TheSourceCapCountsOnlyLiveSourcesAndAPeerIsKeptOnce) {
    HandlerDownload* d = make(record(1, "capped.bin"));
    TransferPrefs::instance().maxSource = 10;
    for (int i = 0; i < 8; ++i) d->sources().append(new StateSource(FileSourceInterface::kOnQueue));
    d->sources().append(new StateSource(FileSourceInterface::kBad));
    d->sources().append(new StateSource(FileSourceInterface::kGone));
    UserMeta peer(0x0100007F, 4662);
    peer.setUserHash(hashOf(0x70));
    ASSERT_NE(nullptr, d->addPeerSource(&peer, nullptr));
    EXPECT_EQ(11, d->sources().count());
    // The same peer again: the listed source, nothing added.
    UserMeta again(peer);
    EXPECT_NE(nullptr, d->addPeerSource(&again, nullptr));
    EXPECT_EQ(11, d->sources().count());
    UserMeta second(0x0200007F, 4662);
    second.setUserHash(hashOf(0x71));
    ASSERT_NE(nullptr, d->addPeerSource(&second, nullptr));
    EXPECT_EQ(12, d->sources().count());
    // Ten live now: the next peer and the next link are refused.
    UserMeta third(0x0300007F, 4662);
    third.setUserHash(hashOf(0x72));
    EXPECT_EQ(nullptr, d->addPeerSource(&third, nullptr));
    d->addSourceText("bcp://127.0.0.9:4662");
    EXPECT_EQ(12, d->sources().count());
    TransferPrefs::instance().maxSource = 0;
    d->addSourceText("7:bcp://127.0.0.9:4662");
    EXPECT_EQ(13, d->sources().count());
    d->addSourceText("bcp://127.0.0.9:4662");
    EXPECT_EQ(13, d->sources().count()) << "the same peer link twice";
}

TEST_F(DownloadMaking, NoDownloadHoldsMoreSourcesThanTheHardBoundWithoutACap) {
    HandlerDownload* d = make(record(1, "flooded.bin"));
    TransferPrefs::instance().maxSource = 0;
    // Gone sources count here: a flood of dead peers is held no more than
    // live ones.
    while (d->sources().count() < Download::kMaxSourcesHeld - 1)
        d->sources().append(new StateSource(FileSourceInterface::kGone));
    UserMeta last(0x0100007F, 4662);
    last.setUserHash(hashOf(0x70));
    ASSERT_NE(nullptr, d->addPeerSource(&last, nullptr)) << "one below the bound";
    EXPECT_EQ(Download::kMaxSourcesHeld, d->sources().count());
    EXPECT_TRUE(d->atSourceCap());
    UserMeta past(0x0200007F, 4662);
    past.setUserHash(hashOf(0x71));
    EXPECT_EQ(nullptr, d->addPeerSource(&past, nullptr));
    d->addSourceText("bcp://127.0.0.9:4662");
    EXPECT_EQ(Download::kMaxSourcesHeld, d->sources().count());
    // As at the "maxSource" cap, even a listed peer gets none.
    EXPECT_EQ(nullptr, d->addPeerSource(&last, nullptr));
    // A peer's location adds no source past the bound; one that replaces
    // the peer's own source still comes in.
    d->makesSources = true;
    d->replaceByLocation(&past, "http://127.0.0.1/past.bin");
    EXPECT_EQ(Download::kMaxSourcesHeld, d->sources().count());
    d->replaceByLocation(&last, "http://127.0.0.1/last.bin");
    EXPECT_EQ(Download::kMaxSourcesHeld, d->sources().count());
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1/last.bin"}, d->offered);
    int peerSources = 0;
    LLIterator it(&d->sources());
    while (void* item = it.next()) peerSources += static_cast<FileSourceInterface*>(item)->isPeer(&last) ? 1 : 0;
    EXPECT_EQ(0, peerSources) << "the peer's source was replaced";
}

TEST(DownloadLinks, BcpTextsFillThePeerRecord) {
    const std::string h = "00112233445566778899aabbccddeeff";
    const struct {
        std::string text;
        bool link;
        std::string hash;
        uint32_t address, second;
        uint16_t port, secondPort;
    } rows[] = {
        {"bcp://127.0.0.5:4662", true, std::string(32, '0'), 0x0500007F, 0, 4662, 0},
        {"BCP://" + h, true, h, 0, 0, 0, 0},
        {"bcp://" + h + ":127.0.0.6:4000", true, h, 0, 0x0600007F, 0, 4000},
        {"x bcp://" + h + ":127.0.0.6:4000:4001", true, h, 0, 0x0600007F, 4001, 4000},
        {"bcp://", false, "", 0, 0, 0, 0},
        {"http://127.0.0.1/a", false, "", 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        UserMeta peer;
        EXPECT_EQ(r.link, Download::parseBcpLink(r.text.c_str(), peer)) << r.text;
        if (!r.link) continue;
        EXPECT_EQ(r.hash, peer.userHash().toHexString()) << r.text;
        EXPECT_EQ(r.address, peer.address()) << r.text;
        EXPECT_EQ(r.port, peer.port()) << r.text;
        EXPECT_EQ(r.second, peer.secondAddress()) << r.text;
        EXPECT_EQ(r.secondPort, peer.secondPort()) << r.text;
    }
}

// A block as opcode 0x46 carries it: u32 start, u32 end, the bytes.
std::string block(uint32_t start, uint32_t end, size_t n) {
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(start >> (8 * i));
        out[4 + i] = static_cast<char>(end >> (8 * i));
    }
    return out + std::string(n, 'd');
}

TEST_F(DownloadMaking, DataIsTakenOnlyFromItsSourcesAndOnlyInsideTheFile) {
    HandlerDownload* d = make(record(1, "data.bin", 1000));
    d->setState(new DLS_Downloading(d));
    vxtest::StubConnection ours, stranger;
    auto* source = new StateSource(FileSourceInterface::kTransferring, &ours);
    d->sources().append(source);
    const struct {
        ConnectionInterface* from;
        uint32_t start, end;
        size_t bytes;
        bool taken;
    } rows[] = {
        {&stranger, 0, 100, 100, false}, {&ours, 100, 100, 0, false}, {&ours, 200, 100, 0, false},
        {&ours, 990, 1001, 11, false},   {&ours, 0, 100, 100, true},  {&ours, 900, 1000, 100, true},
        {nullptr, 100, 200, 100, false},
    };
    int taken = 0;
    for (const auto& r : rows) {
        std::string bytes = block(r.start, r.end, r.bytes);
        zu_ram_file_class packet(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0);
        d->dataReceived(&packet, r.from);
        if (r.taken) ++taken;
        EXPECT_EQ(taken, source->taken) << r.start << "-" << r.end;
    }
    std::vector<Gap> gaps = d->partialFile()->snapshot();
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(100u, gaps[0].start);
    EXPECT_EQ(900u, gaps[0].end);
    // The picker's answer: nothing to fetch from a peer that has nothing.
    uint8_t none[1] = {0}, all[1] = {1};
    uint32_t s = 0, e = 0;
    EXPECT_FALSE(d->pickBlock(none, 1, s, e));
    EXPECT_TRUE(d->pickBlock(all, 1, s, e));
    EXPECT_LT(s, e);
    EXPECT_LE(e, 1000u);
}

// A partial file whose received count the test sets.
class CountedPartial : public PartialFile {
public:
    using PartialFile::PartialFile;
    void setTransferred(int64_t n) { transferred_ = n; }
};

TEST_F(DownloadMaking, TheSpeedIsTheMeanOfSixSamplesWithEmptyOnesTakingTheNewest) {
    HandlerDownload d;
    d.retain();
    auto* partial = new CountedPartial(&d);
    d.setPartial(partial);
    const struct {
        int elapsed;
        int64_t count;
        double speed;
    } steps[] = {
        {1000, 0, 0},        {1001, 200100, 100}, {2001, 200100, 500.0 / 6}, {2001, 200100, 400.0 / 6},
        {2001, 200100, 300.0 / 6}, {2001, 200100, 200.0 / 6}, {2001, 200100, 100.0 / 6}, {2001, 200100, 0},
        {2001, 100, 0},      {2001, 2101, 1},
    };
    for (const auto& st : steps) {
        partial->setTransferred(st.count);
        d.updateSpeed(st.elapsed);
        EXPECT_NEAR(st.speed, d.speed(), 1e-9) << st.elapsed << " " << st.count;
    }
}

} // namespace
