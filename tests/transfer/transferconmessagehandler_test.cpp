/*
 * Checks what the transfer messages put on the wire and how received ones are answered. The
 * writers for shared folders are compared byte for byte with frames packed by Python's struct
 * rules, and long lists must be cut so that they fit one frame and still state their true count.
 * The handler tests hand payloads straight to the handler under a peer's identity and read the
 * answers from the connection double that stands for that peer. Downloads that should take part
 * are appended to the process-wide pool and must be removed again before the test lets go of them.
 */
#include "transfer/transferconmessagehandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash128.h"
#include "meta/filemeta.h"
#include "net/packet.h"

#include "tests/support/bytes.h"
#include "tests/support/friend_peers.h"
#include "tests/support/capture_ui.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "transfer/transfergateway.h"
#include "tests/support/partial_download.h"
#include "transfer/dlpool.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "tests/support/store_fixture.h"

namespace {

using vxtest::py_pack;

class SharedFolderWritersTest : public ::testing::Test {
protected:
    vxtest::KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
};

TEST_F(SharedFolderWritersTest, RequestsAndTheRefusalAsPythonPacksThem) {
    // A null folder and an empty one are different requests: null sends 0x5D without a payload,
    // while "" sends 0x5E with a name of length 0.
    sendSharedFolderRequest(&to, nullptr);
    sendSharedFolderRequest(&to, "Music");
    sendSharedFolderRequest(&to, "");
    sendSharedFolderDenied(&to);
    ASSERT_EQ(4u, to.frames.size());
    EXPECT_EQ(py_pack("<BIB", {"0xE3", "1", "0x5D"}), to.frames[0]);
    // The length field counts the opcode and the payload: 1 for the opcode, 2 for the name's
    // length and 5 for "Music" make 8.
    EXPECT_EQ(py_pack("<BIBH5s", {"0xE3", "8", "0x5E", "5", "s:Music"}), to.frames[1]);
    EXPECT_EQ(py_pack("<BIBH", {"0xE3", "3", "0x5E", "0"}), to.frames[2]);
    EXPECT_EQ(py_pack("<BIB", {"0xE3", "1", "0x61"}), to.frames[3]);
}

TEST_F(SharedFolderWritersTest, NothingGoesWithoutAConnectionOrFolder) {
    sendSharedFolderRequest(nullptr, "x");
    sendSharedFolderList(nullptr);
    sendSharedFolderFiles(nullptr, "x");
    sendSharedFolderDenied(nullptr);
    sendSharedFolderFiles(&to, nullptr);
    // Without a store no folder holds a file.
    sendSharedFolderFiles(&to, "!Incomplete Files");
    EXPECT_TRUE(to.frames.empty());
}

TEST_F(SharedFolderWritersTest, AFolderNameWithoutAStoredFormFreesItsFrame) {
    // A name's length travels in 16 bits, so 65,535 is the longest that can be written. The error
    // has to come before anything reaches the connection.
    const std::string huge(70000, 'a');
    EXPECT_ANY_THROW(sendSharedFolderRequest(&to, huge.c_str()));
    EXPECT_TRUE(to.frames.empty());
}

// ---------------------------------------------------------------- lists cut to the frame

class SharedListsTest : public vxtest::StoreTest {
protected:
    // Shares count records under folder, each named by a long name, as the
    // hash thread would hand them over.
    void share(const std::string& folder, int count, size_t nameBytes) {
        store.shareList().addFolder(folder.c_str(), true);
        for (int i = 0; i < count; ++i) {
            FileMeta record;
            Hash128 h;  // one of its own for every record shared
            const int n = ++made_;
            h.data[0] = uint8_t(n);
            h.data[1] = uint8_t(n >> 8);
            h.data[2] = uint8_t(n >> 16);
            h.data[15] = 0x5A;
            record.setFileHash(h);
            // The index in front keeps the names within one folder apart, since the rest of each
            // name is the same run of letters.
            std::string name = std::to_string(i) + std::string(nameBytes, 'n');
            record.setPath((folder + "/" + name).c_str());
            record.setFileName(name.c_str());
            store.addHashedFile(&record);
        }
    }
    // n of a frame (opcode and payload).
    static uint32_t frameN(const std::string& frame) {
        // Byte 0 is the protocol byte and the length follows in bytes 1 to 4, lowest first. The
        // bytes are read as unsigned so that values from 0x80 up are not sign-extended.
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
        return uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
    }
    static uint32_t countAt(const std::string& frame, size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data()) + at;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }

