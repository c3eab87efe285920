// GapList: the byte ranges of a file that are still missing, as half-open
// ranges [start, end) of unsigned 32-bit offsets. A partial file starts with
// one gap over the whole file, fills received data out of it, adds ranges
// found corrupt back, and is complete when the list is empty.
//
// The list order is not the byte order: a new gap is appended at the end.
// add and fill keep the list free of empty, overlapping and touching gaps;
// an empty or reversed range given to either changes nothing. Beside the
// list order the gaps are indexed by start, so an add, a fill or a query
// costs time logarithmic in the number of gaps, and loading or saving them
// is linear.
//
// Threads: the task thread and, during the first verification of a loaded
// download, the hash thread. Every operation holds the list's recursive lock
// for its whole run; copyInto, assign, equals and covers take both lists'
// locks, in address order (zu_mutex_pair_guard), as GapCounterList's
// copyInto does.
//
// GapCounterList: ranges with counters, each range applied with a delta.
// Nothing in the client builds one. It keeps its counters sorted by start
// and merges touching neighbours of equal count; its list's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/list.h"
#include "zumin/threads/linux/mutex.h"

class zu_file;

// One missing range [start, end), in bytes; owned by the list holding it.
struct Gap {
    uint32_t start;
    uint32_t end;
};

// Deletes every Gap record of list (as intersect hands them out) and
// empties it.
void deleteGapRecords(LL* list);

class GapList {
public:
    GapList();
    GapList(const GapList&) = delete;
    GapList& operator=(const GapList&) = delete;
    virtual ~GapList();

    // Some gap holds a byte of the range, or lies inside it: start in
    // [s, e), end in (s, e], or the range around [s, e).
    bool overlaps(uint32_t start, uint32_t end) const;
    // Appends a new Gap (the caller's) for each non-empty piece of a gap
    // inside [start, end), in list order; answers how many. Nothing for an
    // empty or reversed range.
    int intersect(uint32_t start, uint32_t end, LL& out) const;
    // Marks [start, end) missing: one gap then covers the range and every
    // gap it overlaps or touches.
    void add(uint32_t start, uint32_t end);
    // Marks [start, end) present; a gap cut in the middle keeps its front
    // piece in place and its back piece is appended.
    void fill(uint32_t start, uint32_t end);
    bool isEmpty() const;
    int count() const;
    // The gaps in list order.
    std::vector<Gap> snapshot() const;
    // "\n#   (start- end)", "(%d) (%u-%u)" per gap numbered from 1, "\n";
    // on the console.
    void dump() const;

    // Appends copies of this list's gaps to other; a list copied into
    // itself holds each gap twice.
    void copyInto(GapList& other) const;
    // This list becomes a copy of other; nothing for itself.
    void assign(const GapList& other);
    void clear();
    // Missing bytes inside [start, end); 0 for an empty or reversed range.
    uint32_t missingBytes(uint32_t start, uint32_t end) const;
    // The first gap in which start lies ([s, e)) or end lies ((s, e]) gives
    // out = the piece of it inside the range, and true; a gap wholly inside
    // the range is not found, nor anything for an empty or reversed range;
    // without a match out is untouched.
    bool firstOverlap(uint32_t start, uint32_t end, uint32_t out[2]) const;
    // Stored form, little-endian: u16 count, then u32 start and u32 end per
    // gap in list order. The reader replaces the list only when the whole
    // form was read and every gap has start <= end; the writer refuses a
    // list of more than 65,535 gaps, which the count cannot hold.
    bool readStored(zu_file* f);
    bool writeStored(zu_file* f) const;
    // The list becomes [0, size) less its old gaps.
    void invert(uint32_t size);
    // Merges gaps that overlap or touch, until none do; answers false.
    bool normalise();
    // Same gaps (each of this list occurs in other), same count; false for
    // null.
    bool equals(const GapList* other) const;
    // Every gap of other lies inside one gap of this list; false for null.
    bool covers(const GapList* other) const;

private:
    using Index = std::map<uint32_t, uint64_t>;  // gap start -> its key in order_

    // Appends [start, end) as the last gap; the index stays only while the
    // gaps stay apart.
    void appendGap(uint32_t start, uint32_t end);
    void addWalking(uint32_t start, uint32_t end);
    void dropIndex();
    // The index again when the gaps are apart, else none.
    void rebuildIndex();
    // With the index: the first gap (by start) whose end lies past at.
    Index::const_iterator firstEndingAfter(uint32_t at) const;

    // The gaps by a key that grows with every append: the list order. A
    // merge keeps the key of the first gap, a cut's back piece gets a new
    // one.
    std::map<uint64_t, Gap> order_;
    uint64_t nextSeq_ = 0;
    // While every gap is non-empty and apart from the others (neither
    // overlapping nor touching), as add and fill keep them: the gaps by
    // start, so that a query or edit costs log(count) and the gaps it
    // meets. A list read or copied with overlapping gaps is walked instead.
    Index byStart_;
    bool disjoint_ = true;
    mutable zu_mutex lock_;  // guards everything above
};

// One counted range [start, end).
struct GapCounter {
    // A record whose end lies below its start prints "Bad GapCounter".
    GapCounter(uint32_t start, uint32_t end, int count);

    uint32_t start;
    uint32_t end;
    int count;
};

class GapCounterList : public LLsafe {
public:
    // Ranges are cut at size (bytes).
    explicit GapCounterList(uint32_t size);
    ~GapCounterList() override;

    uint32_t sizeLimit() const { return size_; }

    // Applies delta to exactly [start, end) (end cut at the size limit):
    // counters are split at start and end where needed and their covered
    // pieces updated; bytes no counter covers get a counter of delta when
    // delta > 0. Then touching neighbours of equal count are merged.
    // Nothing for an empty or reversed range.
    void apply(uint32_t start, uint32_t end, int delta);
    void plus1(uint32_t start, uint32_t end) { apply(start, end, 1); }
    void minus1(uint32_t start, uint32_t end) { apply(start, end, -1); }
    void plus1000(uint32_t start, uint32_t end) { apply(start, end, 1000); }
    void minus1000(uint32_t start, uint32_t end) { apply(start, end, -1000); }
    void plus2000(uint32_t start, uint32_t end) { apply(start, end, 2000); }
    void minus2000(uint32_t start, uint32_t end) { apply(start, end, -2000); }

    // The count rule: a delta of 1000 leaves a count of 1000 or more alone;
    // with a count or delta of 2000 the count becomes 0 for a delta of
    // -2000, else 2000; otherwise count + delta, and 999 becomes 1000.
    static int updatedCount(int count, int delta);

    // Appends copies of every counter to other.
    void copyInto(GapCounterList& other) const;
    void deleteAll();
    // "#   (start- end)   count", then "(%d) (%u-%u) %d" per counter.
    void dump() const;

private:
    uint32_t size_;
};
