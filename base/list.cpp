/*
 * Keeps a list of borrowed pointers in heap nodes that form a ring through a sentinel embedded in
 * the list object. Additions go through linkAfter() and single removals through removeAfter(), so
 * the tail and count are kept right in those two places and in clear(). LLsafe wraps each
 * operation in its mutex and then runs the plain version. Inner virtual calls take that mutex
 * again, which is why it must be recursive. LLIterator keeps a cursor and its predecessor, because
 * a singly linked node cannot be unlinked without the one before it.
 */
#include "base/list.h"

#include "zumin/random.h"

// An empty list is the sentinel pointing at itself with the tail on it, so adding the first item
// needs no special case.
LL::LL() : count_(0), sentinel_{nullptr, &sentinel_}, tail_(&sentinel_) {}

// LL() runs first, so the copy has its own closed ring before anything is appended. Nodes are new;
// the items are the same pointers.
LL::LL(const LL& other) : LL() {
    for (Node* n = other.sentinel_.next; n != &other.sentinel_; n = n->next) append(n->item);
}

LL::~LL() { LL::clear(); }

// Does not test item: callers must have refused null already. On an empty list node is both
// sentinel and tail, so prepend() moves the tail too.
void LL::linkAfter(Node* node, void* item) {
    Node* fresh = new Node{item, node->next};
    node->next = fresh;
    if (tail_ == node) tail_ = fresh;
    ++count_;
}

void LL::append(void* item) {
    if (item) linkAfter(tail_, item);
}

void LL::prepend(void* item) {
    if (item) linkAfter(&sentinel_, item);
}

bool LL::addUnique(void* item) {
    if (!item || contains(item)) return false;
    append(item);
    return true;
}

void LL::setAt(int index, void* item) {
    if (!item) return;
    if (index < 0 || index >= count_) {
        append(item);
        return;
    }
    // The pointer replaced here is neither returned nor freed.
    Node* n = sentinel_.next;
    for (int i = 0; i < index; ++i) n = n->next;
    n->item = item;
}

void LL::insertAt(int index, void* item) {
    if (!item) return;
    if (index < 0 || index > count_) {
        append(item);
        return;
    }
    // Starts at the sentinel, so index steps end on the node before the target. In [A, B, C],
    // index 1 takes one step to A and links between A and B; index 3 ends on C.
    Node* before = &sentinel_;
    for (int i = 0; i < index; ++i) before = before->next;
    linkAfter(before, item);
}

bool LL::remove(void* item) {
    if (!item) return false;
    // p trails one node behind the candidate because unlinking needs the predecessor. Items are
    // compared by address, not by content.
    for (Node* p = &sentinel_; p->next != &sentinel_; p = p->next) {
        if (p->next->item == item) {
            removeAfter(p);
            return true;
        }
    }
    return false;
}

void* LL::removeAt(int index) {
    if (index < 0 || index >= count_) return nullptr;
    Node* p = &sentinel_;
    for (int i = 0; i < index; ++i) p = p->next;
    // Read before removeAfter() deletes the node that holds it.
    void* item = p->next->item;
    removeAfter(p);
    return item;
}

void LL::clear() {
    Node* n = sentinel_.next;
    while (n != &sentinel_) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    sentinel_.next = &sentinel_;
    tail_ = &sentinel_;
    count_ = 0;
}

// Every operation that adds or removes keeps the count, so it need not be
// found by walking.
int LL::count() const { return count_; }

void* LL::get(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    const Node* n = sentinel_.next;
    for (int i = 0; i < index; ++i) n = n->next;
    return n->item;
}

LL::Node* LL::removeAfter(Node* node) {
    if (!node) node = &sentinel_;
    Node* gone = node->next;
    if (gone == &sentinel_) return nullptr;
    node->next = gone->next;
    // When the last node goes, node becomes the tail; if it was the only one, that is the sentinel
    // again.
    if (tail_ == gone) tail_ = node;
    delete gone;
    --count_;
    return node;
}

