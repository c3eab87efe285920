// Node: one client of the serverless network as this client knows it, and
// NodeList, the owning list of them (contacts, boot list, the gateway's
// node black list).
//
// Node record, 23 bytes, little-endian: 16-byte node id, u32 IPv4 (first
// octet in the lowest byte), u16 UDP port, u8 type (the node's miss count).
//
// "contact.dat": u32 n, then n node records. A save replaces the whole file
// (zu_replace_file), so a failed save leaves the previous one; a load keeps
// each record's stored type and drops records of port 4672 and of
// addresses the IP blacklist refuses.
//
// Task thread only; a node is a value that every list holding it owns a
// copy of.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"

class ContactList;
class zu_file;
class zu_str;

class Node {
public:
    static constexpr int kRecordSize = 23;
    // No node is ever kept with this UDP port.
    static constexpr int kRefusedPort = 4672;

    // Type 1, address 0, port 0, zero id.
    Node() = default;
    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
    virtual ~Node() = default;

    // The 23-byte record; false on a short stream (a read leaves the node
    // as it was).
    bool fromNetwork(zu_file* f);
    bool toNetwork(zu_file* f) const;
    // "%d) %s:%d (%s)": type, dotted address, port, id in lower-case hex.
    const char* print(zu_str* text) const;

    int type = 1;
    uint32_t ipv4 = 0;
    int port = 0;
    Hash128 id;
};

// Owns its nodes: removing one deletes it, and so does the destructor.
// LL names its own link type Node, so the node class is ::Node in here.
class NodeList : public LL {
public:
    NodeList() = default;
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;
    ~NodeList() override;

    // A copy of the node at the end (or the front); nothing for null.
    void addCopy(const ::Node* node, bool front);
    // The listed node with the node's id takes its id, address, port and
    // type; without one a copy is appended (addOrUpdateFront: prepended).
    // Answers the listed node; null for null.
    ::Node* addOrUpdate(const ::Node* node);
    ::Node* addOrUpdateFront(const ::Node* node);
    // Deletes every node after the first n.
    void trim(int n);
    // The first node with this address and UDP port, or null.
    ::Node* findAddress(uint32_t ipv4, int port) const;
    // Increasing XOR distance of the ids to target; equal ids keep no
    // defined order.
    void sortByDistance(const Hash128& target);
    // "contact.dat" from the first min(n, count) nodes: 4 + 23 n bytes,
    // replacing the file whole. False, with "errorSavingNodeList" printed
    // and the previous file as it was, when it cannot be written.
    bool save(const char* path, int n);
    // Appends the nodes of a "contact.dat" file (see the top); a count of
    // 2^31 or more reads none, a short file keeps its whole records. True
    // when the list holds at least one node afterwards.
    bool load(const char* path);
    // addOrUpdate of the node, then its id leaves the contact table (when
    // one is given).
    void blackList(const ::Node* node, ContactList* table);
    // Without a listed node of that address and port: appends one (type 1,
    // zero id) and removes a node of that address and port from the table.
    // Nothing calls it.
    void blackListAddress(uint32_t ipv4, int port, ContactList* table);
    // Deletes every node.
    void clear() override;

    ::Node* nodeAt(int index) const { return static_cast<::Node*>(get(index)); }

private:
    ::Node* update(const ::Node* node, bool front);
};
