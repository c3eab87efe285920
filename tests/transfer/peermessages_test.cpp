// The readers of received peer transfer messages: fields read from bytes
// Python's struct module packs from the wire layouts, the optional trailing
// fields, the kept text lengths, a count that no frame can hold, the shared
// table of cut and garbled inputs, and the widening of a status bitmap.
#include "transfer/peermessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/damaged_inputs.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

using vxtest::py_pack_many;

const char kHashHex[] = "00112233445566778899aabbccddeeff";
// Values for py_pack_many carry their kind in a prefix: "x:" before hex digits for raw bytes, "s:"
// before text, and none before a number.
std::string hx(const char* hex) { return std::string("x:") + hex; }

// A stream over exactly the bytes.
struct Stream {
    // An empty string gives the file a null pointer and size 0, because &bytes[0] would not point
    // at any readable data.
    explicit Stream(std::string b) : bytes(std::move(b)), file(bytes.empty() ? nullptr : &bytes[0],
                                                                  static_cast<unsigned>(bytes.size()), 0) {}
    // Has to stay declared before file: members are initialised in declaration order, and file is
    // handed a pointer into bytes. Swapped, it would get the address of a string not yet
    // constructed.
    std::string bytes;
    zu_ram_file_class file;
};

TEST(PeerMessageReaders, FieldsAsPythonPacksThem) {
    // The "<" in each format means little-endian with no padding, so fields follow each other
    // directly. Row 8, for instance, is 16 + 2 + 2 + 2 + 2 + 1 = 25 bytes. The blocks below pick
    // rows by index, so a new row belongs at the end.
    const auto packed = py_pack_many({
        {"<16sII5s", hx(kHashHex), "100", "105", "s:abcde"},                       // 0 data
        {"<16s6I", hx(kHashHex), "1", "2", "3", "4", "5", "6"},                   // 1 request
        {"<16s6IH4sH2s", hx(kHashHex), "1", "2", "3", "4", "5", "6", "4", "s:http", "2", "s:ab"},
        {"<II", "0x0100007f", "0x01020304"},                                     // 3 id change
        {"<16sH2s", hx(kHashHex), "11", "x:ff07"},                               // 4 status
        {"<IHB", "0x0200000a", "4662", "1"},                                     // 5 connect back
        {"<IH", "0x0200000a", "4662"},                                           // 6 without kind
        {"<16sI", hx(kHashHex), "205"},                                          // 7 crumb
        {"<16sHH2sH1s", hx(kHashHex), "2", "2", "s:dd", "1", "s:x"},             // 8 tag request
        {"<16sH2sH3s", hx(kHashHex), "2", "s:dd", "3", "s:abc"},                 // 9 link tag
    });
    const Hash128 hash = Hash128::fromHex(kHashHex);
    {
        Stream s(packed[0]);
        DataBlockMsg m = readDataBlock(&s.file);
        EXPECT_TRUE(m.hash.equals(hash));
        EXPECT_EQ(100u, m.start);
        EXPECT_EQ(105u, m.end);
        // The data length is not a field of the message; it is whatever follows the 24 bytes of
        // hash, start and end. Here 29 - 24 = 5, which matches the range 105 - 100.
        EXPECT_EQ(5u, m.dataBytes);
        EXPECT_TRUE(m.consistent());
    }
    {
        Stream s(packed[1]);
        PartRequestMsg m = readPartRequest(&s.file);
        // The wire holds all three starts and then all three ends, not start/end pairs. Six
        // different values make a reader that pairs them up fail here.
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6}),
                  (std::vector<uint32_t>{m.starts[0], m.starts[1], m.starts[2], m.ends[0], m.ends[1], m.ends[2]}));
        EXPECT_FALSE(m.hasExtra);
        Stream t(packed[2]);
        PartRequestMsg e = readPartRequest(&t.file);
        EXPECT_TRUE(e.hasExtra);
        EXPECT_STREQ("http", e.handlerName.c_str());
        EXPECT_STREQ("ab", e.handlerText.c_str());
        // A cut extra is the plain request.
        Stream u(packed[2].substr(0, packed[2].size() - 1));
        // The second text announces 2 bytes and only 1 is left. The reader must neither throw nor
        // keep the half-read extra, since the three ranges before it are complete.
        EXPECT_FALSE(readPartRequest(&u.file).hasExtra);
    }
    {
        Stream s(packed[3]);
        IdChangeMsg m = readIdChange(&s.file);
        EXPECT_EQ(0x0100007fu, m.address);
        EXPECT_EQ(0x01020304u, m.secondAddress);
    }
    {
        Stream s(packed[4]);
        BoolArray bits;
        EXPECT_TRUE(readFileStatus(&s.file, bits).equals(hash));
        ASSERT_EQ(11u, bits.count());
        // 11 bits take two bytes, filled from the lowest bit up: FF gives bits 0 to 7 and 07 gives
        // bits 8 to 10. A reader that started at the highest bit would find bit 8 clear.
        EXPECT_TRUE(bits.get(0) && bits.get(7) && bits.get(8) && bits.get(10));
    }
    {
        Stream s(packed[5]);
        ConnectBackMsg m = readConnectBack(&s.file);
        EXPECT_EQ(0x0200000au, m.address);
        EXPECT_EQ(4662, m.port);
        EXPECT_EQ(1, m.kind);
        Stream t(packed[6]);
        // The kind byte is optional at the end of the message; without it the reader reports 0
        // rather than throwing.
        EXPECT_EQ(0, readConnectBack(&t.file).kind);
    }
    {
        Stream s(packed[7]);
        EXPECT_EQ(205u, readCrumbAvailable(&s.file).crumb);
    }
    {
        Stream s(packed[8]);
        LinkTagRequestMsg m = readLinkTagRequest(&s.file);
        ASSERT_EQ(2u, m.names.size());
        EXPECT_STREQ("dd", m.names[0].c_str());
        EXPECT_STREQ("x", m.names[1].c_str());
    }
    {
        Stream s(packed[9]);
        LinkTagMsg m = readLinkTag(&s.file);
        EXPECT_STREQ("dd", m.name.c_str());
        EXPECT_STREQ("abc", m.value.c_str());
    }
}