bool LL::contains(void* item) const {
    if (!item) return false;
    for (const Node* n = sentinel_.next; n != &sentinel_; n = n->next) {
        if (n->item == item) return true;
    }
    return false;
}

void LL::appendAll(LL* other) {
    if (!other) return;
    if (other == this) {
        // Each item once more, not an endless walk into what it appends.
        LL copy(*this);
        // The copy is a different list, so this call takes the plain loop below and ends after one
        // pass.
        LL::appendAll(&copy);
        return;
    }
    for (Node* n = other->sentinel_.next; n != &other->sentinel_; n = n->next) append(n->item);
}

void LL::removeAll(LL* other) {
    if (!other) return;
    // Walking a list while deleting its own nodes would step through freed memory.
    if (other == this) {
        clear();
        return;
    }
    // Each item of other removes at most one node here: [A, A, B] less [A] leaves [A, B].
    for (Node* n = other->sentinel_.next; n != &other->sentinel_; n = n->next) remove(n->item);
}

// Insertion sort over the nodes: H is the first node, P the last node of the
// sorted front part, C the node after P. C goes to the front when it comes
// before H; otherwise it goes in front of the first node R (after H) that
// does not come before it, or stays when that is C itself. The end of the
// list is the sentinel, never handed to the comparator; the walk for R also
// stops at C, so a comparator that says an item comes before itself cannot
// tangle the list.
template <typename Before>
void LL::insertionSort(Before before) {
    Node* end = &sentinel_;
    Node* h = sentinel_.next;
    if (h == end) return;
    Node* p = h;
    for (Node* c = p->next; c != end; c = p->next) {
        // With 3, 1, 2 in ascending order, 1 goes before H and gives 1, 3, 2. Then 2 is not before
        // 1, the walk stops at R = 3, and 2 is linked between them.
        if (before(c->item, h->item)) {
            p->next = c->next;
            c->next = h;
            h = c;
            continue;
        }
        Node* q = h;
        Node* r = h->next;
        while (r != c && before(r->item, c->item)) {
            q = r;
            r = r->next;
        }
        if (r == c) {
            // P advances only when C stays put; otherwise C moved ahead of P, and P->next is
            // already the next node to place.
            p = c;
        } else {
            p->next = c->next;
            c->next = r;
            q->next = c;
        }
    }
    // Until here the sentinel and tail still describe the old order, so a comparator must not use
    // this list.
    sentinel_.next = h;
    tail_ = p;
}

void LL::sort(LLSortFuntor* f) {
    if (f) insertionSort([f](void* a, void* b) { return f->compare(a, b); });
}

void LL::sortBy(bool (*before)(void*, void*)) {
    if (before) insertionSort(before);
}

void LL::shuffle() {
    LL pool;
    for (Node* n = sentinel_.next; n != &sentinel_; n = n->next) pool.append(n->item);
    clear();
    int n = pool.count();
    // The pool holds n - i items at this point, so the draw must lie in 0..n-i-1. An index outside
    // gives null, which append() ignores, and that item would be lost.
    for (int i = 0; i < n; ++i) append(pool.removeAt(zu_random(n - i)));
}

LLsafe::LLsafe() = default;

// The guard is released at the end of this body, before the mutex member is destroyed. The base
// destructor then clears an already empty list without a lock.
LLsafe::~LLsafe() {
    zu_mutex_guard hold(mutex);
    LL::clear();
}

// The LL:: prefix matters here and in the overrides below: an unqualified call would come back to
// the override and never end.
void LLsafe::append(void* item) {
    zu_mutex_guard hold(mutex);
    LL::append(item);
}

void LLsafe::prepend(void* item) {
    zu_mutex_guard hold(mutex);
    LL::prepend(item);
}

// Search and append share one lock, so two threads cannot both add the same item.
bool LLsafe::addUnique(void* item) {
    zu_mutex_guard hold(mutex);
    return LL::addUnique(item);
}

void LLsafe::setAt(int index, void* item) {
    zu_mutex_guard hold(mutex);
    LL::setAt(index, item);
}

