/*
 * Stores entries by key, answers searches in pages and drops entries by age. add stamps an entry,
 * applies the limits and hands it to the table, whose lists merge it with a listed one of the same
 * DescID. removeOlderThan and dump share one visitor and steer it through maxAge_, so that field
 * has to be set before visitAll.
 */
#include "serverless/servicedirectory.h"

#include "app/uicallbacks.h"
#include "meta/report.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "serverless/service.h"
#include "serverless/servicesearch.h"

namespace {

constexpr unsigned kAvailabilityId = 21;

} // namespace

// ---------------------------------------------------------------- HashServicesList

HashServicesList::~HashServicesList() {
    LLIterator it(this);
    while (Service* e = static_cast<Service*>(it.next())) delete e;
    LL::clear();
}

// The choice between append and prepend has no effect on the order: a new entry goes to the tail,
// so the positions of listed entries, which lookup pages by, do not shift.
void HashServicesList::append(void* item) { add(static_cast<Service*>(item)); }

void HashServicesList::prepend(void* item) { add(static_cast<Service*>(item)); }

HT128_InnerList* HashServicesList::newInstance() const { return new HashServicesList(); }

Service* HashServicesList::findDesc(const Hash128& descId) const {
    LLIterator it(const_cast<HashServicesList*>(this));
    while (Service* e = static_cast<Service*>(it.next()))
        if (e->descId.equals(descId)) return e;
    return nullptr;
}

bool HashServicesList::add(Service* entry) {
    if (!entry) return false;
    Service* listed = findDesc(entry->descId);
    if (!listed) {
        LL::append(entry);
        return true;
    }
    const char* name = TagIdTable::rawName(kAvailabilityId);
    int32_t fresh = 0, old = 0;
    const bool listedHas = listed->getIntTag(name, &old);
    // With 5 new and 2 listed the mean is 7 / 2 = 3; a listed entry without the tag counts as 0,
    // so 5 becomes 2. The sum is formed in 64 bits because two int32 values can overflow.
    if (entry->getIntTag(name, &fresh)) {
        // Truncated toward zero, as C++ division is.
        const int32_t mean = static_cast<int32_t>((int64_t(fresh) + (listedHas ? old : 0)) / 2);
        entry->setTagValue(name, &mean, MetaTag::kInt);
    } else if (listedHas) {
        entry->setOrAddTag(name, &old, MetaTag::kInt);
    }
    // Overwriting in place keeps the listed entry's position and any pointer to it; the caller's
    // own pointer is dead after the delete.
    listed->assign(entry);
    delete entry;
    return false;
}

void HashServicesList::evictOldest() {
    Service* oldest = nullptr;
    LLIterator it(this);
    while (Service* e = static_cast<Service*>(it.next()))
        if (!oldest || e->timeStamp < oldest->timeStamp) oldest = e;
    if (oldest && LL::remove(oldest)) delete oldest;
}

// ---------------------------------------------------------------- ServiceDirectory

ServiceDirectory::ServiceDirectory(TaskPacer* clock, int maxEntries, int maxPerKey)
    : clock_(clock ? clock : &systemClock_),
      maxEntries_(maxEntries),
      maxPerKey_(maxPerKey),
      table_(new HashServicesList()) {
    table_.setBucketCount(kBuckets);
}

ServiceDirectory::~ServiceDirectory() = default;

int64_t ServiceDirectory::nowSeconds() const { return clock_->now().sec; }

HashServicesList* ServiceDirectory::find(const Hash128& serviceId) const {
    return static_cast<HashServicesList*>(table_.find(serviceId));
}

int ServiceDirectory::add(Service* entry) {
    if (!entry) return 0;
    entry->timeStamp = nowSeconds();
    HashServicesList* list = find(entry->serviceId);
    // Settled before insert, which may delete the entry: a replacement leaves the count alone and
    // skips both limits.
    const bool replaces = list && list->findDesc(entry->descId);
    int held = list ? list->count() : 0;
    if (!replaces) {
        // Tested before the per-key limit, so a full directory refuses a new entry even where an
        // eviction would make room.
        if (entryCount_ >= maxEntries_) {
            delete entry;
            return held;
        }
        if (held >= maxPerKey_) {
            list->evictOldest();
            --entryCount_;
        }
        ++entryCount_;
    }
    // A replacement deletes the entry inside insert: the key is a copy.
    const Hash128 key = entry->serviceId;
    HT128_InnerList* stored = table_.insert(key, entry);
    if (TransferUI* ui = TransferUI::current()) ui->storedEntriesChanged(entryCount_);
    return stored ? stored->count() : 0;
}

int ServiceDirectory::lookup(ServiceSearch* search, int& position, LL& out) {
    HashServicesList* list = search ? find(search->searchId) : nullptr;
    if (!list) {
        position = 0;
        return 0;
    }
    const int start = search->startIndex < 0 ? 0 : search->startIndex;
    const int limit = search->maximumCount < kMaxDelivered ? search->maximumCount : kMaxDelivered;
    const SearchNode* expression = search->root();
    LLIterator it(list);
    it.skip(start);
    int index = start;
    int delivered = 0;
    bool stopped = false;
    while (Service* e = static_cast<Service*>(it.next())) {
        if (!expression || expression->matches(e)) {
            out.append(e);
            // The test follows the append, so a limit of 0 still delivers one entry. If 100 are
            // taken from index 0 without a miss, position is 99, the last one delivered and not
            // the next to look at.
            if (++delivered >= limit) {
                position = index;
                stopped = true;
                break;
            }
        }
        ++index;
    }
    // A start of 500 under a key with 40 entries delivers nothing and gives 500 as both position
    // and total.
    const int total = list->count() > start ? list->count() : start;
    if (!stopped) position = total;
    return total;
}

void ServiceDirectory::removeOlderThan(int seconds) {
    now_ = nowSeconds();
    // seconds must not be 0, which expire takes as the order to print.
    maxAge_ = seconds;
    table_.visitAll(this, nullptr);
    if (GrelmUI* ui = GrelmUI::current()) ui->directorySizeChanged(entryCount_);
}

void ServiceDirectory::dump() {
    maxAge_ = 0;
    META_PRINT("\nService Directory:");
    table_.visitAll(this, nullptr);
}

bool ServiceDirectory::visit(void* item, void*) { return expire(static_cast<Service*>(item)); }

bool ServiceDirectory::expire(Service* entry) {
    if (maxAge_ == 0) {
        entry->print();
        return true;
    }
    // With a limit of 21600, at time 30000 an entry stamped 8400 is kept and one stamped 8399
    // goes.
    if (now_ - entry->timeStamp > maxAge_) {
        if (entryCount_ > 0) --entryCount_;
        delete entry;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- ServiceCleaner

int ServiceCleaner::doTask(int elapsed_ms) {
    timer_ += elapsed_ms;
    // Time past the interval is not carried over. An entry just short of the age limit at one pass
    // stays until the next, some 20 minutes later.
    if (timer_ > kIntervalMs) {
        timer_ = 0;
        if (directory_) directory_->removeOlderThan(kMaxAgeSeconds);
    }
    return 0;
}