    vxtest::KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
    // Counts on over all calls of share, so the first file of a second folder does not repeat the
    // hash of the first folder's first file.
    int made_ = 0;
};

TEST_F(SharedListsTest, AFolderOfTooManyFilesIsCutToFitOneFrame) {
    const std::string folder = path("big");
    struct {
        int files;
        bool cut;
    } cases[] = {{10, false}, {4000, true}};  // about 290 bytes a record
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        // Each case gets a folder of its own, so the files shared for the first are not counted in
        // the second.
        const std::string dir = folder + std::to_string(c.files);
        share(dir, c.files, 250);
        to.frames.clear();
        ui.clear();
        sendSharedFolderFiles(&to, dir.c_str());
        ASSERT_EQ(1u, to.frames.size());
        const std::string& f = to.frames[0];
        // The length leaves out the five bytes before the opcode. It has to match the frame as
        // cut, not as first planned.
        EXPECT_EQ(f.size() - 5, frameN(f));
        EXPECT_LE(frameN(f), uint32_t(kMaxFrameLength));
        // The count stands after the 6 bytes up to and including the opcode, the 2-byte name
        // length and the folder name itself.
        const uint32_t listed = countAt(f, 6 + 2 + dir.size());
        if (c.cut) {
            EXPECT_LT(listed, uint32_t(c.files));
            // A record takes about 290 bytes, so with less than 400 left at most one more could
            // have gone in. This catches a cut that is far too generous.
            EXPECT_GT(frameN(f), uint32_t(kMaxFrameLength) - 400);  // as many as fit
            EXPECT_EQ("Shared folder " + dir + " cut to " + std::to_string(listed) + " of " +
                          std::to_string(c.files) + " files to fit one frame\n",
                      ui.verbose());
        } else {
            EXPECT_EQ(uint32_t(c.files), listed);
            EXPECT_EQ("", ui.verbose());
        }
    }
}

TEST_F(SharedListsTest, ATooLongFolderListIsCutToFitOneFrame) {
    struct {
        int folders;
        bool cut;
    } cases[] = {{3, false}, {20, true}};  // 60,000 bytes a name
    int shared = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders);
        // The folders of the first case stay shared, so the second adds only the missing 17. Each
        // one gets a single file.
        for (; shared < c.folders; ++shared) share(path(std::to_string(shared) + std::string(60000, 'd')), 1, 1);
        to.frames.clear();
        ui.clear();
        sendSharedFolderList(&to);
        ASSERT_EQ(1u, to.frames.size());
        const std::string& f = to.frames[0];
        EXPECT_EQ(f.size() - 5, frameN(f));
        EXPECT_LE(frameN(f), uint32_t(kMaxFrameLength));
        // This list carries no folder name in front, so the count follows the opcode directly at
        // offset 6.
        const uint32_t listed = countAt(f, 6);
        if (c.cut) {
            EXPECT_LT(listed, uint32_t(c.folders));
            EXPECT_EQ("Shared folder list cut to " + std::to_string(listed) + " of " + std::to_string(c.folders) +
                          " folders to fit one frame\n",
                      ui.verbose());
        } else {
            EXPECT_EQ(uint32_t(c.folders), listed);
            EXPECT_EQ("", ui.verbose());
        }
    }
}

} // namespace

// ---- the handler of received transfer messages ----

