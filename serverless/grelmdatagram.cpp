/*
 * Encodes and decodes the serverless messages, with one path for each direction. A writer declares
 * its payload size to a Writer, appends the fields in wire order and hands the packet to the
 * annex's queue. A reader goes through readLayout, which compares the payload length with the
 * type's layout before any field is read and turns a raised zu_err into false. The size table, the
 * writers and the readers each state the layouts on their own, so a layout change has to be made
 * in all three.
 */
#include "serverless/grelmdatagram.h"

#include <cstring>

#include "net/hvconnection.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "net/udpannex.h"
#include "serverless/grelmhandlers.h"
#include "serverless/service.h"
#include "serverless/servicesearch.h"
#include "zumin/error.h"
#include "zumin/random.h"
#include "zumin/tcpip.h"

namespace GrelmDatagram {

namespace {

// minimumPayload() indexes the table by type minus kFirstType, so the rows must stay in the order
// of the types. The array length follows from the two bounds, 38 - 10 + 1 = 29. If kLastType grows
// without a new row, the language fills the gap with 0 and an empty payload passes for that type.
constexpr int kFirstType = kConnect;
constexpr int kLastType = kCallBackBuddyAddress;
constexpr int R = Node::kRecordSize;

// Fixed payload bytes of types 10..38, in order.
constexpr int kMinimum[kLastType - kFirstType + 1] = {
    R,            // 10 connect: own record
    2,            // 11 connect reply: u16 n, n records
    R,            // 12 publicize
    0,            // 13 publicize acknowledgement
    17,           // 14 route request: u8 wanted, target
    17,           // 15 route reply: target, u8 n, n records
    21,           // 16 search: id, flag, [expression], u16 start, u16 maximum
    36,           // 17 search result: two ids, u32 tag count, tags
    20,           // 18 search end: id, u16 position, u16 total
    36,           // 19 publish
    17,           // 20 publish acknowledgement: id, u8 count
    R,            // 21 buddy request, first form
    2,            // 22 buddy accepted: u16 door port
    0,            // 23 buddy refused
    kCallBackShort,  // 24 call-back request (two forms)
    16,           // 25 call-back relayed
    16,           // 26 call-back target unknown
    2,            // 27 firewall test request: u16 door port
    4,            // 28 your address: u32
    0,            // 29 reachable
    0,            // 30 not reachable
    kVerifyDatagram - 2,  // 31 verify
    kVerifyDatagram - 2,  // 32 verify reply
    R,            // 33 suspect node
    0,            // 34 buddy count request
    4,            // 35 buddy count reply
    2 + R,        // 36 buddy request: u16 version, own record
    18,           // 37 call-back request by port: target, u16 port
    22,           // 38 call-back buddy address: target, u32 IPv4, u16 port
};

// A datagram being written: the protocol byte is in, the stream stands at
// the type byte.
class Writer {
public:
    // payload leaves out the type byte, which the 1 + adds; the protocol byte is handed over
    // separately. A route request declares 17, giving a body of 18 and a datagram of 19 bytes. The
    // declared size must equal what is written afterwards.
    Writer(int type, int payload, uint32_t ipv4, int port)
        : packet_(new UDPPacket(1 + payload, ipv4, port, kProtocol)) {
        u8(type);
    }
    // Frees a packet that was never sent, for instance when writing a field raises. After send()
    // the pointer is null and this does nothing.
    ~Writer() { delete packet_; }
    // The Writer is the packet's only owner until send(); a copy would delete the same packet
    // twice.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void bytes(const void* p, unsigned n) { packet_->payload().write(p, n); }
    void u8(int v) {
        // Keeps the low 8 bits, so 300 would go out as 44. sendRouteReply() and sendPublishAck()
        // limit their counts before they come here.
        const uint8_t b = static_cast<uint8_t>(v);
        bytes(&b, 1);
    }
    void u16(int v) {
        // Shifting puts the low byte first whatever the host's byte order: 300 goes out as 0x2C
        // 0x01. Bits above the sixteenth are dropped.
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        bytes(b, 4);
    }
    void id(const Hash128& h) { bytes(h.data, 16); }
    void node(const Node& n) { n.toNetwork(&packet_->payload()); }
    zu_file* stream() { return &packet_->payload(); }
    UDPPacket* packet() { return packet_; }

