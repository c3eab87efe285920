// Uploads: the range table, the block size taken from the speed, data
// messages on a TCP connection and stream blocks on a UDP peer stream
// (sent over loopback to a plain socket and compared with the file's bytes
// and with layouts built by Python's struct), and the references that
// blocks hold on their upload.
#include "transfer/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/filehash.h"
#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/stream_annex.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "transfer/transferprefs.h"
#include "zumin/file/linux/open.h"

namespace {

using vxtest::hex;
using vxtest::py_pack;
using vxtest::PlainUdp;

constexpr char kFileHash[] = "00112233445566778899aabbccddeeff";

// A connection that keeps the bytes of every frame it is sent (the packet
// itself goes at once, as a sent one would) and reports a set rate.
class KeepingConnection : public vxtest::StubConnection {
public:
    void send(Packet* packet, bool) override {
        if (auto* frame = dynamic_cast<TCPPacket*>(packet))
            sent.push_back(std::string(frame->bytes(), size_t(frame->length())));
        delete packet;
    }
    double outRate() override { return rate; }
    void retain() override { ++references; }
    void release() override { --references; }

    std::vector<std::string> sent;
    double rate = 0;
    int references = 0;
};

// Says when it is deleted.
template <typename Base>
class Watched : public Base {
public:
    template <typename... Args>
    Watched(bool* gone, Args... args) : Base(args...), gone_(gone) {}
    ~Watched() override { *gone_ = true; }

private:
    bool* gone_;
};

// A download that holds the partial file its uploads read.
class HoldingDownload : public Download {
public:
    explicit HoldingDownload(PartialFile* partial) {
        partial_ = partial;
        partial_->retain();
    }
    void pause() override {}
};

class UploadTest : public vxtest::StreamAnnexTest {
protected:
    void SetUp() override {
        StreamAnnexTest::SetUp();
        for (int i = 0; i < 30000; ++i) content_ += char((i * 7 + 3) % 251);
        path_ = dir_.file("shared.bin");
        vxtest::write_file(path_, content_);
        file_.setPath(path_.c_str());
        file_.setFileName("shared.bin");
        file_.setSize(uint32_t(content_.size()));
        file_.setFileHash(Hash128::fromHex(kFileHash));
    }
    zu_file* open() { return zu_open(path_.c_str(), 1); }
    // The stream block of [start, end) as the peer must see it.
    std::string block(uint32_t start, uint32_t end) {
        return py_pack("<BI", {"0x7a", std::to_string(start)}) + content_.substr(start, end - start);
    }

