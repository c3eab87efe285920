// LL: the list of the whole system. A singly linked list of non-null
// pointers that it does not own, circular through an embedded sentinel (the
// one node whose item is null), with a tail pointer and an item count. A
// null item can therefore never be stored: every operation that would store
// one does nothing. Items outlive the list; nodes are the list's own.
//
// LL has no lock: one thread uses it, or its owner's lock guards it.
// LLsafe is the same list with a recursive zu_mutex held for the whole of
// every operation; code that walks an LLsafe with an LLIterator holds
// LLsafe::mutex across the whole walk (and may call any operation meanwhile).
//
// LLIterator walks and edits every list: next() steps onto an item, and
// removeCurrent() / replaceCurrent() / insertBefore() / insertAfter() edit
// around it. An iterator stays valid while its list lives and no other code
// removes the node it stands on.
#pragma once

#include "zumin/threads/linux/mutex.h"

struct LLNode {
    void* item;
    LLNode* next;
};

// Ordering for LL::sort: compare(a, b) is true when a must come before b.
// No item comes before itself.
class LLSortFuntor {
public:
    virtual bool compare(void* a, void* b) = 0;
    virtual ~LLSortFuntor() = default;
};

class LL {
public:
    using Node = LLNode;

    LL();
    // An empty list that then appends every item of other.
    LL(const LL& other);
    LL& operator=(const LL&) = delete;

    // Virtual operations in the system's order; indexes count from 0.
    virtual ~LL();
    virtual void append(void* item);
    // At the front; on an empty list the item is also the tail.
    virtual void prepend(void* item);
    // False for null or an item already present; else append and true.
    virtual bool addUnique(void* item);
    // Replaces the item at index; an index outside 0..count-1 appends.
    virtual void setAt(int index, void* item);
    // The item then stands at index (count puts it last); a negative index
    // or one above count appends.
    virtual void insertAt(int index, void* item);
    // Removes the first node holding this pointer; true when found.
    virtual bool remove(void* item);
    // Removes and answers the item at index; null outside 0..count-1.
    virtual void* removeAt(int index);
    // Releases every node; the items are left alone.
    virtual void clear();
    virtual int count() const;
    // Null outside 0..count-1.
    virtual void* get(int index) const;
    // Unlinks and releases the node after node (after the sentinel when node
    // is null: the first one). Answers the node it removed after (the
    // sentinel for null); null, and no change, when nothing follows it.
    virtual Node* removeAfter(Node* node);
    virtual bool contains(void* item) const;
    // Appends every item of other in order; null changes nothing. other is
    // walked without its lock: a caller passing an LLsafe holds its mutex.
    // A list appended to itself holds each item twice.
    virtual void appendAll(LL* other);
    // remove() of every item of other, in other's order; a list removed
    // from itself is emptied.
    virtual void removeAll(LL* other);
    // Insertion sort; not stable (an item equal to one already sorted goes
    // in front of it, unless that one is the first). Null changes nothing.
    virtual void sort(LLSortFuntor* f);
    virtual void sortBy(bool (*before)(void*, void*));
    // Every item once, in an order drawn with zu_random.
    virtual void shuffle();

protected:
    friend class LLIterator;

    // The sort of sort() and sortBy(): before(a, b) true when a goes first.
    template <typename Before>
    void insertionSort(Before before);
    // Links a new node for item after node (which may be the sentinel).
    void linkAfter(Node* node, void* item);

    int count_;
    Node sentinel_;
    Node* tail_;  // the last node, the sentinel when empty
};

// LL with its own recursive mutex, for lists shared between threads.
class LLsafe : public LL {
public:
    LLsafe();
    ~LLsafe() override;

    void append(void* item) override;
    void prepend(void* item) override;
    bool addUnique(void* item) override;
    void setAt(int index, void* item) override;
    void insertAt(int index, void* item) override;
    bool remove(void* item) override;
    void* removeAt(int index) override;
    void clear() override;
    int count() const override;
    void* get(int index) const override;
    Node* removeAfter(Node* node) override;
    bool contains(void* item) const override;
    void appendAll(LL* other) override;
    void removeAll(LL* other) override;
    void sort(LLSortFuntor* f) override;
    void sortBy(bool (*before)(void*, void*)) override;
    void shuffle() override;

    // Held for every operation; walkers hold it across the whole walk.
    mutable zu_mutex mutex;
};

class LLIterator {
public:
    LLIterator() = default;
    explicit LLIterator(LL* list) { begin(list); }

    // Binds to list, before its first item.
    void begin(LL* list);
    void reset();
    // An item follows the current position.
    bool hasNext() const;
    // Steps onto the following item and answers it; at the end it answers
    // null and stays.
    void* next();
    // next() up to n times, stopping at the end.
    void skip(int n);
    // Removes the item next() answered last; iteration goes on with the item
    // that followed it. False (no change) before the first next() and for a
    // second call before the following next().
    bool removeCurrent();
    // Puts item into the current node and answers the old one; null, and no
    // change, while no item is current or for a null item.
    void* replaceCurrent(void* item);
    // Inserts item before the current one; the next next() answers what it
    // would have answered anyway. While no item is current (before the first
    // next(), after removeCurrent()), the new item becomes the current one.
    void insertBefore(void* item);
    // Inserts item after the current one: the next next() answers it.
    void insertAfter(void* item);

private:
    LL::Node* current_ = nullptr;   // the node next() answered last
    LL::Node* previous_ = nullptr;  // the node before it; null after removal
    LL* list_ = nullptr;
};
