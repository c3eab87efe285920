// A download's queries as the pool, the console and the front end read
// them: name, size and crumb count from its partial file, the share of
// crumbs some source offers or that are done, and the answers of a new
// download fetched from peers.
#include "transfer/download.h"

#include <gtest/gtest.h>

#include <vector>

#include "meta/filemeta.h"
#include "tests/support/tag_tables.h"
#include "transfer/dlprogress.h"
#include "transfer/partialfile.h"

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

} // namespace