TEST(PeerMessageReaders, ABlockTellsItsDataFromItsRange) {
    // A block is consistent only when end lies above start and the data fills exactly end - start
    // bytes. So 10 to 10 with no data is refused although the lengths agree, and a reversed range
    // is refused too. The last row checks the top of the 32-bit range: 0xFFFFFFFF - 0xFFFFFFF0 =
    // 15.
    struct {
        uint32_t start, end;
        unsigned data;
        bool consistent;
    } cases[] = {
        {0, 10, 10, true}, {0, 10, 9, false}, {0, 10, 11, false}, {10, 10, 0, false}, {20, 10, 0, false},
        {0xFFFFFFF0u, 0xFFFFFFFFu, 15, true},
    };
    for (const auto& c : cases) {
        DataBlockMsg m;
        m.start = c.start;
        m.end = c.end;
        m.dataBytes = c.data;
        EXPECT_EQ(c.consistent, m.consistent()) << c.start << " " << c.end << " " << c.data;
    }
}

TEST(PeerMessageReaders, PeerTextsKeepTheirFirst300Bytes) {
    const std::string name(400, 'n');
    const auto packed = py_pack_many({{"<16sH400s", hx(kHashHex), "400", "s:" + name}});
    Stream s(packed[0]);
    HashTextMsg m = readHashText(&s.file);
    EXPECT_EQ(std::string(300, 'n'), std::string(m.text.c_str()));
    // The reader keeps 300 bytes but must still consume all 400. Otherwise the 100 left over would
    // be taken for the next field of the message.
    EXPECT_EQ(0u, bytesLeft(&s.file));
}

TEST(PeerMessageReaders, CountsThatNoFrameHoldsRaiseBeforeAnyAllocation) {
    // 65,535 link-tag names, 65,535 status bits and 65,535 part hashes in
    // a few bytes.
    const auto packed = py_pack_many({{"<16sH", hx(kHashHex), "65535"},
                                      {"<16sH4s", hx(kHashHex), "65535", "x:ffffffff"},
                                      {"<16sH16s", hx(kHashHex), "2", hx(kHashHex)}});
    Stream a(packed[0]);
    // Each name needs at least its 2-byte length, so 65,535 names would take 131,070 bytes or
    // more, and none follow the count.
    EXPECT_THROW(readLinkTagRequest(&a.file), zu_err);
    Stream b(packed[1]);
    BoolArray bits;
    // 65,535 bits need 8,192 bytes of bitmap; the message has 4.
    EXPECT_THROW(readFileStatus(&b.file, bits), zu_err);
    Stream c(packed[2]);
    // Moves past the leading file hash so that checkPartHashes starts at the count. That count is
    // 2, which needs 32 bytes of hashes where only 16 remain.
    readPeerHash(&c.file);
    EXPECT_THROW(checkPartHashes(&c.file), zu_err);
}

