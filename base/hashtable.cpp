/*
 * Implements both tables on one template, Buckets, which is given the key type, hash and
 * comparison by Keys32 or Keys128. A table method builds a short-lived Buckets over references to
 * its own array and count, so resize and destroy change the table's fields directly. A lookup
 * picks a bucket by hash modulo count, then walks its inner lists comparing whole keys. Operations
 * that may empty a list keep the iterator standing on it, so that the list can be unlinked from
 * its bucket before it is deleted.
 */
#include "base/hashtable.h"

#include "zumin/error.h"

// A subclass has to override this: otherwise new keys would get plain lists, without the
// subclass's way of adding items.
HT32_InnerList* HT32_InnerList::newInstance() const { return new HT32_InnerList(); }

HT128_InnerList* HT128_InnerList::newInstance() const { return new HT128_InnerList(); }

namespace {

// What the two tables differ in: the key type, its hash and its comparison.
struct Keys32 {
    using List = HT32_InnerList;
    using Key = uint32_t;
    static uint32_t hash(Key key) { return key; }
    static bool same(const List& list, Key key) { return list.key() == key; }
    static Key keyOf(const List& list) { return list.key(); }
};

struct Keys128 {
    using List = HT128_InnerList;
    using Key = Hash128;
    // Keys with the same first four bytes share a bucket whatever its count; same() tells them
    // apart by all 16 bytes.
    static uint32_t hash(const Key& key) { return key.word(0); }
    static bool same(const List& list, const Key& key) { return list.key().equals(key); }
    static const Key& keyOf(const List& list) { return list.key(); }
};

// The bucket array and the lists in it, shared by HT32 and HT128. Buckets
// hold List* as void*; every list is converted to List* before it is stored.
template <typename K>
struct Buckets {
    using List = typename K::List;
    using Key = typename K::Key;

    LL*& array;
    unsigned& count;

    // Requires count above 0, because of the modulo; find and insert test for that before calling.
    LL& bucketOf(const Key& key) const { return array[K::hash(key) % count]; }

    // The key's list, with it the iterator standing on it; null when absent.
    List* find(const Key& key, LLIterator* at) const {
        if (count == 0) return nullptr;
        // The iterator is left on the matching list, which lets a caller unlink it with
        // removeCurrent() without a second search.
        at->begin(&bucketOf(key));
        while (void* p = at->next()) {
            List* list = static_cast<List*>(p);
            if (K::same(*list, key)) return list;
        }
        return nullptr;
    }

    void resize(unsigned n) {
        if (n == 0) zu_error_at("base/hashtable", __LINE__)("hash table needs at least one bucket");
        LL* old = array;
        unsigned oldCount = count;
        array = new LL[n];
        // Both array and count must describe the new buckets before the loop, since bucketOf uses
        // them. Key 13 moves from bucket 1 of 4 to bucket 5 of 8.
        count = n;
        for (unsigned i = 0; i < oldCount; ++i) {
            LLIterator it(&old[i]);
            while (void* p = it.next()) bucketOf(K::keyOf(*static_cast<List*>(p))).append(p);
        }
        // Just the old buckets go. The inner lists were relinked, not copied, so pointers to them
        // obtained from insert or find remain valid.
        delete[] old;
    }

    List* insert(const List* prototype, const Key& key, void* item, bool prependToExisting) {
        if (count == 0) zu_error_at("base/hashtable", __LINE__)("hash table has no buckets");
        LLIterator at;
        if (List* list = find(key, &at)) {
            if (prependToExisting)
                list->prepend(item);
            else
                list->append(item);
            if (list->count() > 0) return list;
            at.removeCurrent();  // a subclass's add may have taken the last item away
            delete list;
            return nullptr;
        }
        List* list = prototype->newInstance();
        if (!list) zu_error_at("base/hashtable", __LINE__)("hash table: no inner list made");
        // The key is set before the first append, so an overriding append can already read it.
        list->setKey(key);
        // A new key's list takes its first item through append whatever prependToExisting says.
        list->append(item);
        // The list is not linked into a bucket yet, so deleting it is enough.
        if (list->count() == 0) {
            delete list;
            return nullptr;
        }
        bucketOf(key).append(static_cast<void*>(list));
        return list;
    }

