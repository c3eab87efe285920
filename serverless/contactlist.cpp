/*
 * Files copies of nodes in a binary tree that branches on one id bit per level; inserts, removals
 * and lookups by id go through leafFor to the one leaf that covers the id. Searches by address
 * cannot use the id bits and walk the tree instead. leafInsert splits the own id's leaf when it
 * overflows and removeHere merges it back when it runs low, both handing the own-id flag along
 * with the nodes. Splits and merges copy nodes, so a node pointer taken from the table holds only
 * until the table next changes.
 */
#include "serverless/contactlist.h"

#include <climits>

#include "meta/report.h"
#include "net/ipaddress.h"
#include "zumin/random.h"
#include "zumin/string/zustring.h"

namespace {

// A leaf at or below this count merges with its sibling when it holds
// the own id.
constexpr int kMergeCount = 3;

void printIndent(int depth) {
    for (int i = 0; i < depth; ++i) {
        if (AppUI* ui = AppUI::current()) ui->printRaw("==");
    }
}

} // namespace

// ---------------------------------------------------------------- Bucket

Bucket::Bucket(int capacity, int depth, Bucket* parent, const Hash128& ownId, bool holdsOwnId)
    : parent_(parent), capacity_(capacity), ownId_(ownId), holdsOwnId_(holdsOwnId), depth_(depth) {}

Bucket::~Bucket() {
    delete children_[0];
    delete children_[1];
}

// Works from any bucket, not just the root, because depth_ counts from the root: an inner bucket
// at depth 3 picks its child by bit 3 of the id. split relies on this to hand its nodes down.
Bucket* Bucket::leafFor(const Hash128& id) {
    Bucket* b = this;
    while (!b->isLeaf()) b = b->children_[id.bit(unsigned(b->depth_))];
    return b;
}

Node* Bucket::findHere(const Hash128& id) const {
    LLIterator it(const_cast<NodeList*>(&nodes_));
    while (Node* n = static_cast<Node*>(it.next()))
        if (n->id.equals(id)) return n;
    return nullptr;
}

void Bucket::leafInsert(const Node* node) {
    if (Node* listed = findHere(node->id)) {
        // The listed node keeps its type, so hearing of it again does not clear its misses.
        listed->ipv4 = node->ipv4;
        listed->port = node->port;
        return;
    }
    if (count_ < capacity_) {
        ++count_;
        nodes_.addCopy(node, false);
        return;
    }
    if (!holdsOwnId_) {
        // The node with the most misses (the last among equals) makes room
        // for one with fewer.
        Node* worst = nullptr;
        LLIterator it(&nodes_);
        while (Node* n = static_cast<Node*>(it.next()))
            if (!worst || n->type >= worst->type) worst = n;
        // Strictly higher only: with types 0, 2, 2 a newcomer of type 1 replaces the last 2, while
        // one of type 2 is turned away. count_ stays, as one leaves and one enters.
        if (worst && worst->type > node->type) {
            nodes_.remove(worst);
            nodes_.addCopy(node, false);
            delete worst;
        }
        return;
    }
    ++count_;
    nodes_.addCopy(node, false);
    split();
}

void Bucket::split() {
    children_[0] = new Bucket(capacity_, depth_ + 1, this, ownId_, false);
    children_[1] = new Bucket(capacity_, depth_ + 1, this, ownId_, false);
    // The flag must move before the nodes do: if all 21 fall on the own id's side, that child has
    // to split again at the last one instead of refusing it.
    if (holdsOwnId_) {
        holdsOwnId_ = false;
        children_[ownId_.bit(unsigned(depth_))]->holdsOwnId_ = true;
    }
    NodeList moved;
    while (void* n = nodes_.LL::removeAt(0)) moved.append(n);
    // An inner bucket's count stays 0; closest tests for that, and merge counts up from it.
    count_ = 0;
    LLIterator it(&moved);
    while (Node* n = static_cast<Node*>(it.next())) leafFor(n->id)->leafInsert(n);
}

