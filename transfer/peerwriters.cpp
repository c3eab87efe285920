/*
 * Builds and sends the small messages of the peer protocol. Each writer works out the message's
 * length up front, opens a Frame of that size, writes the opcode and fields through it and sends
 * it; the writers that answer for a shared file look up its record first and fall back to
 * sendNoSuchFile. The length passed to Frame and the bytes written afterwards have to agree, so a
 * changed field means changing both. The state shared between calls is the queue of link-tag asks:
 * sendLinkTagRequest fills it and takeLinkTagAsk consumes it when an answer arrives.
 */
#include "transfer/peerwriters.h"

#include <deque>
#include <memory>
#include <vector>

#include "library/localstore.h"
#include "meta/serializable.h"
#include "net/connectioninterface.h"
#include "net/packet.h"
#include "transfer/founddownload.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "transfer/peermessages.h"
#include "transfer/protocolmanager.h"
#include "transfer/transfergateway.h"
#include "meta/tag.h"
#include "meta/usermeta.h"
#include "zumin/string/zustring.h"

namespace {

// One outgoing message: a frame of exactly the message's length, owned
// until it is sent, so that a field that cannot be written frees it.
class Frame {
public:
    // bodyLength counts the opcode, which is written here, so callers add 1 for it. With a null
    // connection or no packet the frame tests false, and out() must not be used then because it
    // dereferences the packet.
    Frame(ConnectionInterface* connection, int bodyLength, uint8_t opcode)
        : connection_(connection), packet_(connection ? connection->newPacket(bodyLength) : nullptr) {
        if (packet_) writeU8(out(), opcode);
    }
    explicit operator bool() const { return packet_ != nullptr; }
    zu_file* out() { return &packet_->payload(); }
    Frame& u8(uint8_t v) { writeU8(out(), v); return *this; }
    Frame& u16(uint16_t v) { writeU16(out(), v); return *this; }
    Frame& u32(uint32_t v) { writeU32(out(), v); return *this; }
    // Writes sizeof h.data bytes while the callers count kHashBytes, so the two have to stay
    // equal.
    Frame& hash(const Hash128& h) { writeBytes(out(), h.data, sizeof h.data); return *this; }
    Frame& text(const char* t) { zustrwrite(t, out()); return *this; }
    // The last call on a frame: release leaves packet_ null, so no field can be written
    // afterwards. finalize has to come first, while the frame still owns the packet.
    void send() {
        packet_->finalize();
        connection_->send(packet_.release(), false);
    }

private:
    ConnectionInterface* connection_;
    std::unique_ptr<TCPPacket> packet_;
};

constexpr int kHashBytes = 16;

void sendHashOnly(ConnectionInterface* connection, uint8_t opcode, const Hash128& hash) {
    Frame f(connection, 1 + kHashBytes, opcode);
    if (!f) return;
    f.hash(hash).send();
}

void sendOpcode(ConnectionInterface* connection, uint8_t opcode) {
    Frame f(connection, 1, opcode);
    if (f) f.send();
}

// The two-byte length prefix plus the characters: "abc" takes 5 bytes, and null counts as empty
// and takes 2. Callers therefore turn null into "" before text(), so that the bytes written match.
int textBytes(const char* text) { return 2 + static_cast<int>(zu_strlen(text ? text : "")); }

// Reads through the connection, so callers check it for null first. A peer whose user record is
// not there yet counts as an old one.
bool isNewerPeer(ConnectionInterface* connection) {
    UserMeta* peer = connection->userMeta();
    return peer && peer->intTag("pr") >= 1;
}

// One name asked of a peer for a file.
struct LinkTagAsk {
    // Held by value, so an ask outlives the connection it was sent on.
    UserMeta peer;
    Hash128 hash;
    zu_str name;
};

// Oldest first; task thread only.
std::deque<LinkTagAsk>& linkTagAsks() {
    static std::deque<LinkTagAsk> asks;
    return asks;
}

// The address has to match too, so the same user seen from another address does not count as the
// peer that was asked. b must not be null.
bool samePeer(const UserMeta& a, const UserMeta* b) { return a.sameUser(b) && a.address() == b->address(); }

} // namespace