TEST(PeerMessageReaders, CutAndGarbledMessagesNeverReadPastTheirFrame) {
    const auto valid = py_pack_many({
        {"<16sH2s", hx(kHashHex), "11", "x:ff07"},
        {"<16sHH2sH1s", hx(kHashHex), "2", "2", "s:dd", "1", "s:x"},
        {"<16sH2sH3s", hx(kHashHex), "2", "s:dd", "3", "s:abc"},
        {"<16s6IH4sH2s", hx(kHashHex), "1", "2", "3", "4", "5", "6", "4", "s:http", "2", "s:ab"},
    });
    using Reader = std::function<void(zu_file*)>;
    // Every reader is run over damaged forms of all four messages, not just its own, so each also
    // meets layouts it was not written for. The values read are dropped; only how the reader ends
    // matters.
    const std::vector<Reader> readers = {
        [](zu_file* f) { BoolArray bits; readFileStatus(f, bits); },
        [](zu_file* f) { readLinkTagRequest(f); },
        [](zu_file* f) { readLinkTag(f); },
        [](zu_file* f) { readPartRequest(f); },
        [](zu_file* f) { readConnectBack(f); },
        [](zu_file* f) { readCrumbAvailable(f); },
        [](zu_file* f) { readHashText(f); },
        [](zu_file* f) { readDataBlock(f); },
        [](zu_file* f) { readIdChange(f); },
    };
    for (const Reader& reader : readers) {
        vxtest::run_damaged(valid, [&](char* data, unsigned size) {
            zu_ram_file_class in(data, size, 0);
            // zu_err is the one accepted way to refuse an input, reported to run_damaged as false.
            // An exception of another type is not caught here and fails the test.
            try {
                reader(&in);
            } catch (zu_err&) {
                return false;
            }
            // Checked only when the reader accepts the input: its position may reach the end of
            // the frame but not lie beyond it.
            EXPECT_LE(in.tell(), size);
            return true;
        }, false, 50);
    }
}

TEST(StatusBitmaps, PartAndCrumbBitmapsWidenToCrumbs) {
    const uint32_t size = 100000000;  // 11 parts, 206 crumbs
    EXPECT_EQ(11u, statusPartCount(size));
    EXPECT_EQ(206u, statusCrumbCount(size));
    BoolArray crumbs;

    // One bit for each part. Part 10 starts at crumb 10 * 20 = 200, and as the file ends at crumb
    // 205 the last part widens to 6 crumbs instead of 20.
    BoolArray parts(11);
    parts.set(10, true);
    ASSERT_TRUE(crumbsFromStatus(parts, size, crumbs));
    ASSERT_EQ(206u, crumbs.count());
    for (unsigned i = 0; i < 206; ++i) EXPECT_EQ(i >= 200, crumbs.get(i)) << i;

    // A bitmap with as many bits as the file has crumbs is taken bit for bit, so bit 3 must not
    // spread to its neighbours.
    BoolArray exact(206);
    exact.set(3, true);
    ASSERT_TRUE(crumbsFromStatus(exact, size, crumbs));
    EXPECT_TRUE(crumbs.get(3));
    EXPECT_FALSE(crumbs.get(4));

    // A status without bits stands for a complete file, so every crumb comes out set. It is the
    // form sendFileStatus uses for a complete shared file.
    BoolArray none;
    ASSERT_TRUE(crumbsFromStatus(none, size, crumbs));
    EXPECT_TRUE(crumbs.allEqual(true));

    // 12 is neither 0, nor the 11 parts, nor the 206 crumbs, so the bitmap is refused. The resize
    // to 5 beforehand shows that a refusal leaves the caller's array as it was.
    BoolArray twelve(12);
    crumbs.resize(5);
    EXPECT_FALSE(crumbsFromStatus(twelve, size, crumbs));
    EXPECT_EQ(5u, crumbs.count());
}

// When the size divides evenly, a peer may send size / part + 1 bits, here 3 for 2 parts. Both
// counts must give the same 40 crumbs: bit 1 covers crumbs 20 to 39 and bit 0, left clear, covers
// 0 to 19.
TEST(StatusBitmaps, AnExactMultipleOfThePartTakesEitherPartCount) {
    const uint32_t size = 2 * kPeerPartBytes;  // 2 parts, 40 crumbs
    BoolArray crumbs;
    for (unsigned count : {2u, 3u}) {
        BoolArray parts(count);
        parts.set(1, true);
        if (count == 3) parts.set(2, true);  // the extra bit is never read
        ASSERT_TRUE(crumbsFromStatus(parts, size, crumbs)) << count;
        ASSERT_EQ(40u, crumbs.count());
        for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(i >= 20, crumbs.get(i)) << count << " " << i;
    }
    // One part and one crumb: the single bit is a part bit.
    BoolArray one(1);
    one.set(0, true);
    ASSERT_TRUE(crumbsFromStatus(one, 1000, crumbs));
    EXPECT_EQ(1u, crumbs.count());
    EXPECT_TRUE(crumbs.get(0));
}

} // namespace
