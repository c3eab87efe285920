// Node: one client of the serverless network as this client knows it, and
// NodeList, the owning list of them (contacts, boot list, the gateway's
// node black list).
//
// Node record, 23 bytes, little-endian: 16-byte node id, u32 IPv4 (first
// octet in the lowest byte), u16 UDP port, u8 type (the node's miss count).
//
// Only what the black list of the serverless socket uses is here so far;
// the merge, sort and "contact.dat" operations come with the contact table.
//
// Task thread only; a node is a value that every list holding it owns a
// copy of.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"

class zu_file;
class zu_str;

class Node {
public:
    static constexpr int kRecordSize = 23;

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
    // Deletes every node.
    void clear() override;

    ::Node* nodeAt(int index) const { return static_cast<::Node*>(get(index)); }

private:
    ::Node* update(const ::Node* node, bool front);
};