void sendHashSetRequest(ConnectionInterface* connection, const Hash128& hash) {
    // Frame copes with a null connection, but isNewerPeer runs before any frame exists.
    if (!connection) return;
    sendHashOnly(connection, isNewerPeer(connection) ? kOpCrumbHashRequest : kOpPartHashRequest, hash);
}

bool sendFileStatusRequest(ConnectionInterface* connection, Download* download) {
    if (!connection || !download || !download->partialFile()) return false;
    // An old peer is not asked about a file of exactly kPeerPartBytes or less. The false returned
    // here makes FileSourceState::connected treat the peer's bitmap as full.
    if (!isNewerPeer(connection) && download->fileSize() <= kPeerPartBytes) return false;
    Frame f(connection, 1 + kHashBytes, kOpFileStatusRequest);
    if (!f) return false;
    f.hash(download->fileHash()).send();
    return true;
}

namespace {

// 41 bytes: opcode, hash and six 32-bit offsets.
constexpr int kPartRequestBytes = 1 + kHashBytes + 6 * 4;

// All the starts go before all the ends, not in pairs. Unused slots are written as well, which
// keeps the length fixed.
void writeRanges(Frame& f, const Hash128& hash, const uint32_t starts[3], const uint32_t ends[3]) {
    f.hash(hash);
    for (int i = 0; i < 3; ++i) f.u32(starts[i]);
    for (int i = 0; i < 3; ++i) f.u32(ends[i]);
}

} // namespace

void sendPartRequest(ConnectionInterface* connection, const Hash128& hash, const uint32_t starts[3],
                     const uint32_t ends[3]) {
    Frame f(connection, kPartRequestBytes, kOpPartRequest);
    if (!f) return;
    writeRanges(f, hash, starts, ends);
    f.send();
}

void sendPartRequestWithExtra(ConnectionInterface* connection, Download* download,
                              const uint32_t starts[3], const uint32_t ends[3],
                              IProtocolHandler* attached) {
    if (!connection || !download) return;
    if (!attached) {
        sendPartRequest(connection, download->fileHash(), starts, ends);
        return;
    }
    zu_str name(attached->name() ? attached->name() : "");
    // The handler's text is fetched before the frame is opened, since its length is part of the
    // frame's size. A name "abc" with the text "x" gives 41 + 5 + 3 = 49 bytes.
    zu_str text;
    attached->requestText(download, &text);
    Frame f(connection, kPartRequestBytes + textBytes(name.c_str()) + textBytes(text.c_str()),
            kOpPartRequest);
    if (!f) return;
    writeRanges(f, download->fileHash(), starts, ends);
    f.text(name.c_str()).text(text.c_str()).send();
}

void sendCrumbHashSet(ConnectionInterface* connection, const Hash128& hash) {
    if (!connection) return;
    FileMeta* meta = TransferGateway::sharedFile(hash);
    if (!meta) {
        sendNoSuchFile(connection, hash);
        return;
    }
    // hashSetsSize has to return exactly what writeHashSets puts into the frame.
    Frame f(connection, 1 + kHashBytes + meta->hashSetsSize(), kOpCrumbHashes);
    if (!f) return;
    f.hash(hash);
    meta->writeHashSets(f.out());
    f.send();
}

void sendHashSet(ConnectionInterface* connection, const Hash128& hash) {
    if (!connection) return;
    FileMeta* meta = TransferGateway::sharedFile(hash);
    if (!meta) {
        sendNoSuchFile(connection, hash);
        return;
    }
    // The number of hashes is not written here, so partHashListSize has to cover the count that
    // writePartHashList puts before them.
    Frame f(connection, 1 + kHashBytes + meta->partHashListSize(), kOpPartHashes);
    if (!f) return;
    f.hash(hash);
    meta->writePartHashList(f.out());
    f.send();
}