    vxtest::TempDir dir_;
    std::string content_;
    std::string path_;
    FileMeta file_;
};

TEST_F(UploadTest, AStreamUploadSendsItsRangesInBlocksOfAtMost1280Bytes) {
    PlainUdp peer("127.0.0.2");
    auto* stream = new VNPConnection(peer.ipv4(), peer.port(), true);
    stream->connect(pool_.get());
    pool_->processPending();
    bool gone = false;
    auto* upload = new Watched<VNPUpload>(&gone, file_, nullptr, open(), stream, 100u, 3500u, 0u, 3000u, 3600u, 0u);
    upload->retain();  // the slot's
    EXPECT_TRUE(upload->sendNextBlock());
    EXPECT_EQ(1, stream->queuedPackets());
    // Each block sent asks for the next; the last finds nothing left.
    EXPECT_EQ((std::vector<std::string>{block(100, 1380), block(1380, 2660), block(2660, 3000),
                                        block(3500, 3600)}),
              received(peer, stream, 4));
    ASSERT_TRUE(runUntil([&] { return stream->queuedPackets() == 0; }, 2));
    EXPECT_EQ(0u, upload->sentBytes());  // stream blocks are not counted
    EXPECT_FALSE(upload->sendNextBlock());
    EXPECT_FALSE(gone);
    upload->release();
    EXPECT_TRUE(gone);
}

TEST_F(UploadTest, AStreamBlockKeepsItsUploadUntilItIsSentOrDiscarded) {
    for (bool sent : {true, false}) {
        PlainUdp peer("127.0.0.2");
        auto* stream = new VNPConnection(peer.ipv4(), peer.port(), true);
        stream->connect(pool_.get());
        pool_->processPending();
        bool gone = false;
        auto* upload = new Watched<VNPUpload>(&gone, file_, nullptr, open(), stream, 0u, 0u, 0u, 1000u, 0u, 0u);
        upload->retain();
        EXPECT_TRUE(upload->sendNextBlock());
        upload->release();  // the block's reference alone is left
        EXPECT_FALSE(gone) << sent;
        if (sent) {
            EXPECT_EQ(1u, received(peer, stream, 1).size());
        } else {
            // The connection's listeners tell the upload first, as they do
            // when a live connection goes.
            EXPECT_TRUE(upload->connectionLost(stream));
            stream->setClosing();
            ASSERT_TRUE(runUntil([&] { return annex_->streamCount() == 0; }, 0));
        }
        EXPECT_TRUE(gone) << sent;
        if (sent) {
            stream->close();
            ASSERT_TRUE(runUntil([&] { return annex_->streamCount() == 0; }, 2));
        }
    }
}

TEST_F(UploadTest, ADataMessageCarriesHashStartEndAndTheBytes) {
    KeepingConnection c;
    bool gone = false;
    auto* upload = new Watched<VNLUpload>(&gone, file_, nullptr, open(), &c, 10u, 0u, 0u, 30u, 0u, 0u);
    upload->retain();
    EXPECT_EQ(1, c.references);
    EXPECT_TRUE(upload->sendNextBlock());
    ASSERT_EQ(1u, c.sent.size());
    EXPECT_EQ(py_pack("<BIB16sII20s", {"0xe3", "45", "0x46", std::string("x:") + kFileHash, "10", "30",
                                       "x:" + hex(content_.substr(10, 20))}),
              c.sent[0]);
    // The range is done: the table is empty, nothing more goes.
    EXPECT_EQ(0u, upload->rangeEnd(0));
    EXPECT_FALSE(upload->sendNextBlock());
    upload->release();
    EXPECT_TRUE(gone);
    EXPECT_EQ(0, c.references);
}

TEST_F(UploadTest, RequestedRangesFillTheTable) {
    struct {
        std::vector<uint32_t> first;   // s1 s2 s3 e1 e2 e3 when made
        bool sendFirst;                // send the first range in full
        std::vector<uint32_t> second;  // then asked again (empty: not)
        std::vector<uint32_t> table;   // s1 e1 s2 e2 s3 e3 after
        uint32_t position;
    } cases[] = {
        {{10, 30, 50, 20, 40, 60}, false, {}, {10, 20, 30, 40, 50, 60}, 10},
        // An empty or reversed range leaves its place; the first empty slot
        // goes to the end.
        {{20, 30, 0, 10, 40, 0}, false, {}, {30, 40, 0, 0, 0, 0}, 30},
        {{10, 30, 50, 10, 40, 60}, false, {}, {30, 40, 50, 60, 0, 0}, 30},
        // A range asked again right after it was sent in full goes.
        {{0, 60, 0, 50, 70, 0}, true, {0, 60, 0, 50, 70, 0}, {60, 70, 0, 0, 0, 0}, 60},
        // The position moves to a new start, but stays inside the range
        // being sent (one block of 10240 bytes has gone).
        {{0, 0, 0, 3000, 0, 0}, false, {5, 0, 0, 3000, 0, 0}, {5, 3000, 0, 0, 0, 0}, 5},
        {{0, 0, 0, 20000, 0, 0}, true, {0, 0, 0, 20000, 0, 0}, {0, 20000, 0, 0, 0, 0}, 10240},
    };
    for (const auto& t : cases) {
        KeepingConnection c;
        const auto& f = t.first;
        VNLUpload upload(file_, nullptr, open(), &c, f[0], f[1], f[2], f[3], f[4], f[5]);
        upload.retain();
        if (t.sendFirst) {
            EXPECT_TRUE(upload.sendNextBlock());
        }
        if (!t.second.empty()) {
            const auto& s = t.second;
            upload.addRequest(s[0], s[1], s[2], s[3], s[4], s[5]);
        }
        std::vector<uint32_t> table;
        for (int i = 0; i < 3; ++i) {
            table.push_back(upload.rangeStart(i));
            table.push_back(upload.rangeEnd(i));
        }
        EXPECT_EQ(t.table, table) << f[0] << "-" << f[3];
        EXPECT_EQ(t.position, upload.position()) << f[0] << "-" << f[3];
    }
}

TEST_F(UploadTest, TheBlockSizeFollowsTheSpeed) {
    struct {
        double rate;  // bytes per ms
        int block;
    } cases[] = {{0, 10240}, {10, 20480}, {100, 11 * 10240}, {4.9, 15257}, {25, 35840}};
    for (const auto& t : cases) {
        KeepingConnection c;
        c.rate = t.rate;
        VNLUpload upload(file_, nullptr, open(), &c, 0u, 0u, 0u, 10u, 0u, 0u);
        upload.tick(2000);  // not yet more than 2000 ms
        EXPECT_EQ(10240, upload.blockSize());
        upload.tick(1);
        EXPECT_EQ(t.block, upload.blockSize()) << t.rate;
        EXPECT_DOUBLE_EQ(t.rate, upload.speed());
    }
}

TEST_F(UploadTest, StreamUploadsNeedAStreamAndAFileToRead) {
    ui_.setVerbose(true);
    KeepingConnection c;
    VNPUpload overTcp(file_, nullptr, open(), &c, 0u, 0u, 0u, 100u, 0u, 0u);
    overTcp.retain();
    EXPECT_FALSE(overTcp.sendNextBlock());
    EXPECT_TRUE(c.sent.empty());
    VNPPartUpload withoutDownload(file_, nullptr, nullptr, &c, 0u, 0u, 0u, 100u, 0u, 0u);
    withoutDownload.retain();
    EXPECT_FALSE(withoutDownload.dataAvailable());
    EXPECT_FALSE(withoutDownload.sendNextBlock());
    VNPUpload closed(file_, nullptr, nullptr, &c, 0u, 0u, 0u, 100u, 0u, 0u);
    closed.retain();
    EXPECT_FALSE(closed.sendNextBlock());
    EXPECT_EQ("File NULL in VNLUpload::fillBuffer", ui_.lines.back());
    EXPECT_EQ(3u, std::count(ui_.verbose().begin(), ui_.verbose().end(), '\n'));
    EXPECT_NE(std::string::npos, ui_.verbose().find("Problem Uploading (0,100)\n"));
    ui_.setVerbose(false);
}

TEST_F(UploadTest, APartUploadReadsThePartialFileAndThenTheCompletedOne) {
    const std::string temp = dir_.file("temp"), incoming = dir_.file("incoming");
    vxtest::run_child({"mkdir", "-p", temp, incoming});
    TransferPrefs::instance().setTempFolder(temp.c_str());
    TransferPrefs::instance().setIncomingFolder(incoming.c_str());
    content_.resize(5000);
    vxtest::write_file(path_, content_);
    HashState state;
    FileMeta record(path_.c_str(), &state);
    while (record.hashStep(&state)) {
    }
    record.setFileName("part.bin");
    auto* partial = new PartialFile();
    partial->retain();
    ASSERT_TRUE(partial->create(&record, incoming.c_str(), nullptr));
    std::string head = content_.substr(0, 3000);
    zu_ram_file_class source(&head[0], unsigned(head.size()), 0);
    partial->write(&source, 0, 3000);
    HoldingDownload download(partial);

    PlainUdp peer("127.0.0.2");
    auto* stream = new VNPConnection(peer.ipv4(), peer.port(), true);
    stream->connect(pool_.get());
    pool_->processPending();
    ui_.setVerbose(true);
    {
        VNPPartUpload upload(record, nullptr, &download, stream, 0u, 3000u, 0u, 3000u, 5000u, 0u);
        upload.retain();
        EXPECT_TRUE(upload.dataAvailable());
        EXPECT_TRUE(upload.sendNextBlock());
        EXPECT_EQ((std::vector<std::string>{block(0, 1280), block(1280, 2560), block(2560, 3000)}),
                  received(peer, stream, 3));
        // [3000, 5000) is not there yet: the upload ends.
        ASSERT_TRUE(runUntil([&] { return stream->queuedPackets() == 0; }, 2));
        EXPECT_NE(std::string::npos, ui_.verbose().find("Part not there\n"));
        EXPECT_NE(std::string::npos, ui_.verbose().find("Problem Uploading (3000,4280)\n"));
    }
    std::string tail = content_.substr(3000);
    zu_ram_file_class rest(&tail[0], unsigned(tail.size()), 0);
    partial->write(&rest, 3000, 5000);
    partial->setState(PartialFile::kCompleting);
    {
        VNPPartUpload waiting(record, nullptr, &download, stream, 0u, 0u, 0u, 10u, 0u, 0u);
        EXPECT_TRUE(waiting.paused());
        EXPECT_FALSE(waiting.dataAvailable());
    }
    ASSERT_TRUE(partial->complete());
    ASSERT_TRUE(vxtest::file_exists(incoming + "/part.bin"));
    {
        VNPPartUpload upload(record, nullptr, &download, stream, 2000u, 0u, 0u, 5000u, 0u, 0u);
        upload.retain();
        EXPECT_TRUE(upload.sendNextBlock());
        EXPECT_EQ((std::vector<std::string>{block(2000, 3280), block(3280, 4560), block(4560, 5000)}),
                  received(peer, stream, 3));
        ASSERT_TRUE(runUntil([&] { return stream->queuedPackets() == 0; }, 2));
    }
    ui_.setVerbose(false);
    partial->release();
}

}  // namespace