namespace {

using vxtest::py_pack_many;

// The first hash is that of the one file the store shares. The second is unknown to the store and
// serves for missing files and for downloads.
const char kFileHex[] = "00112233445566778899aabbccddeeff";
const char kOtherHex[] = "ffeeddccbbaa99887766554433221100";

// Records the order of registrations.
class RecordingService : public vxtest::ScriptedService {
public:
    // The call is passed on after it is noted, since the test also looks up each opcode's handler
    // in the service afterwards.
    void setHandler(int opcode, MessageHandler* handler) override {
        order.push_back(opcode);
        ScriptedService::setHandler(opcode, handler);
    }
    std::vector<int> order;
};

TEST(TransferHandlerRegistration, The29OpcodesInTheirOrder) {
    RecordingService service;
    TransferConMessageHandler handler;
    handler.registerWith(&service);
    // The whole sequence is compared, so an opcode that is missing, registered twice or out of
    // place fails here.
    EXPECT_EQ((std::vector<int>{84, 85, 87, 86, 5, 76, 77, 70, 71, 73, 81, 105, 82, 104, 79, 80, 72, 88, 89, 90,
                                91, 92, 101, 102, 103, 106, 108, 109, 110}),
              service.order);
    for (int opcode : service.order) EXPECT_EQ(&handler, service.handler(opcode));
}

// A live peer connection, a store that shares one complete file, and the
// handler; messages are handed in as the dispatch would.
class TransferHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer's connection must be live in the service: a message from a peer without one is
        // dropped unread.
        service.addLive(&from);
        auto* meta = new FileMeta();
        meta->setFileHash(Hash128::fromHex(kFileHex));
        meta->setSize(1000);
        meta->setFileName("shared.bin");
        meta->setPath("/srv/shared.bin");
        store.sharedFiles().add(meta);
    }
    // The payload after the opcode, as Python packs it.
    int handle(int opcode, const std::string& payload) {
        std::string bytes = payload;
        // The buffer is a writable copy, and an empty payload goes in as a null pointer with
        // length 0.
        zu_ram_file_class in(bytes.empty() ? nullptr : &bytes[0], static_cast<unsigned>(bytes.size()), 0);
        return handler.handle(&from.peer, opcode, &in);
    }
    std::string pack(const std::vector<std::string>& p) { return py_pack_many({p})[0]; }

    vxtest::CaptureUI ui;
    vxtest::ScriptedService service;
    vxtest::KeepingConnection from{0x0100007f, 4662, vxtest::filledHash(3)};
    // The store has to stay declared before the gateway, which is built from it.
    BCPAccessGateway store{nullptr};
    TransferGateway gateway{store};
    TransferConMessageHandler handler;
};

TEST_F(TransferHandlerTest, RequestsForAnUnknownFileAreAnsweredAsTheTablesSay) {
    // 0x6D carries a 16-bit count of tag names after the hash, so it needs a payload of its own,
    // here with a count of 0.
    const auto payloads = py_pack_many({{"<16s", std::string("x:") + kOtherHex},
                                        {"<16sH", std::string("x:") + kOtherHex, "0"}});
    // 0x4F, 0x51 and 0x69: 0x48; 0x58 and 0x6D: nothing.
    for (int opcode : {0x4F, 0x51, 0x69, 0x58}) handle(opcode, payloads[0]);
    handle(0x6D, payloads[1]);
    EXPECT_EQ((std::vector<int>{0x48, 0x48, 0x48}), from.opcodes());
}

TEST_F(TransferHandlerTest, ASharedFileIsNamedAndItsStatusIsWhole) {
    const std::string hash = pack({"<16s", std::string("x:") + kFileHex});
    handle(0x58, hash);
    handle(0x4F, hash);
    ASSERT_EQ((std::vector<int>{0x59, 0x50}), from.opcodes());
    // The length is 29: 1 for the opcode, 16 for the hash, 2 for the name's length and 10 for
    // "shared.bin".
    EXPECT_EQ(pack({"<BIB16sH10s", "0xE3", "29", "0x59", std::string("x:") + kFileHex, "10", "s:shared.bin"}),
              from.frames[0]);
    // A whole file is reported by a bit count of 0 with no bitmap after it, which gives the length
    // 1 + 16 + 2 = 19.
    EXPECT_EQ(pack({"<BIB16sH", "0xE3", "19", "0x50", std::string("x:") + kFileHex, "0"}), from.frames[1]);
}

TEST_F(TransferHandlerTest, OnlyHandlerLinkTagsOfTheFileAreGivenOut) {
    FileMeta* meta = store.sharedFiles().findByHash(Hash128::fromHex(kFileHex));
    meta->setOrAddTag("\xfe\x01http", "http://192.0.2.1/f", MetaTag::kString);
    meta->setOrAddTag("dd", "/srv", MetaTag::kString);
    // The literal is split because "e" is a hex digit and would be read as part of the \x01
    // escape. The "h" of the first tag is none, so that one needs no split.
    meta->setOrAddTag("\xfe\x01" "empty", "", MetaTag::kString);
    // Three names are asked for: a link tag with a value, a plain tag and a link tag whose value
    // is empty. One answer comes back, so the other two are passed over in silence.
    handle(0x6D, pack({"<16sHH6sH2sH7s", std::string("x:") + kFileHex, "3", "6", "x:fe0168747470", "2", "s:dd",
                       "7", "x:fe01656d707479"}));
    ASSERT_EQ((std::vector<int>{0x6E}), from.opcodes());
}

