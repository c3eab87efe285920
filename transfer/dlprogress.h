// DLProgress: the crumb table of one download. For every crumb (486,400
// bytes, 20 a part) it keeps how many sources offer it (its weight; -1 once
// the crumb is verified) and which byte ranges of it are still to be asked
// for, and an order of preference over the crumbs: the first crumb, then
// the last, then the rarest, and among equally rare ones the crumb with the
// fewest needed bytes; ties keep an order shuffled once at set-up. Sources
// pick their next block from it, give back what they did not receive, and
// move weights as their peers' bitmaps change; the partial file reports the
// crumbs it verified or found corrupt.
//
// The needed ranges of a crumb are the pieces of the file's gaps inside it
// that are not handed out to a source; a picked range leaves the table
// until releaseRange gives back whatever of it is still missing.
//
// Threads: the task thread, the hash thread (verifying a loaded download)
// and the completion thread (re-checking joined parts) all reach it, so the
// table has a lock of its own, held for the whole of every operation. Lock
// order: the download's lock, the partial file's parts lock, this lock, the
// gap list's lock. Nothing is called back while the lock is held except the
// gap list, the console and the download's atomic change counter; the pause
// that a broken order asks for runs after the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "zumin/threads/linux/mutex.h"

class BoolArray;
class PartialFile;

class DLProgress {
public:
    DLProgress() = default;
    DLProgress(const DLProgress&) = delete;
    DLProgress& operator=(const DLProgress&) = delete;
    virtual ~DLProgress();

    // Rebuilds the table from the partial file's record and gaps (not
    // owned; null leaves an empty table): an untouched full crumb is split
    // into two halves, the order is shuffled with zu_random and sorted.
    void setup(PartialFile* partial);

    // Weights move by delta for every crumb, not yet complete, whose bit is
    // set; a bitmap without exactly one bit per crumb changes nothing.
    void changeWeight(const BoolArray& bitmap, int delta);
    void changeWeight2(unsigned crumb, int delta);
    // Bits set in old only: -delta; set in new only: +delta.
    void changeCrumbs(const BoolArray& oldBitmap, const BoolArray& newBitmap, int delta);
    // The crumb is verified: never picked again.
    void gotCrumb(unsigned crumb);
    // The crumb failed verification: weight 0 (from -1) and its whole range
    // needed again.
    void resetCrumb(unsigned crumb);
    // [start, end) (bytes) was handed out: what of it is still missing
    // becomes needed again. A range past the file's end, or with nothing in
    // it, changes nothing; one over crumb borders is given back crumb by
    // crumb.
    void releaseRange(uint32_t start, uint32_t end);

    // -1 for a complete crumb, and for an index outside the table.
    int weight(unsigned crumb) const;
    // The first needed range of the most preferred crumb that the peer's
    // bitmap has, cut to maxSize bytes (0: whole). False when none.
    bool pickBlock(const BoolArray& bitmap, uint32_t& start, uint32_t& end, uint32_t maxSize);
    // A region of adjacent needed ranges within one part, from a part drawn
    // with zu_random on; it may hold received bytes between the ranges of a
    // crumb. False when no part has one.
    bool pickPartRegion(uint32_t& start, uint32_t& end);
    bool anyNeeded() const;
    // No crumb has weight 0: every one is complete or offered somewhere.
    bool allCrumbsSeen() const;
    // The table and the order of preference, on the console.
    void dump() const;

    unsigned crumbCount() const;

protected:
    // One crumb; ranges holds owned Gap records, in the order they are
    // handed out.
    struct Crumb {
        int weight = 0;        // -1: complete
        uint32_t needed = 0;   // bytes in ranges
        LL ranges;
    };

    // Guards every field below.
    mutable zu_mutex lock_;
    PartialFile* partial_ = nullptr;  // not owned
    unsigned count_ = 0;
    std::unique_ptr<Crumb[]> crumbs_;  // count_ entries
    // A permutation of 0 .. count_ - 1, most preferred first.
    std::vector<unsigned> order_;

private:
    void clearLocked();
    // Crumb i covers [crumbStart(i), crumbEnd(i)).
    uint32_t crumbStart(unsigned i) const;
    uint32_t crumbEnd(unsigned i) const;
    // Sort position of a crumb: complete ones last, then crumb 0 first,
    // the last crumb next, lower weight, fewer needed bytes.
    uint64_t sortKey(unsigned i) const;
    // Brings keys_[i] up to date after crumb i changed.
    void touch(unsigned i) { keys_[i] = sortKey(i); }
    void sortOrder();
    // weight += delta for a crumb that is not complete; below 0 prints the
    // error line and gives 0. True when the weight changed.
    bool addWeight(unsigned i, int64_t delta, const char* errorLine);
    void appendGapPiece(unsigned i, uint32_t start, uint32_t end);
    // Takes [start, end) out of crumb i's ranges.
    void removeFromRanges(unsigned i, uint32_t start, uint32_t end);
    void releaseInCrumb(unsigned i, uint32_t start, uint32_t end);
    void countChange();
    std::string rangesText(unsigned i) const;

    // sortKey of every crumb, by crumb: the sort and the walks read these
    // 8 bytes instead of the whole entry.
    std::vector<uint64_t> keys_;
};