bool Bucket::removeHere(const Hash128& id) {
    Node* n = findHere(id);
    if (!n) return false;
    nodes_.remove(n);
    // The id may be the deleted node's own, as removeByAddress passes it, so it must not be read
    // from here on.
    delete n;
    --count_;
    // The parent's merge deletes this bucket, so no member may be touched after the call.
    if (holdsOwnId_ && count_ <= kMergeCount && parent_) parent_->merge();
    return true;
}

void Bucket::merge() {
    for (int bit = 0; bit < 2; ++bit) {
        Bucket* c = children_[bit];
        children_[bit] = nullptr;
        if (!c) continue;
        LLIterator it(&c->nodes_);
        while (Node* n = static_cast<Node*>(it.next())) leafInsert(n);
        delete c;
    }
    // Raised only after the moves: with it set, a full bucket would split in the middle of the
    // merge. Without it, leafInsert replaces or refuses the surplus, so 3 own-side nodes and 20
    // from the sibling end as 20.
    holdsOwnId_ = true;
    if (count_ <= kMergeCount && parent_) parent_->merge();
}

// With n = 8 and 3 nodes on the target's side, those 3 are appended and the other side is asked
// for the remaining 5.
int Bucket::closest(const Hash128& target, int n, LL& out) {
    if (count_ > 0) {
        if (count_ <= n) {
            LLIterator it(&nodes_);
            while (void* node = it.next()) out.append(node);
            return count_;
        }
        // Reorders the leaf's own list, which also changes which of several equal nodes leafInsert
        // later takes as the last.
        nodes_.sortByDistance(target);
        LLIterator it(&nodes_);
        const int wanted = n > 0 ? n : 1;
        for (int i = 0; i < wanted; ++i) out.append(it.next());
        return wanted;
    }
    if (isLeaf()) return 0;
    const int side = target.bit(unsigned(depth_));
    int got = children_[side]->closest(target, n, out);
    if (got < n) got += children_[1 - side]->closest(target, n - got, out);
    return got;
}

int Bucket::totalCount() const {
    if (isLeaf()) return count_;
    return children_[0]->totalCount() + children_[1]->totalCount();
}

void Bucket::allNodes(LL& out) const {
    if (!isLeaf()) {
        children_[1]->allNodes(out);
        children_[0]->allNodes(out);
    }
    LLIterator it(const_cast<NodeList*>(&nodes_));
    while (void* n = it.next()) out.append(n);
}

// An address says nothing about the path, so a miss visits the whole subtree. When two ids share
// an address and port, one under bit 0 and one under bit 1, findByAddress returns the second and
// removeByAddress takes the first. The leaf is written only on a hit.
Node* Bucket::findAddress(uint32_t ipv4, int port, bool removalOrder, Bucket** leaf) {
    auto here = [&]() -> Node* {
        LLIterator it(&nodes_);
        while (Node* n = static_cast<Node*>(it.next())) {
            if (n->ipv4 == ipv4 && n->port == port) {
                *leaf = this;
                return n;
            }
        }
        return nullptr;
    };
    if (removalOrder)
        if (Node* n = here()) return n;
    if (!isLeaf()) {
        const int first = removalOrder ? 0 : 1;
        if (Node* n = children_[first]->findAddress(ipv4, port, removalOrder, leaf)) return n;
        if (Node* n = children_[1 - first]->findAddress(ipv4, port, removalOrder, leaf)) return n;
    }
    return removalOrder ? nullptr : here();
}

void Bucket::printTree() const {
    printIndent(depth_);
    if (holdsOwnId_)
        META_PRINT("%d*", count_);
    else if (count_ > 0)
        META_PRINT("%d", count_);
    else
        META_PRINT("/\\");
    if (isLeaf()) return;
    printIndent(depth_);
    META_PRINT("(0)");
    children_[0]->printTree();
    printIndent(depth_);
    META_PRINT("(1)");
    children_[1]->printTree();
}

// ---------------------------------------------------------------- ContactList