    // Queues the datagram on the annex (or drops it for none).
    void send(UDPAnnex* annex) {
        // The pointer is cleared before the packet is handed over, so the destructor cannot free
        // what the queue now holds. No field may be written after this, as the field methods would
        // go through the null pointer.
        UDPPacket* p = packet_;
        packet_ = nullptr;
        if (annex)
            annex->queueDatagram(p);
        else
            delete p;
    }

private:
    UDPPacket* packet_;
};

// Only the type byte.
void sendBare(UDPAnnex* annex, int type, uint32_t ipv4, int port) {
    // Returning here saves building a packet that send() would only delete again.
    if (!annex) return;
    Writer w(type, 0, ipv4, port);
    w.send(annex);
}

void sendRecord(UDPAnnex* annex, int type, uint32_t ipv4, int port, const Node& node) {
    if (!annex) return;
    Writer w(type, R, ipv4, port);
    w.node(node);
    w.send(annex);
}

void sendId(UDPAnnex* annex, int type, uint32_t ipv4, int port, const Hash128& id) {
    if (!annex) return;
    Writer w(type, 16, ipv4, port);
    w.id(id);
    w.send(annex);
}

void sendU16(UDPAnnex* annex, int type, uint32_t ipv4, int port, int v) {
    if (!annex) return;
    Writer w(type, 2, ipv4, port);
    w.u16(v);
    w.send(annex);
}

void sendU32(UDPAnnex* annex, int type, uint32_t ipv4, int port, uint32_t v) {
    if (!annex) return;
    Writer w(type, 4, ipv4, port);
    w.u32(v);
    w.send(annex);
}

void sendEntry(UDPAnnex* annex, int type, uint32_t ipv4, int port, Service* entry) {
    if (!annex || !entry) return;
    // The size is declared before the entry is written, so byteSize() must agree with what
    // toNetwork() produces, and the entry must not change between the two calls.
    Writer w(type, entry->byteSize(), ipv4, port);
    entry->toNetwork(w.stream());
    w.send(annex);
}

// 31 and 32 share one layout; the check word is written last, over the
// bytes before it.
void sendVerifyForm(UDPAnnex* annex, int type, uint32_t ipv4, int port, uint32_t version, const Node& n) {
    if (!annex) return;
    // 49 - 2 = 47 payload bytes: version 4, record 23, filler 16, check word 4.
    Writer w(type, kVerifyDatagram - 2, ipv4, port);
    w.u32(version);
    w.node(n);
    // The filler lies inside the range the check word covers, so it has to be in place before the
    // word is computed.
    for (int i = 0; i < 4; ++i) w.u32(static_cast<uint32_t>(zu_random(2147483647)));
    // Reserves the last four bytes, so that the datagram has its full length when the check word
    // is put in.
    w.u32(0);
    UDPPacket* p = w.packet();
    // The check runs over 49 bytes from the protocol byte on, so the length is confirmed first. It
    // has to happen before send(), which gives the packet away.
    if (p->length() == kVerifyDatagram)
        HVConnection::applyHelloCheck(p->payload().memory_at(0), kVerifyDatagram,
                                      HVConnection::kVerifyCheckSeed);
    w.send(annex);
}

// The payload of the message: the bytes after its type byte.
const char* payloadOf(UDPMessage* m) {
    if (!m || !m->stream) return nullptr;
    // Looks at the stream's current position without moving it. This is the start of the payload
    // only while nothing has been read, so the layout test must come before the first read.
    return m->stream->memory_at(m->stream->tell());
}

// True when the message holds the type's layout; the reader may go on.
bool holds(UDPMessage* m, int type) {
    if (!m || !m->stream || m->length < 0) return false;
    return fits(type, payloadOf(m), m->length);
}

Node receivedNode(zu_file* f) {
    Node n;
    // Raising instead of returning a flag spares the list readers a test per record; readLayout()
    // catches it and answers false.
    if (!n.fromNetwork(f)) zu_error_at("serverless/grelmdatagram", 1)("short node record");
    // Set after the read, because fromNetwork() fills in the record's own type byte.
    n.type = 1;
    return n;
}

int readU16At(const char* p) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be extended
    // with ones and spoil the sum. The bytes 0x2C 0x01 give 300.
    return static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8);
}

}  // namespace

int minimumPayload(int type) {
    // -1 keeps "no such type" apart from 0, which is a known type with an empty payload.
    if (type < kFirstType || type > kLastType) return -1;
    return kMinimum[type - kFirstType];
}

