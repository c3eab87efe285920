// ServiceDirectory: the index entries other nodes published to this one,
// keyed by ServiceID, answered to searches in pages and forgotten after six
// hours (ServiceCleaner, every 20 minutes). HashServicesList holds the
// entries of one key, at most one per DescID: a republished entry replaces
// the listed one in place, averaging its "Availability" (special tag 21).
//
// BOUNDS: at most kMaxEntries entries in all and kMaxPerKey under one key
// (the search end carries u16 counts). A new entry under a full key evicts
// that key's oldest (the first of the earliest time stamp); a new entry
// while the directory is full is refused. Replacements are always taken.
// The entry count is the number of entries held.
//
// TIME: an entry's time stamp is the monotonic time in whole seconds when
// it was stored (zu_time, through the directory's clock), so a wall clock
// set back keeps nothing longer.
//
// Ownership: the directory owns every entry it holds; the lists it hands
// out from lookup are its own entries. Task thread only.
#pragma once

#include <cstdint>

#include "base/hashtable.h"
#include "base/taskthread.h"

class Service;
class ServiceSearch;

class HashServicesList : public HT128_InnerList {
public:
    HashServicesList() = default;
    // Deletes every entry.
    ~HashServicesList() override;

    // Both take an entry through add (the table uses append for a new key
    // and prepend for a known one).
    void append(void* item) override;
    void prepend(void* item) override;
    HT128_InnerList* newInstance() const override;

    // The replacement rule: the listed entry of the same DescID takes the
    // new one's tags, ids and time stamp (with "Availability" averaged) and
    // the new one is deleted; otherwise the entry is appended. Owns the
    // entry from now on. True when it was appended.
    bool add(Service* entry);
    // The listed entry of the DescID, or null.
    Service* findDesc(const Hash128& descId) const;
    // Unlinks and deletes the oldest entry.
    void evictOldest();
};

class ServiceDirectory : public ElementFunctor {
public:
    static constexpr int kBuckets = 1033;
    static constexpr int kMaxEntries = 200000;
    static constexpr int kMaxPerKey = 65535;
    // Entries delivered to one search at most.
    static constexpr int kMaxDelivered = 100;

    // clock: where time stamps come from, not owned (null: the system's).
    explicit ServiceDirectory(TaskPacer* clock = nullptr, int maxEntries = kMaxEntries,
                              int maxPerKey = kMaxPerKey);
    ServiceDirectory(const ServiceDirectory&) = delete;
    ServiceDirectory& operator=(const ServiceDirectory&) = delete;
    ~ServiceDirectory() override;

    // Stores an entry received from another node (owned from now on; a
    // refused one is deleted), telling TransferUI::storedEntriesChanged.
    // Answers the entries now held under its ServiceID.
    int add(Service* entry);
    // Delivers up to min(maximum count, 100) entries (one for 0) under the
    // search id from the start index on, those the expression matches;
    // position = the index of the last delivered entry when the limit was
    // hit, else the index past the end. Answers the entries under the key
    // (the start index when larger); 0, position 0, for an unknown id.
    int lookup(ServiceSearch* search, int& position, LL& out);
    // Drops entries older than the seconds; tells GrelmUI::directorySizeChanged.
    void removeOlderThan(int seconds);
    // "\nService Directory:" and every entry.
    void dump();
    // The visitor of removeOlderThan and dump.
    bool visit(void* item, void* argument) override;
    bool expire(Service* entry);

    int entryCount() const { return entryCount_; }
    HashServicesList* find(const Hash128& serviceId) const;

private:
    int64_t nowSeconds() const;

    TaskPacer systemClock_;
    TaskPacer* clock_;
    int maxEntries_;
    int maxPerKey_;
    int64_t now_ = 0;   // seconds, for the running expiry
    int maxAge_ = 0;    // seconds; 0 while dumping
    HT128 table_;
    int entryCount_ = 0;
};

// Every 1,200,000 ms, drops the entries older than 21,600 s. Reports no
// work. The directory is not owned.
class ServiceCleaner : public TimeSliceTask {
public:
    static constexpr int kIntervalMs = 1200000;
    static constexpr int kMaxAgeSeconds = 21600;

    explicit ServiceCleaner(ServiceDirectory* directory) : directory_(directory) {}
    int doTask(int elapsed_ms) override;

private:
    ServiceDirectory* directory_;
    int64_t timer_ = 0;  // ms since the last pass
};
