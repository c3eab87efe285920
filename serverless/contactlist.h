// ContactList: this client's table of other serverless nodes, a binary
// tree of Buckets over the bits of the node ids (bit 0 the most
// significant of byte 0). Only the leaf that covers the own id splits when
// it overflows, so the table keeps many contacts near the own id and few
// far away: every inner bucket has one leaf child and one child on the own
// id's side.
//
// A leaf holds up to its capacity (20) of nodes. A full leaf away from the
// own id takes a new node only in place of a listed one with a higher type
// (more misses). Removing nodes from the own id's leaf down to 3 merges it
// with its sibling into the parent, upward while the merged bucket holds 3
// or fewer.
//
// Depth is at most 128 (two distinct ids differ within 128 bits), so the
// size estimate (own leaf's count x 2^depth) is clamped to 2,147,483,647.
//
// Ownership: the table owns the root, which owns its children and the
// nodes (copies of what is inserted). The nodes that closest, allNodes and
// randomContact hand out are the table's; callers copy what they keep.
// Task thread only; no locks.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "serverless/node.h"

class Bucket {
public:
    Bucket(int capacity, int depth, Bucket* parent, const Hash128& ownId, bool holdsOwnId);
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;
    // Deletes both children and every node.
    virtual ~Bucket();

    bool isLeaf() const { return !children_[0]; }
    // The leaf below (or at) this bucket whose range holds the id.
    Bucket* leafFor(const Hash128& id);
    // Insert's steps at this bucket, taken as a leaf: update a listed id's
    // address and port, append while below capacity, replace a node of a
    // higher type, or append and split when this is the own id's leaf.
    void leafInsert(const Node* node);
    // The listed node with the id, or null.
    Node* findHere(const Hash128& id) const;
    // Deletes the listed node with the id; merges upward as the table
    // needs. True when one was removed.
    bool removeHere(const Hash128& id);
    // The first node with the address and port, and its leaf: in lookup
    // order the subtree for bit 1, for bit 0, then the own nodes; in
    // removal order the own nodes, the subtree for bit 0, then for bit 1.
    Node* findAddress(uint32_t ipv4, int port, bool removalOrder, Bucket** leaf);
    // The tree drawing of this bucket and its subtree.
    void printTree() const;

    // Up to n nodes, the target's side first (see closest).
    int closest(const Hash128& target, int n, LL& out);
    // Nodes in this bucket and below.
    int totalCount() const;
    // The subtree for bit 1, then for bit 0, then the own nodes.
    void allNodes(LL& out) const;
    int nodeCount() const { return count_; }
    int depth() const { return depth_; }
    bool holdsOwnId() const { return holdsOwnId_; }
    const Hash128& ownId() const { return ownId_; }
    Bucket* child(int bit) const { return children_[bit ? 1 : 0]; }
    NodeList& nodes() { return nodes_; }

private:
    void split();
    void merge();

    Bucket* children_[2] = {nullptr, nullptr};
    Bucket* parent_;
    int capacity_;
    Hash128 ownId_;
    bool holdsOwnId_;
    int depth_;
    int count_ = 0;  // nodes in a leaf; 0 in an inner bucket
    NodeList nodes_;
};

class ContactList {
public:
    static constexpr int kBucketCapacity = 20;
    // The type above which a node is dropped by noteFailure.
    static constexpr int kMaxMisses = 4;

    ContactList(const Hash128& ownId, int capacity = kBucketCapacity);
    ContactList(const ContactList&) = delete;
    ContactList& operator=(const ContactList&) = delete;
    virtual ~ContactList();

    // A copy of a routable node with a non-zero id enters the table (or
    // updates the listed one's address and port); others are ignored.
    void insert(const Node* node);
    // The node with the node's id leaves; true when one did.
    bool remove(const Node* node);
    // One more miss for the listed node; removed once its type passes 4.
    // True only when it was removed.
    bool noteFailure(const Node* node);
    // Appends up to n nodes (n = 0 is taken as 1; items are Node*, the
    // table's own) from the target's side of the tree first, a leaf's
    // nodes in distance order once it holds more than are wanted; answers
    // how many.
    int closest(const Hash128& target, int n, LL& out);
    // Appends every node (items are Node*, the table's own).
    void allNodes(LL& out) const;
    int count() const;
    // A node drawn from allNodes, null for an empty table.
    Node* randomContact() const;
    // The own leaf's count x 2^its depth, at most 2,147,483,647.
    int ownBucketEstimate() const;
    // The "vc" listing: "%d (%d) contacts" (nodes shown, nodes under
    // re-check), then each node's print. Every node in master mode, else
    // the own leaf's.
    void dump(bool master, int underRecheck) const;
    // "Bucket Depth: %d, Nodes in Bucket: %d" of the own leaf.
    void printOwnBucket() const;
    // The tree drawing, framed by "*******************" lines.
    void printTree() const;

    Node* findById(const Hash128& id) const;
    Node* findByAddress(uint32_t ipv4, int port) const;
    bool removeByAddress(uint32_t ipv4, int port);
    void ownId(Hash128& out) const;

    const Bucket* root() const { return root_; }

private:
    Bucket* ownLeaf() const;

    Bucket* root_;  // owned
};