    bool remove(const Key& key, void* item) {
        LLIterator at;
        List* list = find(key, &at);
        if (!list || !list->remove(item)) return false;
        // When the last item goes, the key goes too; any pointer to its list that a caller still
        // holds is then dangling.
        if (list->count() == 0) {
            at.removeCurrent();
            delete list;
        }
        return true;
    }

    bool removeKey(const Key& key) {
        LLIterator at;
        List* list = find(key, &at);
        if (!list) return false;
        at.removeCurrent();
        delete list;
        return true;
    }

    // Deletes the inner lists but not their items. A table that never got buckets passes through
    // unharmed: the loop doesn't run and delete[] accepts null.
    void destroy() {
        for (unsigned i = 0; i < count; ++i) {
            LLIterator it(&array[i]);
            while (void* p = it.next()) delete static_cast<List*>(p);
        }
        delete[] array;
        array = nullptr;
        count = 0;
    }
};

}  // namespace

HT128::HT128(HT128_InnerList* prototype)
    : prototype_(prototype ? prototype : new HT128_InnerList()), bucketCount_(0), buckets_(nullptr) {}

HT128::~HT128() {
    Buckets<Keys128>{buckets_, bucketCount_}.destroy();
    delete prototype_;
}

void HT128::setBucketCount(unsigned n) { Buckets<Keys128>{buckets_, bucketCount_}.resize(n); }

HT128_InnerList* HT128::insert(const Hash128& key, void* item) {
    return Buckets<Keys128>{buckets_, bucketCount_}.insert(prototype_, key, item, true);
}

HT128_InnerList* HT128::find(const Hash128& key) const {
    // In a const method the fields are const and can't bind to the references in Buckets, so
    // copies stand in for them. That works because find changes neither.
    LL* array = buckets_;
    unsigned count = bucketCount_;
    LLIterator at;
    return Buckets<Keys128>{array, count}.find(key, &at);
}

bool HT128::remove(const Hash128& key, void* item) {
    return Buckets<Keys128>{buckets_, bucketCount_}.remove(key, item);
}

bool HT128::removeKey(const Hash128& key) {
    return Buckets<Keys128>{buckets_, bucketCount_}.removeKey(key);
}

int HT128::totalCount() const {
    int total = 0;
    for (unsigned i = 0; i < bucketCount_; ++i) {
        LLIterator it(&buckets_[i]);
        while (void* p = it.next()) total += static_cast<HT128_InnerList*>(p)->count();
    }
    return total;
}

void HT128::visitAll(ElementFunctor* functor, void* argument) {
    if (!functor) return;
    for (unsigned i = 0; i < bucketCount_; ++i) {
        LLIterator lists(&buckets_[i]);
        while (void* p = lists.next()) {
            HT128_InnerList* list = static_cast<HT128_InnerList*>(p);
            LLIterator items(list);
            // The item may already be deleted when visit answers false, so it isn't touched again;
            // removeCurrent() drops the link and the walk continues.
            while (void* item = items.next()) {
                if (!functor->visit(item, argument)) items.removeCurrent();
            }
            // Checked after the whole list has been walked, because the items iterator works on
            // that list until then.
            if (list->count() == 0) {
                lists.removeCurrent();
                delete list;
            }
        }
    }
}

HT32::HT32(HT32_InnerList* prototype)
    : bucketCount_(0), buckets_(nullptr), prototype_(prototype ? prototype : new HT32_InnerList()) {}

HT32::~HT32() {
    Buckets<Keys32>{buckets_, bucketCount_}.destroy();
    delete prototype_;
}

void HT32::setBucketCount(unsigned n) { Buckets<Keys32>{buckets_, bucketCount_}.resize(n); }

HT32_InnerList* HT32::insert(uint32_t key, void* item) {
    // The false makes an existing key's list grow at its end, so items keep the order of
    // insertion; HT128 passes true and puts the newest first.
    return Buckets<Keys32>{buckets_, bucketCount_}.insert(prototype_, key, item, false);
}

HT32_InnerList* HT32::find(uint32_t key) const {
    LL* array = buckets_;
    unsigned count = bucketCount_;
    LLIterator at;
    return Buckets<Keys32>{array, count}.find(key, &at);
}

bool HT32::remove(uint32_t key, void* item) {
    return Buckets<Keys32>{buckets_, bucketCount_}.remove(key, item);
}

bool HT32::removeKey(uint32_t key) { return Buckets<Keys32>{buckets_, bucketCount_}.removeKey(key); }