bool fits(int type, const char* payload, int length) {
    const int minimum = minimumPayload(type);
    // A type without a row passes with any length from 0 up, so a true answer does not prove that
    // the type is known.
    if (minimum < 0) return length >= 0;
    if (length < minimum) return false;
    // Here the length must match exactly: 20 bytes exceed the minimum of 18 but are neither form,
    // so they are refused.
    if (type == kCallBack) return length == kCallBackShort || length == kCallBackLong;
    // The list tests below look into the payload, so a null pointer is accepted only for types
    // with no fixed bytes.
    if (!payload) return minimum == 0;
    // The minimum of 2 has already assured the count bytes. A count of 3 needs 2 + 23 * 3 = 71
    // bytes: 70 are refused, 75 pass with four left over.
    if (type == kConnectReply) return 2 + R * int64_t(readU16At(payload)) <= length;
    // The count follows the 16-byte target. A count of 2 needs 17 + 23 * 2 = 63 bytes.
    if (type == kRouteReply) return 17 + R * int64_t(static_cast<uint8_t>(payload[16])) <= length;
    return true;
}

void registerHandlers(UDPDynamicAnnex* annex, GrelmServer* server, Booter* booter,
                      GrelmReplyServer* replies, BuddyList* buddies, FirewallTask* firewall) {
    if (!annex) return;
    // Types are grouped by the object that receives them, not by number: both verify forms go to
    // server, while the connect reply below is the booter's alone.
    for (int t : {kConnect, kPublicize, kRouteRequest, kSearch, kPublish, kVerify, kVerifyReply,
                  kSuspect, kBuddyCountRequest})
        annex->setHandler(t, server);
    annex->setHandler(kConnectReply, booter);
    for (int t : {kPublicizeAck, kRouteReply, kSearchResult, kSearchEnd, kPublishAck,
                  kCallBackRelayed, kCallBackUnknown, kCallBackBuddyAddress})
        annex->setHandler(t, replies);
    for (int t : {kBuddyRequestFirstForm, kCallBack, kFirewallTest, kBuddyRequest, kCallBackByPort})
        annex->setHandler(t, buddies);
    for (int t : {kBuddyAccepted, kBuddyRefused, kYourAddress, kFirewallOpen, kFirewallClosed})
        annex->setHandler(t, firewall);
}

// ---------------------------------------------------------------- writers

void sendConnect(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own) {
    sendRecord(annex, kConnect, ipv4, port, own);
}

void sendConnectReply(UDPAnnex* annex, uint32_t ipv4, int port, NodeList& contacts, const Node& own) {
    if (!annex) return;
    // The own record is counted too, so an empty contact list still sends one record. With 20
    // contacts n is 21 and the payload is 2 + 23 * 21 = 485 bytes.
    const int n = contacts.count() + 1;
    Writer w(kConnectReply, 2 + R * n, ipv4, port);
    w.u16(n);
    for (int i = 0; i < contacts.count(); ++i) w.node(*contacts.nodeAt(i));
    w.node(own);
    w.send(annex);
}

void sendPublicize(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own) {
    sendRecord(annex, kPublicize, ipv4, port, own);
}

void sendPublicizeAck(UDPAnnex* annex, uint32_t ipv4, int port) { sendBare(annex, kPublicizeAck, ipv4, port); }

void sendRouteRequest(UDPAnnex* annex, uint32_t ipv4, int port, int wanted, const Hash128& target) {
    if (!annex) return;
    Writer w(kRouteRequest, 17, ipv4, port);
    w.u8(wanted);
    w.id(target);
    w.send(annex);
}

void sendRouteReply(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, NodeList& nodes) {
    if (!annex) return;
    // The count has one byte on the wire, so a longer list is cut: of 300 nodes the first 255 go
    // out. The size, the count byte and the loop all use the cut number and so agree.
    const int n = nodes.count() > 255 ? 255 : nodes.count();
    Writer w(kRouteReply, 17 + R * n, ipv4, port);
    w.id(target);
    w.u8(n);
    for (int i = 0; i < n; ++i) w.node(*nodes.nodeAt(i));
    w.send(annex);
}

void sendSearch(UDPAnnex* annex, uint32_t ipv4, int port, ServiceSearch* search) {
    if (!annex || !search) return;
    // A search varies in length with its optional expression, so byteSize() must match what
    // write() puts out.
    Writer w(kSearch, search->byteSize(), ipv4, port);
    search->write(w.stream());
    w.send(annex);
}