TEST_F(TransferHandlerTest, WhatNoPeerMayAskForIsRefusedInVerboseMode) {
    // A connect-back of 6 payload bytes (kind 0) and one of 7; an identity
    // change; a link tag nobody asked for.
    handle(0x5A, pack({"<IH", "0x0200000a", "4662"}));
    handle(0x5A, pack({"<IHB", "0x0200000a", "4662", "1"}));
    handle(0x4D, pack({"<II", "0x0708090a", "0"}));
    handle(0x6E, pack({"<16sH6sH1s", std::string("x:") + kFileHex, "6", "x:fe0168747470", "1", "s:x"}));
    EXPECT_EQ(0, service.connects);
    EXPECT_TRUE(from.frames.empty());
    EXPECT_NE(std::string::npos, ui.verbose().find("Refused a call-back")) << ui.verbose();
    EXPECT_NE(std::string::npos, ui.verbose().find("Refused an identity change")) << ui.verbose();
    EXPECT_NE(std::string::npos, ui.verbose().find("Dropped an unasked link tag")) << ui.verbose();
    // The refused 0x4D named another address; the peer must keep the one it had.
    EXPECT_EQ(0x0100007fu, from.peer.address());
    // The refusals show up in the verbose output alone, so a peer cannot fill the user's screen
    // with them.
    EXPECT_TRUE(ui.printed().empty()) << ui.printed();
}

// A download whose sources hear of each new connection, as a running
// one's do.
class ListeningDownload : public vxtest::PartialDownload {
public:
    using PartialDownload::PartialDownload;
    void peerConnected(ConnectionInterface* connection) override {
        LLIterator it(&sources());
        while (void* item = it.next()) static_cast<FileSourceInterface*>(item)->connected(connection);
    }
};