void sendFileStatus(ConnectionInterface* connection, const Hash128& hash) {
    if (!connection) return;
    FileMeta* meta = TransferGateway::sharedFile(hash);
    if (!meta) {
        sendNoSuchFile(connection, hash);
        return;
    }
    // A record with a path is answered as complete: a count of 0 and no bits, 19 bytes in all.
    if (!meta->path().is_empty()) {
        Frame f(connection, 1 + kHashBytes + 2, kOpFileStatus);
        if (f) f.hash(hash).u16(0).send();
        return;
    }
    FoundDownload download(hash);
    // A shared record without a path needs a download with a partial file behind it; lacking
    // either, the peer is told there is no such file.
    PartialFile* partial = download ? download->partialFile() : nullptr;
    if (!partial) {
        sendNoSuchFile(connection, hash);
        return;
    }
    // The same peer test as in the requests picks the unit of the bits, crumbs or parts, so both
    // sides count in the same one.
    const BoolArray& bits = isNewerPeer(connection) ? partial->verifiedCrumbs() : partial->verifiedParts();
    Frame f(connection, 1 + kHashBytes + static_cast<int>(bits.byteSize()), kOpFileStatus);
    if (!f) return;
    f.hash(hash);
    bits.write(f.out());
    f.send();
}

void sendIdChange(ConnectionInterface* connection, uint32_t address, uint32_t secondAddress) {
    Frame f(connection, 1 + 8, kOpIdChange);
    if (f) f.u32(address).u32(secondAddress).send();
}

void sendCancelTransfer(ConnectionInterface* connection) { sendOpcode(connection, kOpCancelTransfer); }

void sendStartUploadRequest(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpStartUploadRequest, hash);
}

void sendAcceptUpload(ConnectionInterface* connection) { sendOpcode(connection, kOpUploadAccepted); }

void sendOutOfPartRequests(ConnectionInterface* connection) { sendOpcode(connection, kOpOutOfPartRequests); }

void sendNoSuchFile(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpNoSuchFile, hash);
}

void sendFileNameRequest(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpFileNameRequest, hash);
}

void sendFileName(ConnectionInterface* connection, const Hash128& hash, const char* name) {
    Frame f(connection, 1 + kHashBytes + textBytes(name), kOpFileName);
    if (f) f.hash(hash).text(name ? name : "").send();
}

bool isLinkTagName(const char* name) {
    // The cast matters because the marker byte is above 127 and a signed char would compare as
    // negative. The tests run left to right, so a short name stops at its terminator and nothing
    // behind it is read. A bare prefix with no name after it is refused.
    return name && static_cast<uint8_t>(name[0]) == MetaTag::kMarkerPrivate && name[1] == 0x01 &&
           name[2] != 0;
}

void sendLinkTagRequest(ConnectionInterface* connection, FileMeta* meta) {
    TransferGateway* gateway = TransferGateway::current();
    if (!connection || !meta || !gateway) return;
    std::vector<zu_str> names;
    // Starts at 19 for opcode, hash and count, then grows with each name. A handler called "abc"
    // gives a 5-byte tag name and adds 7, making 26.
    int bytes = 1 + kHashBytes + 2;
    LLIterator it(&gateway->protocolManager().handlers());
    while (void* item = it.next()) {
        auto* handler = static_cast<IProtocolHandler*>(item);
        // linkTagName only decides whether the handler takes part; the tag asked for is built from
        // name().
        if (!handler->linkTagName() || !handler->name()) continue;
        zu_str name;
        name.format("%c%c%s", MetaTag::kMarkerPrivate, 0x01, handler->name());
        if (meta->findTag(name.c_str())) continue;
        bytes += textBytes(name.c_str());
        names.push_back(name);
    }
    if (names.empty()) return;
    Frame f(connection, bytes, kOpLinkTagRequest);
    if (!f) return;
    f.hash(meta->fileHash()).u16(static_cast<uint16_t>(names.size()));
    for (const zu_str& name : names) f.text(name.c_str());
    f.send();
    // Noted only after the send, so a request that raised while being written leaves no asks
    // behind.
    if (UserMeta* peer = connection->userMeta()) {
        std::deque<LinkTagAsk>& asks = linkTagAsks();
        for (const zu_str& name : names) {
            // Room is made before adding, so the queue never exceeds kMaxLinkTagAsks; an answer to
            // a dropped ask is then no longer accepted.
            if (asks.size() >= kMaxLinkTagAsks) asks.pop_front();
            asks.push_back(LinkTagAsk{*peer, meta->fileHash(), name});
        }
    }
}

