// Hash multimaps built from LL: HT32 keyed by unsigned 32-bit numbers and
// HT128 keyed by Hash128 values. Each key maps to one inner list of items
// (an LL that also holds its key); each bucket is an LL of the inner lists of
// the keys that fall into it. The serverless service directory is an HT128.
//
// Ownership: a table owns its bucket array, its prototype and every inner
// list; it never owns the items (an inner-list subclass may). The class of
// every inner list is the prototype's: a new key's list comes from the
// prototype's newInstance(), so a subclass decides how items are added.
//
// A key never keeps an empty list: whatever empties a list (remove, a
// visitor answering false) also takes the list out of the table and deletes
// it, so memory follows the keys held now, not every key ever stored.
//
// No locks: a table is used by one thread (the task thread), or under its
// owner's lock.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"

class HT32_InnerList : public LL {
public:
    explicit HT32_InnerList(uint32_t key = 0) : key_(key) {}

    // The first operation after those of LL: a new empty list of the same
    // class with key 0.
    virtual HT32_InnerList* newInstance() const;

    uint32_t key() const { return key_; }
    void setKey(uint32_t key) { key_ = key; }

private:
    uint32_t key_;
};

class HT128_InnerList : public LL {
public:
    HT128_InnerList() = default;

    // The first operation after those of LL: a new empty list of the same
    // class with the zero key. Subclasses that merge items override append
    // and prepend as well.
    virtual HT128_InnerList* newInstance() const;

    const Hash128& key() const { return key_; }
    void setKey(const Hash128& key) { key_.copyFrom(key); }

private:
    Hash128 key_;
};

// The visitor of HT128::visitAll.
class ElementFunctor {
public:
    // Answers whether item stays in its list. A visitor that answers false
    // may already have deleted the item: the table only unlinks it.
    virtual bool visit(void* item, void* argument) = 0;
    virtual ~ElementFunctor() = default;
};

class HT128 {
public:
    // Takes the prototype (a plain HT128_InnerList when null). No buckets:
    // setBucketCount() comes before the first insert. The bucket of a key is
    // its first 32-bit word (Hash128::word(0)) modulo the bucket count.
    explicit HT128(HT128_InnerList* prototype = nullptr);
    ~HT128();
    HT128(const HT128&) = delete;
    HT128& operator=(const HT128&) = delete;

    // n empty buckets; the lists already held move into them. n must be
    // above 0.
    void setBucketCount(unsigned n);
    unsigned bucketCount() const { return bucketCount_; }

    // An existing key's list takes the item through its prepend(); a new key
    // gets a list from the prototype, which takes the item through append().
    // Answers the key's list; null when it holds nothing afterwards (a null
    // item for a new key). Raises on a table without buckets.
    HT128_InnerList* insert(const Hash128& key, void* item);
    // The key's list (all 16 bytes compared), or null.
    HT128_InnerList* find(const Hash128& key) const;
    // Unlinks the item from the key's list; true when it was there.
    bool remove(const Hash128& key, void* item);
    // Deletes the key's whole list (the items stay alive unless the list's
    // class owns them); true when the key was held.
    bool removeKey(const Hash128& key);
    // The items of every list.
    int totalCount() const;
    // Calls functor->visit(item, argument) for every item, bucket by bucket
    // in array order and in list order, unlinking each item it answers
    // false for. The functor must not change the table meanwhile.
    void visitAll(ElementFunctor* functor, void* argument);

private:
    HT128_InnerList* prototype_;
    unsigned bucketCount_;
    LL* buckets_;
};

// The same table for 32-bit keys, except that an existing key's list takes
// a new item through append(). The bucket of a key is key modulo the count.
class HT32 {
public:
    explicit HT32(HT32_InnerList* prototype = nullptr);
    ~HT32();
    HT32(const HT32&) = delete;
    HT32& operator=(const HT32&) = delete;

    void setBucketCount(unsigned n);
    unsigned bucketCount() const { return bucketCount_; }

    HT32_InnerList* insert(uint32_t key, void* item);
    HT32_InnerList* find(uint32_t key) const;
    bool remove(uint32_t key, void* item);
    bool removeKey(uint32_t key);

private:
    unsigned bucketCount_;
    LL* buckets_;
    HT32_InnerList* prototype_;
};
