// The writers of the peer transfer protocol: every message's frame against
// the bytes Python's struct module makes from the wire layouts, the answers
// that depend on the shared files, and nothing sent without a connection.
#include "transfer/peerwriters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/friend_peers.h"
#include "transfer/transfergateway.h"

namespace {

using vxtest::KeepingConnection;
using vxtest::py_pack_many;

const char kHashHex[] = "00112233445566778899aabbccddeeff";
// Differs from kHashHex in every byte, so a message that carried the wrong one of the two would
// not match.
const char kIdHex[] = "ffeeddccbbaa99887766554433221100";

Hash128 fileHash() { return Hash128::fromHex(kHashHex); }

std::string hx(const char* hex) { return std::string("x:") + hex; }

// One message to check: a label for failures, the call that sends it, and the layout it must have.
// The connection is a parameter of write so that the same case can run again with a null one.
struct WriterCase {
    const char* what;
    std::function<void(ConnectionInterface*)> write;
    // struct format and values of the frame after E3 and the length.
    std::vector<std::string> pack;
};

class PeerWritersTest : public ::testing::Test {
protected:
    // Stands in for the peer's connection and keeps each frame sent to it, which the tests then
    // read through frames and opcodes().
    KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
};

// The frame: E3, u32 n, then the message.
std::vector<std::string> framed(const std::vector<std::string>& message, unsigned bodyBytes) {
    // Puts the 5-byte header in front of the message's own format: substr(1) drops its "<", so
    // "<B16s" becomes "<BIB16s" with 0xE3 and the length as the first two values. The length
    // counts the opcode but not the header.
    std::vector<std::string> out{"<BI" + message[0].substr(1), "0xE3", std::to_string(bodyBytes)};
    out.insert(out.end(), message.begin() + 1, message.end());
    return out;
}

TEST_F(PeerWritersTest, EveryFixedMessageAsPythonPacksIt) {
    // Three adjoining ranges, the last one shorter (400000 - 368640 = 31360). In the expected
    // frame all starts come before all ends.
    const uint32_t starts[3] = {0, 184320, 368640};
    const uint32_t ends[3] = {184320, 368640, 400000};
    // The first value of each pack is the opcode, and a message without fields is that single
    // byte. The call-back request ends in a byte 1 that is not among the arguments: the writer
    // adds it itself. In connect back the same last byte is passed in by the caller.
    const std::vector<WriterCase> cases = {
        {"part request", [&](ConnectionInterface* c) { sendPartRequest(c, fileHash(), starts, ends); },
         {"<B16s6I", "0x47", hx(kHashHex), "0", "184320", "368640", "184320", "368640", "400000"}},
        {"id change", [](ConnectionInterface* c) { sendIdChange(c, 0x0a0b0c0d, 0x01020304); },
         {"<BII", "0x4D", "0x0a0b0c0d", "0x01020304"}},
        {"cancel", [](ConnectionInterface* c) { sendCancelTransfer(c); }, {"<B", "0x56"}},
        {"start upload", [](ConnectionInterface* c) { sendStartUploadRequest(c, fileHash()); },
         {"<B16s", "0x54", hx(kHashHex)}},
        {"accept upload", [](ConnectionInterface* c) { sendAcceptUpload(c); }, {"<B", "0x55"}},
        {"out of part requests", [](ConnectionInterface* c) { sendOutOfPartRequests(c); }, {"<B", "0x57"}},
        {"no such file", [](ConnectionInterface* c) { sendNoSuchFile(c, fileHash()); },
         {"<B16s", "0x48", hx(kHashHex)}},
        {"file-name request", [](ConnectionInterface* c) { sendFileNameRequest(c, fileHash()); },
         {"<B16s", "0x58", hx(kHashHex)}},
        {"file name", [](ConnectionInterface* c) { sendFileName(c, fileHash(), "song.ogg"); },
         {"<B16sH8s", "0x59", hx(kHashHex), "8", "s:song.ogg"}},
        {"link tag", [](ConnectionInterface* c) { sendLinkTag(c, fileHash(), "\xfe\x01http", "x"); },
         {"<B16sH6sH1s", "0x6E", hx(kHashHex), "6", "x:fe0168747470", "1", "s:x"}},
        {"source offer", [](ConnectionInterface* c) { sendSourceOffer(c, fileHash()); },
         {"<B16s", "0x5B", hx(kHashHex)}},
        {"queue rank", [](ConnectionInterface* c) { sendQueueRank(c, 70000); }, {"<BI", "0x5C", "70000"}},
        {"address request", [](ConnectionInterface* c) { sendAddressRequest(c); }, {"<B", "0x62"}},
        {"address answer", [](ConnectionInterface* c) { sendAddressAnswer(c, 0x0100007f, 4662); },
         {"<BIH", "0x63", "0x0100007f", "4662"}},
        {"call-back request",
         [](ConnectionInterface* c) { sendCallbackRequest(c, Hash128::fromHex(kIdHex), 0x0200000a, 4672); },
         {"<B16sIHB", "0x6F", hx(kIdHex), "0x0200000a", "4672", "1"}},
        {"connect back", [](ConnectionInterface* c) { sendConnectBack(c, 0x0200000a, 4662, 1); },
         {"<BIHB", "0x5A", "0x0200000a", "4662", "1"}},
        {"call-back relayed",
         [](ConnectionInterface* c) { sendCallbackRelayed(c, Hash128::fromHex(kIdHex), 0x0200000a, 9); },
         {"<B16sIH", "0x70", hx(kIdHex), "0x0200000a", "9"}},
        {"call-back unknown", [](ConnectionInterface* c) { sendCallbackUnknown(c, Hash128::fromHex(kIdHex)); },
         {"<B16s", "0x71", hx(kIdHex)}},
        {"source announce", [](ConnectionInterface* c) { sendSourceAnnounce(c, fileHash()); },
         {"<B16s", "0x65", hx(kHashHex)}},
        {"source announce seen", [](ConnectionInterface* c) { sendSourceAnnounceSeen(c, fileHash()); },
         {"<B16s", "0x67", hx(kHashHex)}},
        {"crumb available", [](ConnectionInterface* c) { sendCrumbAvailable(c, fileHash(), 205); },
         {"<B16sI", "0x6A", hx(kHashHex), "205"}},
        {"connected address", [](ConnectionInterface* c) { sendConnectedAddress(c, 0x04030201); },
         {"<BI", "0x64", "0x04030201"}},
        {"source location",
         [](ConnectionInterface* c) { sendSourceLocation(c, fileHash(), "http://192.0.2.7/f"); },
         {"<B16sH18s", "0x6C", hx(kHashHex), "18", "s:http://192.0.2.7/f"}},
    };
    std::vector<std::vector<std::string>> packs;
    for (const WriterCase& c : cases) {
        c.write(&to);
        // Stops the test before back() is called on an empty list, which would be undefined.
        ASSERT_FALSE(to.frames.empty()) << c.what;
        // The expected length comes from the bytes really sent, less the 5 of the header. A frame
        // whose length field disagrees with its own size therefore fails the comparison, as does
        // one with a wrong field.
        packs.push_back(framed(c.pack, static_cast<unsigned>(to.frames.back().size() - 5)));
    }
    // One frame for each case, no more: the loop below pairs frames and cases by index, so an
    // extra frame would shift all that follow.
    ASSERT_EQ(cases.size(), to.frames.size());
    // All expected frames are packed in one call rather than one call for each case.
    const std::vector<std::string> expected = py_pack_many(packs);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(to.frames[i])) << cases[i].what;

