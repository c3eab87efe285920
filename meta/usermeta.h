// UserMeta: the record of one peer (another client): its user hash, its
// IPv4 address or the low id its server gave it, its TCP port, the address
// and port through which a firewalled peer is asked to call back, and its
// tags (Name is special tag 1, "displayName" a string tag, and whatever the
// hello adds). UserList is a MetaList of them ("friend.met", the users a
// server lists).
//
// Byte forms (little-endian, no padding; tags as the Meta form, u32 count
// and the tags):
//   disk     u32 address, u16 port, 16-byte user hash, tags; a low id
//            (below 0x1000000) is stored as address 0, port 0
//   network  16-byte user hash, u32 address, u16 port, tags (low ids too)
// Both are byteSize() bytes: Meta's size + 22. The inner address, the second
// address and port, the claimed address and the two trailing fields are in
// neither form.
//
// Addresses are raw IPv4 values: the four address bytes in wire order, the
// first octet in the lowest byte (net/ipaddress.h).
//
// The address of a peer's record is the address its socket was seen from:
// the holder of the connection sets it (setAddress) once the record has been
// read. What a peer states about itself in the network form is kept apart as
// the claimed address, for the few uses that need the claim (call-backs, the
// reply telling a peer where it was seen). Until the holder of the socket
// sets the address, a record read from the network has the stated address
// there too, as a record a server relays about its users must.
//
// Who a peer is (sameUser): when both records have a user hash, the hashes
// alone decide; only when one of them has none do address and port decide.
//
// No lock: a peer record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "meta/meta.h"
#include "meta/metalist.h"
#include "zumin/string/zustring.h"

class zu_file;

class UserMeta : public Meta {
public:
    // Bytes of the fixed fields of either form.
    enum : int { kFixedSize = 22 };

    // Empty tags, zero hash, every address, port and trailing field 0.
    UserMeta();
    UserMeta(uint32_t address, uint16_t port);
    UserMeta(uint32_t address, uint32_t innerAddress, uint16_t port);
    // An empty record, then assign(&other).
    UserMeta(const UserMeta& other);
    UserMeta& operator=(const UserMeta& other);
    ~UserMeta() override;

    // Virtual operations in the system's order.
    bool toNetwork(zu_file* f) override;
    // Hash, address (also kept as the claimed address), port, then the tags,
    // which are uncompacted whatever the tag reader answered; its result.
    bool fromNetwork(zu_file* f) override;
    bool toDisk(zu_file* f) override;
    bool fromDisk(zu_file* f) override;
    // Meta's + 22.
    int byteSize() override;

    // The tags (Meta::copyFrom) and every field, the user hash only when the
    // other's is not zero. Nothing for null or itself.
    void assign(const UserMeta* other);
    // The other's tags merged in (Meta::mergeTags) and its fields copied as
    // assign does; the own name and display name stay where the other's are
    // empty. Nothing for null or itself.
    void mergeFrom(const UserMeta* other);
    // Whether the two records name the same peer (see the top of this file).
    bool sameUser(const UserMeta* other) const;

    // The Name tag's text; "" when there is none or it is not a string.
    const char* name() const;
    void setName(const char* text);
    // The "displayName" tag's text, else name(); "" when that tag is not a
    // string.
    const char* displayName() const;
    void setDisplayName(const char* text);
    // The "AppVersion" string tag's text, or null.
    const char* appVersion() const;
    // The location link: "bcp://<user hash>" for a low id, else
    // "bcp://<dotted address>:<port>"; written into out, its text answered.
    const char* toUrl(zu_str* out) const;
    // "IP: %s : %d", "BIP: %s : %d", "ID: %s", then the tags, on the console.
    void print() const;

    uint32_t address() const { return address_; }
    void setAddress(uint32_t ipv4) { address_ = ipv4; }
    uint32_t innerAddress() const { return innerAddress_; }
    void setInnerAddress(uint32_t ipv4) { innerAddress_ = ipv4; }
    uint32_t secondAddress() const { return secondAddress_; }
    void setSecondAddress(uint32_t ipv4) { secondAddress_ = ipv4; }
    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    uint16_t secondPort() const { return secondPort_; }
    void setSecondPort(uint16_t port) { secondPort_ = port; }
    // The address the peer stated in its network form; 0 until one was read.
    uint32_t claimedAddress() const { return claimedAddress_; }
    void setClaimedAddress(uint32_t ipv4) { claimedAddress_ = ipv4; }
    const Hash128& userHash() const { return userHash_; }
    void setUserHash(const Hash128& hash) { userHash_ = hash; }
    // 1 when the peer passed the hello check (it runs this client), else 0.
    uint32_t clientFlag() const { return clientFlag_; }
    void setClientFlag(uint32_t flag) { clientFlag_ = flag; }
    uint32_t spare() const { return spare_; }

private:
    void copyFields(const UserMeta& other);

    uint32_t innerAddress_ = 0;
    uint32_t address_ = 0;        // observed address, or a low id
    uint32_t secondAddress_ = 0;  // call-back address ("BIP")
    uint16_t port_ = 0;
    uint16_t secondPort_ = 0;
    Hash128 userHash_;            // all zero: unknown
    uint32_t clientFlag_ = 0;
    uint32_t spare_ = 0;          // copied with the record, used by nothing
    uint32_t claimedAddress_ = 0; // stated by the peer, network form only
};

// Orders records by user hash: true when a's hash does not sort before b's;
// false when a and b are the same record or a is null; true when only b is
// null.
bool userHashNotBefore(const UserMeta* a, const UserMeta* b);

// A MetaList of peer records. It does not own them (MetaList::deleteAll).
class UserList : public MetaList {
public:
    // A new empty UserMeta.
    Meta* newElement() override;

    // The first listed record that is the same user, or null.
    UserMeta* find(const UserMeta* user);
    // The first listed record with this user hash, or null.
    UserMeta* findByHash(const Hash128& hash);
    // The listed record that is the same user; when there is none, appends
    // user and answers null.
    UserMeta* addIfNew(UserMeta* user);
    // Unlinks (does not delete) the first record that is the same user;
    // false for null or when there is none.
    bool removeUser(const UserMeta* user);
};