void sendSearchResult(UDPAnnex* annex, uint32_t ipv4, int port, Service* entry) {
    sendEntry(annex, kSearchResult, ipv4, port, entry);
}

void sendSearchEnd(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& searchId, int position,
                   int total) {
    if (!annex) return;
    Writer w(kSearchEnd, 20, ipv4, port);
    w.id(searchId);
    w.u16(position);
    w.u16(total);
    w.send(annex);
}

void sendPublish(UDPAnnex* annex, uint32_t ipv4, int port, Service* entry) {
    sendEntry(annex, kPublish, ipv4, port, entry);
}

void sendPublishAck(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& serviceId, int count) {
    if (!annex) return;
    Writer w(kPublishAck, 17, ipv4, port);
    w.id(serviceId);
    // Limits the count to one byte: -1 goes as 0, 254 as itself, 255 and 1000 both as 255.
    w.u8(count < 0 ? 0 : (count > 254 ? 255 : count));
    w.send(annex);
}

void sendBuddyRequestFirstForm(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own) {
    sendRecord(annex, kBuddyRequestFirstForm, ipv4, port, own);
}

void sendBuddyAccepted(UDPAnnex* annex, uint32_t ipv4, int port, int doorPort) {
    sendU16(annex, kBuddyAccepted, ipv4, port, doorPort);
}

void sendBuddyRefused(UDPAnnex* annex, uint32_t ipv4, int port) { sendBare(annex, kBuddyRefused, ipv4, port); }

void sendCallBack(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, int doorPort) {
    if (!annex) return;
    // readCallBack() tells the two forms apart by length alone, so an extra byte here would make
    // the request unreadable.
    Writer w(kCallBack, kCallBackShort, ipv4, port);
    w.id(target);
    w.u16(doorPort);
    w.send(annex);
}

void sendCallBackRelayed(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target) {
    sendId(annex, kCallBackRelayed, ipv4, port, target);
}

void sendCallBackUnknown(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target) {
    sendId(annex, kCallBackUnknown, ipv4, port, target);
}

void sendFirewallTest(UDPAnnex* annex, uint32_t ipv4, int port, int doorPort) {
    sendU16(annex, kFirewallTest, ipv4, port, doorPort);
}

void sendYourAddress(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t seenIpv4) {
    sendU32(annex, kYourAddress, ipv4, port, seenIpv4);
}

void sendFirewallOpen(UDPAnnex* annex, uint32_t ipv4, int port) { sendBare(annex, kFirewallOpen, ipv4, port); }

void sendFirewallClosed(UDPAnnex* annex, uint32_t ipv4, int port) {
    sendBare(annex, kFirewallClosed, ipv4, port);
}

void sendVerify(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t version, const Node& own) {
    sendVerifyForm(annex, kVerify, ipv4, port, version, own);
}

// Shares the layout of sendVerify(). The check word covers the type byte, so it must be computed
// anew for a reply even when the fields are the same.
void sendVerifyReply(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t version, const Node& seen) {
    sendVerifyForm(annex, kVerifyReply, ipv4, port, version, seen);
}

void sendSuspect(UDPAnnex* annex, uint32_t ipv4, int port, const Node& silent) {
    sendRecord(annex, kSuspect, ipv4, port, silent);
}

void sendBuddyCountRequest(UDPAnnex* annex, uint32_t ipv4, int port) {
    sendBare(annex, kBuddyCountRequest, ipv4, port);
}

void sendBuddyCountReply(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t buddies) {
    sendU32(annex, kBuddyCountReply, ipv4, port, buddies);
}

void sendBuddyRequest(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own) {
    if (!annex) return;
    Writer w(kBuddyRequest, 2 + R, ipv4, port);
    // The version comes before the record, making 25 payload bytes against the 23 of the first
    // form, which carries the record alone.
    w.u16(kBuddyProtocolVersion);
    w.node(own);
    w.send(annex);
}

void sendCallBackByPort(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, int tcpPort) {
    if (!annex) return;
    Writer w(kCallBackByPort, 18, ipv4, port);
    w.id(target);
    w.u16(tcpPort);
    w.send(annex);
}

void sendCallBackBuddyAddress(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target,
                              uint32_t targetIpv4, int targetUdpPort) {
    if (!annex) return;
    Writer w(kCallBackBuddyAddress, 22, ipv4, port);
    w.id(target);
    w.u32(targetIpv4);
    w.u16(targetUdpPort);
    w.send(annex);
}