// Removes the oldest ask matching hash, name and peer. A name asked twice has two entries and so
// accepts two answers.
bool takeLinkTagAsk(const UserMeta* peer, const Hash128& hash, const char* name) {
    if (!peer || !name) return false;
    std::deque<LinkTagAsk>& asks = linkTagAsks();
    for (auto it = asks.begin(); it != asks.end(); ++it) {
        if (!it->hash.equals(hash) || zu_strcmp(it->name.c_str(), name) != 0 || !samePeer(it->peer, peer)) continue;
        // erase invalidates the iterator, so the loop must not go on after it.
        asks.erase(it);
        return true;
    }
    return false;
}

void clearLinkTagAsks() { linkTagAsks().clear(); }

void sendLinkTag(ConnectionInterface* connection, const Hash128& hash, const char* name, const char* value) {
    Frame f(connection, 1 + kHashBytes + textBytes(name) + textBytes(value), kOpLinkTag);
    // Null name or value goes out as an empty string, as textBytes counted it.
    if (f) f.hash(hash).text(name ? name : "").text(value ? value : "").send();
}

void sendSourceOffer(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpSourceOffer, hash);
}

void sendQueueRank(ConnectionInterface* connection, uint32_t rank) {
    Frame f(connection, 1 + 4, kOpQueueRank);
    if (f) f.u32(rank).send();
}

void sendAddressRequest(ConnectionInterface* connection) { sendOpcode(connection, kOpAddressRequest); }

void sendAddressAnswer(ConnectionInterface* connection, uint32_t address, uint16_t port) {
    Frame f(connection, 1 + 6, kOpAddressAnswer);
    if (f) f.u32(address).u16(port).send();
}

void sendCallbackRequest(ConnectionInterface* connection, const Hash128& clientId, uint32_t address,
                         uint16_t port) {
    Frame f(connection, 1 + kHashBytes + 7, kOpCallbackRequest);
    // The closing byte is a constant 1, which makes this message 24 bytes; the relayed form
    // carries the same fields without it and takes 23.
    if (f) f.hash(clientId).u32(address).u16(port).u8(1).send();
}

void sendConnectBack(ConnectionInterface* connection, uint32_t address, uint16_t port, uint8_t kind) {
    Frame f(connection, 1 + 7, kOpConnectBack);
    if (f) f.u32(address).u16(port).u8(kind).send();
}

void sendCallbackRelayed(ConnectionInterface* connection, const Hash128& clientId, uint32_t address,
                         uint16_t port) {
    Frame f(connection, 1 + kHashBytes + 6, kOpCallbackRelayed);
    if (f) f.hash(clientId).u32(address).u16(port).send();
}

void sendCallbackUnknown(ConnectionInterface* connection, const Hash128& clientId) {
    sendHashOnly(connection, kOpCallbackUnknown, clientId);
}

void sendSourceAnnounce(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpSourceAnnounce, hash);
}

void sendSourceAnnounceSeen(ConnectionInterface* connection, const Hash128& hash) {
    sendHashOnly(connection, kOpSourceAnnounceSeen, hash);
}

void sendCrumbAvailable(ConnectionInterface* connection, const Hash128& hash, uint32_t crumb) {
    Frame f(connection, 1 + kHashBytes + 4, kOpCrumbAvailable);
    if (f) f.hash(hash).u32(crumb).send();
}

void sendConnectedAddress(ConnectionInterface* connection, uint32_t address) {
    Frame f(connection, 1 + 4, kOpConnectedAddress);
    if (f) f.u32(address).send();
}

void sendSourceLocation(ConnectionInterface* connection, const Hash128& hash, const char* location) {
    Frame f(connection, 1 + kHashBytes + textBytes(location), kOpSourceLocation);
    if (f) f.hash(hash).text(location ? location : "").send();
}