void LLsafe::insertAt(int index, void* item) {
    zu_mutex_guard hold(mutex);
    LL::insertAt(index, item);
}

bool LLsafe::remove(void* item) {
    zu_mutex_guard hold(mutex);
    return LL::remove(item);
}

void* LLsafe::removeAt(int index) {
    zu_mutex_guard hold(mutex);
    return LL::removeAt(index);
}

void LLsafe::clear() {
    zu_mutex_guard hold(mutex);
    LL::clear();
}

// The answer may be out of date once the lock is released; hold the mutex outside to act on it.
int LLsafe::count() const {
    zu_mutex_guard hold(mutex);
    return LL::count();
}

void* LLsafe::get(int index) const {
    zu_mutex_guard hold(mutex);
    return LL::get(index);
}

// node must still belong to this list, so the caller holds the mutex from finding it until this
// returns.
LL::Node* LLsafe::removeAfter(Node* node) {
    zu_mutex_guard hold(mutex);
    return LL::removeAfter(node);
}

bool LLsafe::contains(void* item) const {
    zu_mutex_guard hold(mutex);
    return LL::contains(item);
}

void LLsafe::appendAll(LL* other) {
    zu_mutex_guard hold(mutex);
    LL::appendAll(other);
}

void LLsafe::removeAll(LL* other) {
    zu_mutex_guard hold(mutex);
    LL::removeAll(other);
}

// The comparator runs with the mutex held.
void LLsafe::sort(LLSortFuntor* f) {
    zu_mutex_guard hold(mutex);
    LL::sort(f);
}

void LLsafe::sortBy(bool (*before)(void*, void*)) {
    zu_mutex_guard hold(mutex);
    LL::sortBy(before);
}

// One lock covers the whole refill, so other operations never see the emptied list.
void LLsafe::shuffle() {
    zu_mutex_guard hold(mutex);
    LL::shuffle();
}

void LLIterator::begin(LL* list) {
    list_ = list;
    reset();
}

// Both pointers on the sentinel mean that no item is current yet; a null list leaves both null,
// and hasNext() is then false.
void LLIterator::reset() {
    current_ = list_ ? &list_->sentinel_ : nullptr;
    previous_ = current_;
}

bool LLIterator::hasNext() const {
    return current_ && current_->next != &list_->sentinel_;
}

// At the end the cursor stays on the last item, which can still be removed or replaced.
void* LLIterator::next() {
    if (!hasNext()) return nullptr;
    previous_ = current_;
    current_ = current_->next;
    return current_->item;
}

void LLIterator::skip(int n) {
    for (int i = 0; i < n && hasNext(); ++i) next();
}

bool LLIterator::removeCurrent() {
    if (!previous_ || !current_ || current_ == &list_->sentinel_) return false;
    if (!list_->removeAfter(previous_)) return false;
    // Stepping back lets next() reach the follower. Standing on B in [A, B, C], removal leaves the
    // cursor on A with previous_ null, and next() answers C.
    current_ = previous_;
    previous_ = nullptr;
    return true;
}

void* LLIterator::replaceCurrent(void* item) {
    // After a removal current_ rests on an item already passed; the null previous_ keeps it from
    // being replaced.
    if (!item || !current_ || current_ == &list_->sentinel_ || !previous_) return nullptr;
    void* old = current_->item;
    current_->item = item;
    return old;
}

void LLIterator::insertBefore(void* item) {
    if (!item || !current_) return;
    if (current_ == &list_->sentinel_ || !previous_) {
        // No item is current: the new one takes the cursor's place.
        list_->linkAfter(current_, item);
        previous_ = current_;
        current_ = current_->next;
        return;
    }
    list_->linkAfter(previous_, item);
    // previous_ must stay directly before current_, or removeCurrent() would delete the new node
    // instead.
    previous_ = previous_->next;
}

void LLIterator::insertAfter(void* item) {
    if (!item || !current_) return;
    // linkAfter() takes no lock itself, even on an LLsafe.
    list_->linkAfter(current_, item);
}
