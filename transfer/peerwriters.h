// Writers of the peer transfer protocol: one function per outgoing message,
// each asking the connection for a frame of exactly the message's length,
// writing the opcode and the fields in order (little-endian) and handing
// the frame to the connection's send with the no-relay flag clear. A null
// connection makes every writer do nothing. The layouts, after the opcode
// (opcodes in transfer/peermessages.h):
//   0x47  hash, u32 start1..3, u32 end1..3 [, string16 handler, string16 text]
//   0x48, 0x4F, 0x51, 0x54, 0x58, 0x5B, 0x65, 0x69   hash
//   0x4D  u32 address, u32 second address
//   0x50  hash, bits            0x52  hash, u16 n, n part hashes
//   0x55, 0x56, 0x57, 0x62, 0x5D  none
//   0x59  hash, string16 name   0x5C  u32 rank
//   0x5A  u32 IPv4, u16 port, u8 kind
//   0x63  u32 IPv4, u16 port    0x64  u32 IPv4
//   0x68  hash, the record's hash sets (FileMeta form)
//   0x6A  hash, u32 crumb       0x6C  hash, string16 location
//   0x6D  hash, u16 n, n string16 tag names
//   0x6E  hash, string16 name, string16 value
//   0x6F  16-byte client id, u32 IPv4, u16 port, u8 1
//   0x70  16-byte client id, u32 IPv4, u16 port     0x71  16-byte client id
// The shared-folder messages (0x5D to 0x61) have their writers in
// transfer/transferconmessagehandler.h, the private message (0x4E) beside
// the message pool. The data blocks (0x46, 0x7A) are written by the uploads.
//
// Threads: the task thread. The shared files are the current transfer
// gateway's store; the downloads the download pool's. A text without a string16 form (65,535 bytes or more) raises
// before anything is sent.
#pragma once

#include <cstdint>

#include "base/hash128.h"

class ConnectionInterface;
class Download;
class FileMeta;
class IProtocolHandler;
class UserMeta;

// 0x69 to a peer whose "pr" tag is at least 1, else 0x51.
void sendHashSetRequest(ConnectionInterface* connection, const Hash128& hash);
// 0x4F for the download's file: to a "pr" peer whenever the download has a
// partial file, to others only when the file has more than one part.
// Whether it was sent.
bool sendFileStatusRequest(ConnectionInterface* connection, Download* download);
void sendPartRequest(ConnectionInterface* connection, const Hash128& hash, const uint32_t starts[3],
                     const uint32_t ends[3]);
// The part request followed, when a handler is attached, by its name and
// the text it makes for the download; without one the plain request.
void sendPartRequestWithExtra(ConnectionInterface* connection, Download* download,
                              const uint32_t starts[3], const uint32_t ends[3],
                              IProtocolHandler* attached);
// The answers to 0x69 and 0x51 for a shared file; 0x48 for any other.
void sendCrumbHashSet(ConnectionInterface* connection, const Hash128& hash);
void sendHashSet(ConnectionInterface* connection, const Hash128& hash);
// The answer to 0x4F: 0x50 with no bits for a complete shared file, with
// the verified crumbs ("pr" peers) or parts of a running download's partial
// file for one that is still downloading; else 0x48.
void sendFileStatus(ConnectionInterface* connection, const Hash128& hash);
void sendIdChange(ConnectionInterface* connection, uint32_t address, uint32_t secondAddress);
void sendCancelTransfer(ConnectionInterface* connection);
void sendStartUploadRequest(ConnectionInterface* connection, const Hash128& hash);
void sendAcceptUpload(ConnectionInterface* connection);
void sendOutOfPartRequests(ConnectionInterface* connection);
void sendNoSuchFile(ConnectionInterface* connection, const Hash128& hash);
void sendFileNameRequest(ConnectionInterface* connection, const Hash128& hash);
// 0x59 with the name in full (the answer to 0x58).
void sendFileName(ConnectionInterface* connection, const Hash128& hash, const char* name);
// 0x6D for the link tags of the registered protocol handlers ("\xFE\x01"
// and the handler's name) that the record lacks; nothing when none is left.
void sendLinkTagRequest(ConnectionInterface* connection, FileMeta* meta);
void sendLinkTag(ConnectionInterface* connection, const Hash128& hash, const char* name, const char* value);
void sendSourceOffer(ConnectionInterface* connection, const Hash128& hash);
void sendQueueRank(ConnectionInterface* connection, uint32_t rank);
void sendAddressRequest(ConnectionInterface* connection);
void sendAddressAnswer(ConnectionInterface* connection, uint32_t address, uint16_t port);
void sendCallbackRequest(ConnectionInterface* connection, const Hash128& clientId, uint32_t address,
                         uint16_t port);
void sendConnectBack(ConnectionInterface* connection, uint32_t address, uint16_t port, uint8_t kind);
void sendCallbackRelayed(ConnectionInterface* connection, const Hash128& clientId, uint32_t address,
                         uint16_t port);
void sendCallbackUnknown(ConnectionInterface* connection, const Hash128& clientId);
void sendSourceAnnounce(ConnectionInterface* connection, const Hash128& hash);
// 0x67, the answer to 0x65.
void sendSourceAnnounceSeen(ConnectionInterface* connection, const Hash128& hash);
void sendCrumbAvailable(ConnectionInterface* connection, const Hash128& hash, uint32_t crumb);
void sendConnectedAddress(ConnectionInterface* connection, uint32_t address);
void sendSourceLocation(ConnectionInterface* connection, const Hash128& hash, const char* location);

// The link-tag name of a protocol handler: "\xFE\x01" and its name.
bool isLinkTagName(const char* name);
// The names sendLinkTagRequest asked of a peer (its user and the address
// it was seen from) for a file: a 0x6E counts only once for a name asked
// of its sender, and takes the ask. The newest kMaxLinkTagAsks are kept.
constexpr unsigned kMaxLinkTagAsks = 256;
bool takeLinkTagAsk(const UserMeta* peer, const Hash128& hash, const char* name);
// Every ask forgotten.
void clearLinkTagAsks();
