// The serverless network's datagrams: one writer (send<Message>) and one
// reader (read<Message>) per message type, and the table of the shortest
// form of each type that the socket checks before any handler runs.
//
// FRAME: u8 protocol byte 0xE3, u8 type (10..38), the payload. All integers
// little-endian, unaligned; each writer declares its exact body (type byte
// + payload) and the datagram is 1 + body bytes. Node record, 23 bytes:
// id (16), u32 IPv4 (first octet in the lowest byte), u16 UDP port, u8 type.
//
// LENGTHS: fits() answers whether a payload of n bytes can hold its type's
// layout: at least the fixed fields, and for the lists (11: u16 n at 0;
// 15: u8 n at 16) the n records the count claims. Bytes after a layout are
// ignored, except for the call-back request (24), which has exactly two
// forms. A type outside the table has no minimum.
//
// RECEIVED NODES: a node record read from 10, 11, 12 or 15 gets the local
// type 1, whatever type byte it carries, so that a sender cannot make its
// records outrank contacts that answered; other records keep their byte.
//
// VERIFY CHECK WORD (31, 32): HVConnection::applyHelloCheck seeded with
// HVConnection::kVerifyCheckSeed over datagram bytes 0..44 (protocol byte
// and type included), the word little-endian in bytes 45..48; the same as
// Python's zlib.crc32(d[:45], 0x4B564C4E).
//
// Readers answer false, with their outputs undefined, for a payload that
// does not hold the layout; they never raise. Writers do nothing for a null
// annex. Task thread only (the annex's queue takes any thread).
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "serverless/node.h"

class NodeList;
class Service;
class ServiceSearch;
class UDPAnnex;
class UDPDynamicAnnex;
struct UDPMessage;
class GrelmServer;
class Booter;
class GrelmReplyServer;
class BuddyList;
class FirewallTask;