// The server named a low id as a source (no user hash) and this client
// asked for its call-back: only the incoming connection whose identity
// change names that low id becomes the source's; an impostor that
// connected first stating the low id, an unasked identity change and one
// naming another low id get nothing. The connection keeps the address
// its socket is known by.
TEST_F(TransferHandlerTest, OnlyTheCallBackNamingTheAskedLowIdReachesItsSource) {
    const uint32_t lowId = 0x00002345;
    auto* download = new ListeningDownload(1000, Hash128::fromHex(kOtherHex));
    // The test holds its own reference, so the download stays alive between leaving the pool and
    // the release at the end.
    download->retain();
    DLPool::instance().downloads().append(download);
    vxtest::KeepingConnection impostor{0x0200007f, 4662, vxtest::filledHash(4), "impostor"};
    impostor.peer.setClaimedAddress(lowId);
    service.addLive(&impostor);
    // Announced once before the source exists and once after. In neither order may the low id that
    // the connection merely claims be enough to win the source.
    DLPool::instance().connectionAdded(&impostor);  // its hello
    auto* source = new FileSource(UserMeta(lowId, 4662), download, nullptr);
    download->sources().append(source);
    DLPool::instance().connectionAdded(&impostor);
    EXPECT_EQ(nullptr, source->connection());

    auto idChange = [&](vxtest::KeepingConnection& on, uint32_t address) {
        std::string bytes = pack({"<II", std::to_string(address), "0x0a0b0c0d"});
        zu_ram_file_class in(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
        handler.handle(&on.peer, 0x4D, &in);
    };
    idChange(from, lowId);  // not asked yet
    EXPECT_EQ(nullptr, source->connection());
    // From here on the call-back counts as asked for. The same message from the same connection
    // got nothing just before, so this request is what makes the difference.
    service.expectCallback(lowId);
    // Names a low id nobody asked about. It must not use up the expectation either, as the right
    // one still succeeds below.
    idChange(impostor, 0x00003333);
    EXPECT_EQ(nullptr, source->connection());
    EXPECT_TRUE(impostor.frames.empty());

    idChange(from, lowId);
    EXPECT_EQ(&from, source->connection());
    EXPECT_EQ(0x0100007fu, from.peer.address());
    // The second number of the message is kept as the peer's second address, while the first
    // serves only to find the source.
    EXPECT_EQ(0x0a0b0c0du, from.peer.secondAddress());
    ASSERT_FALSE(from.opcodes().empty());
    EXPECT_EQ(0x58, from.opcodes()[0]) << "the source asks the file's name";
    EXPECT_TRUE(impostor.frames.empty());
    {
        // A later source of that low id finds the tied connection.
        FileSource later(UserMeta(lowId, 4662), download, nullptr);
        // This source was never told of a connection; it finds the tied one while it is being
        // constructed.
        EXPECT_EQ(&from, later.connection());
    }

    DLPool::instance().downloads().remove(download);
    download->release();
    // The tie between the low id and the connection must go with the test. The other connection is
    // a local object, so the service's list has to let go of it before it is destroyed.
    service.connectionRemoved(&from);
    service.connections().remove(&impostor);
}

TEST_F(TransferHandlerTest, AnUnwantedSlotIsCancelled) {
    handle(0x55, "");
    // No download wants this peer's slot, so it is handed back with 0x56. The connection must not
    // be left with a reference held for it.
    EXPECT_EQ((std::vector<int>{0x56}), from.opcodes());
    EXPECT_EQ(0, from.held());
}

TEST_F(TransferHandlerTest, AShortMessageRaisesBeforeAnything) {
    // Half a hash, and then a count of three names with no name behind it. Both must raise while
    // being read, before any part of an answer is sent.
    EXPECT_THROW(handle(0x4F, pack({"<8s", "x:0011223344556677"})), zu_err);
    EXPECT_THROW(handle(0x6D, pack({"<16sH", std::string("x:") + kFileHex, "3"})), zu_err);
    EXPECT_TRUE(from.frames.empty());
}

TEST_F(TransferHandlerTest, NoticesAndStrangers) {
    handle(0x05, "");
    // 0x30 is none of the registered opcodes. The handler reports it in decimal, hence the 48
    // looked for below.
    handle(0x30, "");
    EXPECT_NE(std::string::npos, ui.printed().find("out of date")) << ui.printed();
    EXPECT_NE(std::string::npos, ui.printed().find("Whats TransferConMessageHandler doing here? 48")) << ui.printed();
    // Nobody's connection: dropped unread.
    UserMeta stranger(0x0500007f, 1);
    std::string bytes = pack({"<16s", std::string("x:") + kFileHex});
    zu_ram_file_class in(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    EXPECT_EQ(1, handler.handle(&stranger, 0x4F, &in));
    // The read position is still 0, which shows that the sender is looked up before the payload is
    // touched.
    EXPECT_EQ(0u, in.tell());
}

TEST_F(TransferHandlerTest, HeldCrumbHashesAreNotReplacedAndPartHashesMustVerify) {
    // Two crumbs of one part: the crumb set is u8 1 and two 8-byte hashes.
    auto* download = new vxtest::PartialDownload(2 * kCrumbSize, Hash128::fromHex(kOtherHex));
    download->retain();
    DLPool::instance().downloads().append(download);
    FileMeta* meta = download->partialFile()->meta();
    const auto sets = py_pack_many({{"<16sBQQ", std::string("x:") + kOtherHex, "1", "0x1111", "0x2222"},
                                    {"<16sBQQ", std::string("x:") + kOtherHex, "1", "0x3333", "0x4444"},
                                    {"<16sH16s16s", std::string("x:") + kOtherHex, "2", std::string("x:") + kFileHex,
                                     std::string("x:") + kFileHex}});
    // The download has no crumb hashes yet, so the first set is taken. The second set differs in
    // both values, so any replacement would show.
    handle(0x68, sets[0]);
    ASSERT_TRUE(meta->hasCrumbHashes());
    EXPECT_EQ(0x1111u, meta->crumbHash(0));
    handle(0x68, sets[1]);
    EXPECT_EQ(0x1111u, meta->crumbHash(0));
    EXPECT_NE(std::string::npos, ui.verbose().find("unasked crumb hashes")) << ui.verbose();
    // Taken out of the pool before the last reference goes, so the pool never points to a deleted
    // download.
    DLPool::instance().downloads().remove(download);
    download->release();

    // A part list whose MD4 is not the file hash is not kept.
    auto* twoParts = new vxtest::PartialDownload(kPartSize + 10, Hash128::fromHex(kOtherHex));
    twoParts->retain();
    DLPool::instance().downloads().append(twoParts);
    handle(0x52, sets[2]);
    EXPECT_FALSE(twoParts->partialFile()->meta()->hasPartHashes());
    DLPool::instance().downloads().remove(twoParts);
    twoParts->release();
}

TEST(TransferHandlerHello, TheSecondCheckRefusesANullBuffer) {
    EXPECT_FALSE(TransferConMessageHandler::checkHello(nullptr, 10, 0));
    char bytes[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    // The result of this call is not looked at; it is made for the check it leaves in the buffer.
    // The next call has to accept that same buffer with the same length and port.
    TransferConMessageHandler::checkHello(bytes, 8, 4662);  // writes the check
    EXPECT_TRUE(TransferConMessageHandler::checkHello(bytes, 8, 4662));
}

} // namespace
