/*
 * Turns peer message payloads into plain structs and status bitmaps into one bit per crumb. The
 * readers consume fields from the stream's current position, so the order of their statements is
 * the wire layout. Bitmaps and part hashes are measured first and the stream is then put back,
 * because the code that consumes them reads the count again. A file status takes two steps:
 * readFileStatus delivers the raw bits, and crumbsFromStatus interprets them once the file size is
 * at hand.
 */
#include "transfer/peermessages.h"

#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

const char kSource[] = "transfer/peermessages";

// Dividing before adding keeps sizes near the 32-bit limit from wrapping, as a + b - 1 could. With
// b = 9728000, 9728000 gives 1 and 9728001 gives 2.
uint32_t divideUp(uint32_t a, uint32_t b) { return a / b + (a % b ? 1 : 0); }

} // namespace

unsigned bytesLeft(zu_file* stream) {
    const unsigned size = stream->size();
    const unsigned at = stream->tell();
    // The subtraction is unsigned, so a position at or past the end must give 0 rather than a huge
    // count that would pass needBytes.
    return at < size ? size - at : 0;
}

void needBytes(zu_file* stream, unsigned n) {
    if (bytesLeft(stream) < n) zu_error_at(kSource, 1)("peer message too short");
}

Hash128 readPeerHash(zu_file* stream) {
    uint8_t bytes[16];
    stream->readAll(bytes, sizeof bytes);
    Hash128 hash;
    hash.copyFrom(bytes);
    return hash;
}

DataBlockMsg readDataBlock(zu_file* stream) {
    DataBlockMsg m;
    m.hash = readPeerHash(stream);
    m.start = stream->read_32();
    m.end = stream->read_32();
    m.dataBytes = bytesLeft(stream);
    return m;
}

PartRequestMsg readPartRequest(zu_file* stream) {
    PartRequestMsg m;
    m.hash = readPeerHash(stream);
    // The three starts come first, then the three ends; they are not stored as pairs.
    for (uint32_t& s : m.starts) s = stream->read_32();
    for (uint32_t& e : m.ends) e = stream->read_32();
    // The handler extras are optional: a message without them, or with a
    // cut one, is the plain request.
    if (bytesLeft(stream) >= 2) {
        try {
            // Both texts go into locals first, so a cut second text leaves both message fields
            // empty instead of half filled.
            zu_str name(kMaxPeerTextBytes, stream);
            zu_str text(kMaxPeerTextBytes, stream);
            m.handlerName = name;
            m.handlerText = text;
            m.hasExtra = true;
        } catch (zu_err&) {
            m.hasExtra = false;
        }
    }
    return m;
}

IdChangeMsg readIdChange(zu_file* stream) {
    IdChangeMsg m;
    m.address = stream->read_32();
    m.secondAddress = stream->read_32();
    return m;
}

void readBits(zu_file* stream, BoolArray& bits) {
    const unsigned at = stream->tell();
    needBytes(stream, 2);
    const unsigned count = stream->read_16();
    // A count of 8 needs 2 bytes, not 1, because the stored form has count / 8 + 1.
    if (count > 0) needBytes(stream, count / 8 + 1);
    stream->seek(at);
    bits.read(stream);
}

Hash128 readFileStatus(zu_file* stream, BoolArray& bits) {
    Hash128 hash = readPeerHash(stream);
    readBits(stream, bits);
    return hash;
}

void checkPartHashes(zu_file* stream) {
    const unsigned at = stream->tell();
    needBytes(stream, 2);
    const unsigned n = stream->read_16();
    // The largest u16 count needs 1048560 bytes, so the product cannot overflow.
    needBytes(stream, 16u * n);
    stream->seek(at);
}

HashTextMsg readHashText(zu_file* stream) {
    HashTextMsg m;
    m.hash = readPeerHash(stream);
    m.text = zu_str(kMaxPeerTextBytes, stream);
    return m;
}

ConnectBackMsg readConnectBack(zu_file* stream) {
    ConnectBackMsg m;
    m.address = stream->read_32();
    m.port = stream->read_16();
    m.kind = bytesLeft(stream) >= 1 ? stream->read_8() : 0;
    return m;
}

CrumbAvailableMsg readCrumbAvailable(zu_file* stream) {
    CrumbAvailableMsg m;
    m.hash = readPeerHash(stream);
    m.crumb = stream->read_32();
    return m;
}

LinkTagRequestMsg readLinkTagRequest(zu_file* stream) {
    LinkTagRequestMsg m;
    m.hash = readPeerHash(stream);
    const unsigned n = stream->read_16();
    // Each name takes at least its two length bytes.
    needBytes(stream, 2u * n);
    m.names.reserve(n);
    for (unsigned i = 0; i < n; ++i) m.names.emplace_back(kMaxPeerTextBytes, stream);
    return m;
}

LinkTagMsg readLinkTag(zu_file* stream) {
    LinkTagMsg m;
    m.hash = readPeerHash(stream);
    m.name = zu_str(kMaxPeerTextBytes, stream);
    m.value = zu_str(kMaxPeerTextBytes, stream);
    return m;
}

uint32_t statusPartCount(uint32_t fileSize) { return divideUp(fileSize, kPeerPartBytes); }

// Differs from the rounded-up count only for exact multiples: 9728000 bytes give 2 here and 1
// there, while 9728001 give 2 in both.
uint32_t statusPartCountPlusOne(uint32_t fileSize) { return fileSize / kPeerPartBytes + 1; }

uint32_t statusCrumbCount(uint32_t fileSize) { return divideUp(fileSize, kPeerCrumbBytes); }

bool crumbsFromStatus(const BoolArray& bits, uint32_t fileSize, BoolArray& crumbs) {
    const uint32_t crumbCount = statusCrumbCount(fileSize);
    const unsigned count = bits.count();
    if (count == 0) {
        crumbs.resize(crumbCount);
        crumbs.setAll(true);
        return true;
    }
    // Part bits first, so that a one-part, one-crumb file's bit is a part
    // bit; the extra bit of an exact multiple is never read.
    if (count == statusPartCount(fileSize) || count == statusPartCountPlusOne(fileSize)) {
        crumbs.resize(crumbCount);
        const unsigned crumbsPerPart = kPeerPartBytes / kPeerCrumbBytes;
        // Crumbs 0 to 19 take bit 0 and crumb 20 takes bit 1.
        for (uint32_t i = 0; i < crumbCount; ++i) crumbs.set(i, bits.get(i / crumbsPerPart));
        return true;
    }
    // A file of 10000000 bytes has 2 parts and 21 crumbs, so 21 bits are copied one to one.
    if (count == crumbCount) {
        crumbs.resize(crumbCount);
        for (uint32_t i = 0; i < crumbCount; ++i) crumbs.set(i, bits.get(i));
        return true;
    }
    return false;
}