    // Nothing at all without a connection.
    KeepingConnection* none = nullptr;
    // There is nothing to compare here. The check is that each writer returns when given a null
    // connection instead of using it.
    for (const WriterCase& c : cases) c.write(none);
}

TEST_F(PeerWritersTest, HashSetRequestFollowsThePeersLevel) {
    // The peer has no "pr" tag yet, so the older request 0x51 goes out. Once the tag is set to 1,
    // the same call on the same connection sends 0x69.
    sendHashSetRequest(&to, fileHash());
    int32_t level = 1;
    to.peer.setOrAddTag("pr", &level, MetaTag::kInt);
    sendHashSetRequest(&to, fileHash());
    EXPECT_EQ((std::vector<int>{0x51, 0x69}), to.opcodes());
}

// A shared file of two parts with its hashes, in a store the gateway reaches.
class SharedFileWritersTest : public PeerWritersTest {
protected:
    // Ten bytes over kPartSize make this a file of two parts. No part or crumb hashes are set,
    // which is why the hash-set answers below carry zero counts.
    void SetUp() override {
        auto* meta = new FileMeta();
        meta->setFileHash(fileHash());
        meta->setSize(kPartSize + 10);
        meta->setFileName("two.bin");
        meta->setPath("/srv/two.bin");
        store.sharedFiles().add(meta);
    }
    // Must be declared before gateway, which is constructed with a reference to it; in this order
    // the gateway is also destroyed first.
    BCPAccessGateway store{nullptr};
    // No test names this member. The writers take only a connection and a hash, so the shared
    // files have to reach them by way of the gateway.
    TransferGateway gateway{store};
};