// ---------------------------------------------------------------- readers
// Each checks the layout first, then reads the fields in order; a read
// that still fails (a tag, an expression) answers false.

namespace {

template <typename Read>
bool readLayout(UDPMessage* m, int type, Read read) {
    // Only the length is held against type; the message's opcode is not compared. The caller must
    // pick the reader that matches, and the readers that serve two types test the opcode
    // themselves.
    if (!holds(m, type)) return false;
    try {
        // The length test cannot vouch for variable parts such as tags, so the read can still
        // return false or raise. By then some outputs may already be written.
        return read(m->stream);
    } catch (zu_err&) {
        return false;
    }
}

// A list of n records after the fields before it, each typed 1.
void readReceivedNodes(zu_file* f, int n, NodeList& out) {
    // n comes from the wire, but fits() has confirmed that so many records are present, which
    // bounds the loop by the datagram's size. Records are appended to what out already holds, and
    // a failure midway leaves the earlier ones there.
    for (int i = 0; i < n; ++i) {
        Node node = receivedNode(f);
        out.addCopy(&node, false);
    }
}

}  // namespace

bool readConnect(UDPMessage* m, Node& sender) {
    return readLayout(m, kConnect, [&](zu_file* f) {
        sender = receivedNode(f);
        return true;
    });
}

bool readPublicize(UDPMessage* m, Node& sender, uint32_t& fromIpv4, int& fromPort) {
    // This reader also takes the datagram's source, so it needs the sender as well as the payload.
    if (!m || !m->sender) return false;
    return readLayout(m, kPublicize, [&](zu_file* f) {
        sender = receivedNode(f);
        fromIpv4 = addressToIp(m->sender);
        fromPort = m->sender->port();
        return true;
    });
}

bool readConnectReply(UDPMessage* m, NodeList& out) {
    return readLayout(m, kConnectReply, [&](zu_file* f) {
        // The count is read as an argument, so the stream stands at the first record when the loop
        // starts.
        readReceivedNodes(f, f->read_16(), out);
        return true;
    });
}

bool readRouteRequest(UDPMessage* m, int& wanted, Hash128& target) {
    return readLayout(m, kRouteRequest, [&](zu_file* f) {
        wanted = f->read_8();
        f->readAll(target.data, 16);
        return true;
    });
}

bool readRouteReply(UDPMessage* m, Hash128& target, NodeList& out) {
    return readLayout(m, kRouteReply, [&](zu_file* f) {
        f->readAll(target.data, 16);
        // With the target taken, the next byte is the count, at payload offset 16.
        readReceivedNodes(f, f->read_8(), out);
        return true;
    });
}

bool readSearch(UDPMessage* m, ServiceSearch* search) {
    // The table's 21 bytes are a search without an expression; whether a longer one is complete
    // shows only in read(). A null search answers false before the message is looked at.
    return search && readLayout(m, kSearch, [&](zu_file* f) { return search->read(f); });
}

bool readSearchResult(UDPMessage* m, Service* entry) {
    // The 36 bytes tested beforehand cover the two ids and the tag count; the tags themselves are
    // judged by fromNetwork().
    return entry && readLayout(m, kSearchResult, [&](zu_file* f) { return entry->fromNetwork(f); });
}

bool readPublish(UDPMessage* m, Service* entry) {
    return entry && readLayout(m, kPublish, [&](zu_file* f) { return entry->fromNetwork(f); });
}

bool readSearchEnd(UDPMessage* m, Hash128& searchId, int& position, int& total) {
    return readLayout(m, kSearchEnd, [&](zu_file* f) {
        f->readAll(searchId.data, 16);
        position = f->read_16();
        total = f->read_16();
        return true;
    });
}

bool readPublishAck(UDPMessage* m, Hash128& serviceId, int& count) {
    return readLayout(m, kPublishAck, [&](zu_file* f) {
        f->readAll(serviceId.data, 16);
        count = f->read_8();
        return true;
    });
}

bool readBuddyRequestFirstForm(UDPMessage* m, Hash128& id) {
    return readLayout(m, kBuddyRequestFirstForm, [&](zu_file* f) {
        Node node;
        // The whole record is parsed into a local, and the id is handed out only if that
        // succeeded.
        if (!node.fromNetwork(f)) return false;
        id = node.id;
        return true;
    });
}

bool readBuddyAccepted(UDPMessage* m, int& doorPort) {
    return readLayout(m, kBuddyAccepted, [&](zu_file* f) {
        doorPort = f->read_16();
        return true;
    });
}