ContactList::ContactList(const Hash128& ownId, int capacity) : root_(new Bucket(capacity, 0, nullptr, ownId, true)) {}

ContactList::~ContactList() { delete root_; }

void ContactList::insert(const Node* node) {
    if (!node || !isRoutableIp(node->ipv4) || node->id.isZero()) return;
    root_->leafFor(node->id)->leafInsert(node);
}

bool ContactList::remove(const Node* node) {
    if (!node) return false;
    return root_->leafFor(node->id)->removeHere(node->id);
}

bool ContactList::noteFailure(const Node* node) {
    if (!node) return false;
    Bucket* leaf = root_->leafFor(node->id);
    Node* listed = leaf->findHere(node->id);
    if (!listed) return false;
    // The miss is counted on the table's copy, not on the caller's node. Starting from type 0, the
    // fifth failure makes 5 and removes it; a caller that passed the table's own pointer must then
    // let go of it.
    if (++listed->type <= kMaxMisses) return false;
    return leaf->removeHere(node->id);
}

int ContactList::closest(const Hash128& target, int n, LL& out) {
    return root_->closest(target, n > 0 ? n : 1, out);
}

void ContactList::allNodes(LL& out) const { root_->allNodes(out); }

int ContactList::count() const { return root_->totalCount(); }

Node* ContactList::randomContact() const {
    LL all;
    allNodes(all);
    const int n = all.count();
    return n > 0 ? static_cast<Node*>(all.get(zu_random(n))) : nullptr;
}

Bucket* ContactList::ownLeaf() const {
    Bucket* leaf = root_->leafFor(root_->ownId());
    return leaf->holdsOwnId() ? leaf : nullptr;
}

int ContactList::ownBucketEstimate() const {
    const Bucket* leaf = ownLeaf();
    if (!leaf) {
        META_PRINT_ERROR("NULL bucket?\n");
        return 0;
    }
    const int count = leaf->nodeCount();
    if (count <= 0) return 0;
    // 2^31 already passes the clamp whatever the count.
    if (leaf->depth() >= 31) return INT_MAX;
    // The own leaf covers one part in 2^depth of the id space, so evenly spread ids suggest count
    // x 2^depth nodes in all: 12 at depth 10 give 12288. It takes 64 bits, since 20 << 30 is
    // already 21474836480.
    const int64_t estimate = int64_t(count) << leaf->depth();
    return estimate > INT_MAX ? INT_MAX : int(estimate);
}

void ContactList::dump(bool master, int underRecheck) const {
    LL shown;
    if (master) {
        allNodes(shown);
    } else if (const Bucket* leaf = ownLeaf()) {
        leaf->allNodes(shown);
    }
    META_PRINT("%d (%d) contacts", shown.count(), underRecheck);
    zu_str text;
    LLIterator it(&shown);
    while (Node* n = static_cast<Node*>(it.next())) META_PRINT("%s", n->print(&text));
}

void ContactList::printOwnBucket() const {
    if (const Bucket* leaf = ownLeaf())
        META_PRINT("Bucket Depth: %d, Nodes in Bucket: %d", leaf->depth(), leaf->nodeCount());
}

void ContactList::printTree() const {
    META_PRINT("*******************");
    root_->printTree();
    META_PRINT("*******************");
}

Node* ContactList::findById(const Hash128& id) const { return root_->leafFor(id)->findHere(id); }

Node* ContactList::findByAddress(uint32_t ipv4, int port) const {
    Bucket* leaf = nullptr;
    return root_->findAddress(ipv4, port, false, &leaf);
}

bool ContactList::removeByAddress(uint32_t ipv4, int port) {
    Bucket* leaf = nullptr;
    Node* n = root_->findAddress(ipv4, port, true, &leaf);
    return n && leaf->removeHere(n->id);
}

void ContactList::ownId(Hash128& out) const {
    const Bucket* leaf = ownLeaf();
    // Every bucket carries the same copy of the own id, so both choices give the same value.
    out.copyFrom(leaf ? leaf->ownId() : root_->ownId());
}
