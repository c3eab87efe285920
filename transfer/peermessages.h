// The peer transfer protocol's opcodes and the readers of the messages the
// transfer handler receives. Every message travels in the connection
// layer's frame (E3, u32 n, opcode, payload); on a peer stream over UDP
// without the 5-byte header. Fields are little-endian, without alignment:
//   hash       16 raw bytes (a file hash)
//   string16   u16 byte count, then the bytes; a reader keeps a maximum
//   bits       u16 bit count, then count / 8 + 1 bytes (none for 0)
//
// Each reader starts after the opcode and reads its whole message before
// the handler acts on any of it. A message shorter than its layout raises
// zu_err (the connection then ends); a count is checked against the bytes
// that are left before anything is allocated for it, so a garbled count
// never reads or allocates past the frame. Only the optional trailing
// fields (the kind byte of 0x5A, the two strings of 0x47) may be missing.
//
// Threads: the task thread; the readers keep no state.
#pragma once

#include <cstdint>
#include <vector>

#include "base/boolarray.h"
#include "base/hash128.h"
#include "zumin/string/zustring.h"

class zu_file;

enum TransferOpcode : uint8_t {
    kOpOutOfDate = 0x05,
    kOpData = 0x46,
    kOpPartRequest = 0x47,
    kOpNoSuchFile = 0x48,
    kOpCancelWithHash = 0x49,
    kOpHelloAnswer = 0x4C,
    kOpIdChange = 0x4D,
    kOpPrivateMessage = 0x4E,
    kOpFileStatusRequest = 0x4F,
    kOpFileStatus = 0x50,
    kOpPartHashRequest = 0x51,
    kOpPartHashes = 0x52,
    kOpStartUploadRequest = 0x54,
    kOpUploadAccepted = 0x55,
    kOpCancelTransfer = 0x56,
    kOpOutOfPartRequests = 0x57,
    kOpFileNameRequest = 0x58,
    kOpFileName = 0x59,
    kOpConnectBack = 0x5A,
    kOpSourceOffer = 0x5B,
    kOpQueueRank = 0x5C,
    kOpAddressRequest = 0x62,
    kOpAddressAnswer = 0x63,
    kOpConnectedAddress = 0x64,
    kOpSourceAnnounce = 0x65,
    kOpUnused = 0x66,
    kOpSourceAnnounceSeen = 0x67,
    kOpCrumbHashes = 0x68,
    kOpCrumbHashRequest = 0x69,
    kOpCrumbAvailable = 0x6A,
    kOpSourceLocation = 0x6C,
    kOpLinkTagRequest = 0x6D,
    kOpLinkTag = 0x6E,
    kOpCallbackRequest = 0x6F,
    kOpCallbackRelayed = 0x70,
    kOpCallbackUnknown = 0x71,
    kOpCompactData = 0x7A,
};

// Bytes a receiver keeps of the texts a peer chooses.
constexpr unsigned kMaxPeerTextBytes = 300;
// The part of a file and the crumb of a part, in bytes.
constexpr uint32_t kPeerPartBytes = 9728000;
constexpr uint32_t kPeerCrumbBytes = 486400;

// Bytes left in the stream after its position.
unsigned bytesLeft(zu_file* stream);
// Raises zu_err unless at least n bytes are left.
void needBytes(zu_file* stream, unsigned n);

Hash128 readPeerHash(zu_file* stream);

// 0x46: the header; the data are the bytes that remain.
struct DataBlockMsg {
    Hash128 hash;
    uint32_t start = 0;
    uint32_t end = 0;
    // Bytes of data after the header: a sound block has exactly end - start.
    unsigned dataBytes = 0;
    // A block whose range is not empty and holds exactly its data.
    bool consistent() const { return start < end && end - start == dataBytes; }
};
DataBlockMsg readDataBlock(zu_file* stream);

// 0x47.
struct PartRequestMsg {
    Hash128 hash;
    uint32_t starts[3] = {0, 0, 0};
    uint32_t ends[3] = {0, 0, 0};
    bool hasExtra = false;
    zu_str handlerName;
    zu_str handlerText;
};
PartRequestMsg readPartRequest(zu_file* stream);

// 0x4D.
struct IdChangeMsg {
    uint32_t address = 0;
    uint32_t secondAddress = 0;
};
IdChangeMsg readIdChange(zu_file* stream);

// 0x50: the bits are read into bits.
Hash128 readFileStatus(zu_file* stream, BoolArray& bits);
// The bits the stored form holds, read after a check that they are there.
void readBits(zu_file* stream, BoolArray& bits);

// 0x52 before its hashes are read: raises unless u16 n and n hashes are
// left; the stream stays where it was.
void checkPartHashes(zu_file* stream);

// 0x59 and 0x6C: hash and one text.
struct HashTextMsg {
    Hash128 hash;
    zu_str text;
};
HashTextMsg readHashText(zu_file* stream);

// 0x5A: the kind is 0 when the message ends before it.
struct ConnectBackMsg {
    uint32_t address = 0;
    uint16_t port = 0;
    uint8_t kind = 0;
};
ConnectBackMsg readConnectBack(zu_file* stream);

// 0x6A.
struct CrumbAvailableMsg {
    Hash128 hash;
    uint32_t crumb = 0;
};
CrumbAvailableMsg readCrumbAvailable(zu_file* stream);

// 0x6D: the names, each kept at most kMaxPeerTextBytes.
struct LinkTagRequestMsg {
    Hash128 hash;
    std::vector<zu_str> names;
};
LinkTagRequestMsg readLinkTagRequest(zu_file* stream);

// 0x6E.
struct LinkTagMsg {
    Hash128 hash;
    zu_str name;
    zu_str value;
};
LinkTagMsg readLinkTag(zu_file* stream);

// What a 0x50 bitmap of count bits means for a file of fileSize bytes:
// into crumbs, one bit per crumb (all set for a count of 0, each part bit
// widened to its 20 crumbs for a part bitmap). False, leaving crumbs as it
// was, for any other count. A part bitmap is partCount bits (the size
// divided by the part size, rounded up) or one more for an exact multiple
// of the part size, whose extra bit is ignored.
bool crumbsFromStatus(const BoolArray& bits, uint32_t fileSize, BoolArray& crumbs);
// The two part counts a status bitmap may carry, and the crumb count.
uint32_t statusPartCount(uint32_t fileSize);
uint32_t statusPartCountPlusOne(uint32_t fileSize);
uint32_t statusCrumbCount(uint32_t fileSize);