// The three writers look the hash up among the shared files before they answer, and a miss gives
// the same refusal, 0x48, from each of them.
TEST_F(SharedFileWritersTest, AnUnknownFileIsAnsweredNoSuchFile) {
    const Hash128 other = Hash128::fromHex(kIdHex);
    sendFileStatus(&to, other);
    sendHashSet(&to, other);
    sendCrumbHashSet(&to, other);
    EXPECT_EQ((std::vector<int>{0x48, 0x48, 0x48}), to.opcodes());
    // The body is 17 bytes, the opcode and the 16-byte hash. The hash sent back must be the one
    // asked for, not that of the file in the store.
    const auto expected = py_pack_many({{"<BIB16s", "0xE3", "17", "0x48", hx(kIdHex)}});
    EXPECT_EQ(expected[0], to.frames[0]);
}

TEST_F(SharedFileWritersTest, ACompleteFileHasAnEmptyStatusAndItsHashSets) {
    // A complete file is announced with a bit count of 0 and no bitmap, which the reading side
    // widens to all crumbs present.
    sendFileStatus(&to, fileHash());
    sendHashSet(&to, fileHash());
    sendCrumbHashSet(&to, fileHash());
    // No hashes kept: u16 0 for the part list, u8 0 for each set.
    const auto expected = py_pack_many({{"<BIB16sH", "0xE3", "19", "0x50", hx(kHashHex), "0"},
                                        {"<BIB16sH", "0xE3", "19", "0x52", hx(kHashHex), "0"},
                                        {"<BIB16sBB", "0xE3", "19", "0x68", hx(kHashHex), "0", "0"}});
    // All three bodies are 19 bytes: 1 + 16 + 2 for the first two, 1 + 16 + 1 + 1 for the crumb
    // set. Length alone would not tell them apart, so the bytes are compared.
    ASSERT_EQ(3u, to.frames.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(to.frames[i])) << i;
}

TEST_F(SharedFileWritersTest, ALinkTagRequestNamesNoHandlerWithoutALinkTag) {
    // The built-in handler names no link tag: nothing is asked.
    FileMeta meta;
    meta.setFileHash(fileHash());
    // The writer must send no frame at all here; a request with a count of 0 would still be a
    // message the peer has to handle.
    sendLinkTagRequest(&to, &meta);
    EXPECT_TRUE(to.frames.empty());
}

// A link tag name is the bytes FE 01 followed by at least one more. The marker alone, a different
// second byte, an ordinary name such as "dd" and a null pointer are all refused.
TEST(LinkTagNames, OnlyTheHandlerMarkerWithAName) {
    EXPECT_TRUE(isLinkTagName("\xfe\x01http"));
    EXPECT_FALSE(isLinkTagName("\xfe\x01"));
    EXPECT_FALSE(isLinkTagName("dd"));
    EXPECT_FALSE(isLinkTagName("\xfe\x02x"));
    EXPECT_FALSE(isLinkTagName(nullptr));
}

} // namespace