namespace GrelmDatagram {

constexpr uint8_t kProtocol = 0xE3;

enum Type : int {
    kConnect = 10,
    kConnectReply = 11,
    kPublicize = 12,
    kPublicizeAck = 13,
    kRouteRequest = 14,
    kRouteReply = 15,
    kSearch = 16,
    kSearchResult = 17,
    kSearchEnd = 18,
    kPublish = 19,
    kPublishAck = 20,
    kBuddyRequestFirstForm = 21,
    kBuddyAccepted = 22,
    kBuddyRefused = 23,
    kCallBack = 24,
    kCallBackRelayed = 25,
    kCallBackUnknown = 26,
    kFirewallTest = 27,
    kYourAddress = 28,
    kFirewallOpen = 29,
    kFirewallClosed = 30,
    kVerify = 31,
    kVerifyReply = 32,
    kSuspect = 33,
    kBuddyCountRequest = 34,
    kBuddyCountReply = 35,
    kBuddyRequest = 36,
    kCallBackByPort = 37,
    kCallBackBuddyAddress = 38,
};

// Payload bytes of the two call-back request forms: id + port (what this
// client sends) and id + a whole node record + port.
constexpr int kCallBackShort = 18;
constexpr int kCallBackLong = 25;
// The protocol version the buddy request carries.
constexpr int kBuddyProtocolVersion = 2;
// A verify datagram: 49 bytes, the check word at 45.
constexpr int kVerifyDatagram = 49;

// The fixed payload bytes of a type (after the type byte); -1 outside the
// table.
int minimumPayload(int type);
// Whether the payload (length bytes after the type byte) holds the type's
// layout (see LENGTHS above).
bool fits(int type, const char* payload, int length);

// Handlers of every type, as the serverless network registers them; a null
// handler leaves its types without one.
void registerHandlers(UDPDynamicAnnex* annex, GrelmServer* server, Booter* booter,
                      GrelmReplyServer* replies, BuddyList* buddies, FirewallTask* firewall);

// ---- writers: to the raw IPv4 and UDP port.
void sendConnect(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own);
// n = the count of contacts + 1; own goes last.
void sendConnectReply(UDPAnnex* annex, uint32_t ipv4, int port, NodeList& contacts, const Node& own);
void sendPublicize(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own);
void sendPublicizeAck(UDPAnnex* annex, uint32_t ipv4, int port);
void sendRouteRequest(UDPAnnex* annex, uint32_t ipv4, int port, int wanted, const Hash128& target);
void sendRouteReply(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, NodeList& nodes);
void sendSearch(UDPAnnex* annex, uint32_t ipv4, int port, ServiceSearch* search);
void sendSearchResult(UDPAnnex* annex, uint32_t ipv4, int port, Service* entry);
void sendSearchEnd(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& searchId, int position,
                   int total);
void sendPublish(UDPAnnex* annex, uint32_t ipv4, int port, Service* entry);
// count above 254 goes as 255 ("more").
void sendPublishAck(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& serviceId, int count);
void sendBuddyRequestFirstForm(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own);
void sendBuddyAccepted(UDPAnnex* annex, uint32_t ipv4, int port, int doorPort);
void sendBuddyRefused(UDPAnnex* annex, uint32_t ipv4, int port);
// The short form: target id, door port.
void sendCallBack(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, int doorPort);
void sendCallBackRelayed(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target);
void sendCallBackUnknown(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target);
void sendFirewallTest(UDPAnnex* annex, uint32_t ipv4, int port, int doorPort);
void sendYourAddress(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t seenIpv4);
void sendFirewallOpen(UDPAnnex* annex, uint32_t ipv4, int port);
void sendFirewallClosed(UDPAnnex* annex, uint32_t ipv4, int port);
// Version, the record, 16 filler bytes from the process's generator, the
// check word.
void sendVerify(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t version, const Node& own);
void sendVerifyReply(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t version, const Node& seen);
void sendSuspect(UDPAnnex* annex, uint32_t ipv4, int port, const Node& silent);
void sendBuddyCountRequest(UDPAnnex* annex, uint32_t ipv4, int port);
void sendBuddyCountReply(UDPAnnex* annex, uint32_t ipv4, int port, uint32_t buddies);
void sendBuddyRequest(UDPAnnex* annex, uint32_t ipv4, int port, const Node& own);
void sendCallBackByPort(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target, int tcpPort);
void sendCallBackBuddyAddress(UDPAnnex* annex, uint32_t ipv4, int port, const Hash128& target,
                              uint32_t targetIpv4, int targetUdpPort);

// ---- readers: the message's stream stands after the type byte.
// 10, 12: the record, typed 1.
bool readConnect(UDPMessage* m, Node& sender);
// 12 also hands on where the datagram came from.
bool readPublicize(UDPMessage* m, Node& sender, uint32_t& fromIpv4, int& fromPort);
// 11: every record appended, typed 1.
bool readConnectReply(UDPMessage* m, NodeList& out);
bool readRouteRequest(UDPMessage* m, int& wanted, Hash128& target);
// 15: the target, every record appended, typed 1.
bool readRouteReply(UDPMessage* m, Hash128& target, NodeList& out);
bool readSearch(UDPMessage* m, ServiceSearch* search);
// 17, 19: the entry's ids and tags.
bool readSearchResult(UDPMessage* m, Service* entry);
bool readPublish(UDPMessage* m, Service* entry);
bool readSearchEnd(UDPMessage* m, Hash128& searchId, int& position, int& total);
bool readPublishAck(UDPMessage* m, Hash128& serviceId, int& count);
// 21: only the id of the record is kept.
bool readBuddyRequestFirstForm(UDPMessage* m, Hash128& id);
// 22, 27: the u16 door port.
bool readBuddyAccepted(UDPMessage* m, int& doorPort);
bool readFirewallTest(UDPMessage* m, int& doorPort);
// 24, either form; any other length is refused.
bool readCallBack(UDPMessage* m, Hash128& target, int& doorPort);
// 25, 26.
bool readCallBackAnswer(UDPMessage* m, Hash128& target);
bool readYourAddress(UDPMessage* m, uint32_t& ipv4);
// 31, 32: checkOk tells whether the check word is right; the record keeps
// its type byte.
bool readVerify(UDPMessage* m, uint32_t& version, Node& node, bool& checkOk);
// 33: the record as sent.
bool readSuspect(UDPMessage* m, Node& silent);
bool readBuddyCountReply(UDPMessage* m, uint32_t& buddies);
// 36: the version and the id (the address is the datagram's source).
bool readBuddyRequest(UDPMessage* m, int& version, Hash128& id);
bool readCallBackByPort(UDPMessage* m, Hash128& target, int& tcpPort);
bool readCallBackBuddyAddress(UDPMessage* m, Hash128& target, uint32_t& targetIpv4, int& targetUdpPort);

}  // namespace GrelmDatagram