bool readFirewallTest(UDPMessage* m, int& doorPort) {
    return readLayout(m, kFirewallTest, [&](zu_file* f) {
        doorPort = f->read_16();
        return true;
    });
}

bool readCallBack(UDPMessage* m, Hash128& target, int& doorPort) {
    return readLayout(m, kCallBack, [&](zu_file* f) {
        f->readAll(target.data, 16);
        // The long form puts the rest of a node record (IPv4, port, type)
        // between the id and the port.
        if (m->length == kCallBackLong) {
            // 23 - 16 = 7 bytes, so the long form adds up to 16 + 7 + 2 = 25. Without the skip the
            // port would be taken from the IPv4 bytes.
            char skipped[R - 16];
            f->readAll(skipped, sizeof skipped);
        }
        doorPort = f->read_16();
        return true;
    });
}

bool readCallBackAnswer(UDPMessage* m, Hash128& target) {
    // The opcode is passed on as the layout's type, so it is limited to the two answers first;
    // otherwise another type's payload could be read as a target id.
    if (!m || (m->opcode != kCallBackRelayed && m->opcode != kCallBackUnknown)) return false;
    return readLayout(m, m->opcode, [&](zu_file* f) {
        f->readAll(target.data, 16);
        return true;
    });
}

bool readYourAddress(UDPMessage* m, uint32_t& ipv4) {
    return readLayout(m, kYourAddress, [&](zu_file* f) {
        ipv4 = f->read_32();
        return true;
    });
}

bool readVerify(UDPMessage* m, uint32_t& version, Node& node, bool& checkOk) {
    // One reader serves both verify forms, so the opcode is checked here before it selects the
    // layout.
    if (!m || (m->opcode != kVerify && m->opcode != kVerifyReply)) return false;
    return readLayout(m, m->opcode, [&](zu_file* f) {
        // The word covers the frame too: the bytes before the stream's
        // position.
        const unsigned at = f->tell();
        // Steps back over the protocol and type bytes to the datagram's start. The layout test has
        // assured 47 payload bytes, so 2 + 47 = 49 can be copied from there.
        const char* datagram = at >= 2 ? f->memory_at(at - 2) : nullptr;
        if (!datagram) return false;
        char copy[kVerifyDatagram];
        memcpy(copy, datagram, sizeof copy);
        // The check works on a copy because it writes the word into its buffer, as
        // sendVerifyForm() relies on. A wrong word does not make the read fail: the caller has to
        // look at checkOk as well as the return value.
        checkOk = HVConnection::applyHelloCheck(copy, kVerifyDatagram, HVConnection::kVerifyCheckSeed);
        version = f->read_32();
        // The filler and the check word after the record stay unread.
        return node.fromNetwork(f);
    });
}

bool readSuspect(UDPMessage* m, Node& silent) {
    // Uses fromNetwork() directly, not receivedNode(), which would replace the type byte with 1.
    return readLayout(m, kSuspect, [&](zu_file* f) { return silent.fromNetwork(f); });
}

bool readBuddyCountReply(UDPMessage* m, uint32_t& buddies) {
    return readLayout(m, kBuddyCountReply, [&](zu_file* f) {
        buddies = f->read_32();
        return true;
    });
}

bool readBuddyRequest(UDPMessage* m, int& version, Hash128& id) {
    return readLayout(m, kBuddyRequest, [&](zu_file* f) {
        // Takes 2 + 16 = 18 of the 25 bytes; the record's IPv4, port and type are left in the
        // stream.
        version = f->read_16();
        f->readAll(id.data, 16);
        return true;
    });
}

bool readCallBackByPort(UDPMessage* m, Hash128& target, int& tcpPort) {
    return readLayout(m, kCallBackByPort, [&](zu_file* f) {
        f->readAll(target.data, 16);
        tcpPort = f->read_16();
        return true;
    });
}

bool readCallBackBuddyAddress(UDPMessage* m, Hash128& target, uint32_t& targetIpv4, int& targetUdpPort) {
    return readLayout(m, kCallBackBuddyAddress, [&](zu_file* f) {
        // The order mirrors sendCallBackBuddyAddress(): 16 + 4 + 2 = 22 bytes, all assured by the
        // length test.
        f->readAll(target.data, 16);
        targetIpv4 = f->read_32();
        targetUdpPort = f->read_16();
        return true;
    });
}

}  // namespace GrelmDatagram
