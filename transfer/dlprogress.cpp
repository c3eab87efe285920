/*
 * Keeps, for one partial file, the byte ranges of every crumb that are still free to be requested,
 * and decides which range a source gets next. setup cuts the file's gaps into crumbs; weight
 * changes rebuild sort keys and re-sort the preference order; pickBlock and pickPartRegion take
 * ranges out of the table, and releaseRange puts back what is still missing from the file. A
 * weight of -1 means the crumb is complete. The public methods take lock_; the private helpers
 * expect it to be held. A key must be refreshed with touch before sortOrder runs, because the sort
 * reads only the stored keys.
 */
#include "transfer/dlprogress.h"

#include <algorithm>
#include <cstdio>

#include "app/appui.h"
#include "base/boolarray.h"
#include "meta/filemeta.h"
#include "transfer/download.h"
#include "transfer/gaplist.h"
#include "transfer/partialfile.h"
#include "zumin/random.h"

namespace {

// pickPartRegion finds a part's crumbs by multiplying with this, so a part has to be a whole
// number of crumbs.
constexpr unsigned kCrumbsPerPart = kPartSize / kCrumbSize;
constexpr uint32_t kHalfCrumb = kCrumbSize / 2;

// Key layout of sortKey: the complete flag on top, then "not crumb 0",
// "not the last crumb", the weight, and the needed bytes (below 2^20).
constexpr int kNeededBits = 20;
// Smaller keys come first. Crumb 0 lacks kNotFirst and has the smallest key, the last crumb lacks
// kNotLast and follows, and the crumbs between carry both bits. A weight takes at most 31 bits
// above the 20 needed bits, so it ends below bit 51 and cannot reach these flags.
constexpr uint64_t kComplete = uint64_t(1) << 63;
constexpr uint64_t kNotFirst = uint64_t(1) << 62;
constexpr uint64_t kNotLast = uint64_t(1) << 61;
static_assert(kCrumbSize < (1u << kNeededBits), "needed bytes must fit their key bits");

// An insertion sort that has moved this many elements per entry gives the
// rest of the work to a merge sort (the result is the same: both are stable).
constexpr size_t kInsertionMovesPerEntry = 8;

const char* const kOrderBroken =
    "ERROR: DLProgress::pickBlock: the preferred-crumb order is out of bounds\n";

} // namespace

DLProgress::~DLProgress() {
    zu_mutex_guard hold(lock_);
    clearLocked();
}

// The caller holds lock_. The Gap records have to be deleted while crumbs_ and count_ are still
// valid, so both are reset only after the loop.
void DLProgress::clearLocked() {
    for (unsigned i = 0; i < count_; ++i) deleteGapRecords(&crumbs_[i].ranges);
    crumbs_.reset();
    keys_.clear();
    order_.clear();
    count_ = 0;
    partial_ = nullptr;
}

uint32_t DLProgress::crumbStart(unsigned i) const { return i * kCrumbSize; }

// The end is exclusive and cut to the file size, so the last crumb may be short. Needs partial_ to
// be set.
uint32_t DLProgress::crumbEnd(unsigned i) const {
    // 64-bit: the end of the last crumb of a file near 4 GiB passes 2^32.
    uint64_t end = (uint64_t(i) + 1) * kCrumbSize;
    return static_cast<uint32_t>(std::min<uint64_t>(end, partial_->size()));
}

void DLProgress::countChange() {
    if (partial_ && partial_->download()) partial_->download()->countChange();
}

// Replaces the whole table; null leaves it empty. partial_ is assigned after clearLocked, which
// nulls it, and before the first crumbEnd, which reads it.
void DLProgress::setup(PartialFile* partial) {
    zu_mutex_guard hold(lock_);
    clearLocked();
    partial_ = partial;
    if (!partial) return;
    int crumbs = partial->meta()->crumbCount();
    count_ = crumbs > 0 ? static_cast<unsigned>(crumbs) : 0;
    crumbs_.reset(new Crumb[count_]);

    // The gaps once, in list order: each crumb receives its pieces of them
    // in the order the gap list holds them, as intersect would give them.
    const uint32_t size = partial->size();
    for (const Gap& g : partial->snapshot()) {
        uint32_t gapEnd = std::min(g.end, size);
        if (g.start >= gapEnd) continue;
        for (unsigned i = g.start / kCrumbSize; i < count_ && crumbStart(i) < gapEnd; ++i) {
            uint32_t s = std::max(g.start, crumbStart(i));
            uint32_t e = std::min(gapEnd, crumbEnd(i));
            if (s < e) appendGapPiece(i, s, e);
        }
    }
    for (unsigned i = 0; i < count_; ++i) {
        Crumb& c = crumbs_[i];
        if (c.ranges.count() == 0) {
            // No gap touches this crumb, so all its bytes are already there.
            c.weight = -1;
            continue;
        }
        c.weight = 0;
        Gap* first = static_cast<Gap*>(c.ranges.get(0));
        uint32_t s = crumbStart(i);
        // The length test leaves a short last crumb in one piece. Splitting moves no bytes in or
        // out, so needed stays as counted.
        if (first->start == s && first->end == crumbEnd(i) && first->end - s == kCrumbSize) {
            // Untouched: two halves, so that two sources can share it.
            first->end = s + kHalfCrumb;
            c.ranges.insertAt(1, new Gap{s + kHalfCrumb, s + kCrumbSize});
        }
    }
    keys_.resize(count_);
    for (unsigned i = 0; i < count_; ++i) touch(i);

    order_.resize(count_);
    for (unsigned i = 0; i < count_; ++i) order_[i] = i;
    // Shuffles by swapping each position with a random one from there on. The stable sort
    // afterwards keeps this random order among crumbs with equal keys.
    for (unsigned i = 0; i < count_; ++i) {
        unsigned j = i + static_cast<unsigned>(zu_random(static_cast<int>(count_ - i)));
        std::swap(order_[i], order_[j]);
    }
    sortOrder();
    countChange();
}

void DLProgress::appendGapPiece(unsigned i, uint32_t start, uint32_t end) {
    crumbs_[i].ranges.append(new Gap{start, end});
    crumbs_[i].needed += end - start;
}

// Among the middle crumbs the lower weight wins, then the fewer needed bytes: weight 2 with 500
// needed comes before weight 3 with 10. A complete crumb gets exactly kComplete, without its
// needed bytes, because pickBlock tests for equality.
uint64_t DLProgress::sortKey(unsigned i) const {
    const Crumb& c = crumbs_[i];
    if (c.weight < 0) return kComplete;
    uint64_t key = 0;
    if (i != 0) key |= kNotFirst;
    if (i != count_ - 1) key |= kNotLast;
    key |= uint64_t(static_cast<uint32_t>(c.weight)) << kNeededBits;
    key |= c.needed;
    return key;
}

// A stable insertion sort of the order by sortKey; the order is nearly
// sorted after a single change, so this is one pass with few moves.
void DLProgress::sortOrder() {
    const size_t n = order_.size();
    const size_t moveLimit = kInsertionMovesPerEntry * n;
    size_t moves = 0;
    // The key at p - 1; after a move p holds the crumb that stood there.
    uint64_t previous = n > 0 ? keys_[order_[0]] : 0;
    // The move limit is tested only between entries, so a started insertion always finishes and
    // order_ still holds each crumb once when the merge sort takes over.
    for (size_t p = 1; p < n && moves <= moveLimit; ++p) {
        const unsigned item = order_[p];
        const uint64_t key = keys_[item];
        if (!(key < previous)) {
            previous = key;
            continue;
        }
        size_t q = p;
        while (q > 0 && key < keys_[order_[q - 1]]) {
            order_[q] = order_[q - 1];
            --q;
        }
        moves += p - q;
        order_[q] = item;
    }
    // Equal keys never passed each other above, so finishing with a stable
    // sort gives the order the insertion sort would have given.
    if (moves > moveLimit) {
        std::stable_sort(order_.begin(), order_.end(),
                         [this](unsigned a, unsigned b) { return keys_[a] < keys_[b]; });
    }
}

// True only when the stored weight really changed, which tells the caller to sort. Complete crumbs
// are left alone, so no weight change can make them wanted again. A result below zero is reported
// and held at 0, since a negative weight would mark the crumb complete: weight 2 with delta -3
// becomes 0, not -1.
bool DLProgress::addWeight(unsigned i, int64_t delta, const char* errorLine) {
    Crumb& c = crumbs_[i];
    if (c.weight < 0) return false;
    int64_t w = c.weight + delta;
    if (w < 0) {
        if (AppUI* ui = AppUI::current()) ui->printError("%s", errorLine);
        w = 0;
    }
    if (w > INT32_MAX) w = INT32_MAX;
    if (w == c.weight) return false;
    c.weight = static_cast<int>(w);
    touch(i);
    return true;
}

// Adds delta to every incomplete crumb set in the bitmap. A bitmap of another length than the
// table is ignored as a whole. The sort waits until all weights are in, so it runs at most once.
void DLProgress::changeWeight(const BoolArray& bitmap, int delta) {
    zu_mutex_guard hold(lock_);
    if (bitmap.count() != count_) return;
    bool changed = false;
    for (unsigned i = 0; i < count_; ++i) {
        if (bitmap.get(i) && addWeight(i, delta, "DLProgress::changeWeight\n")) changed = true;
    }
    countChange();
    if (changed) sortOrder();
}

void DLProgress::changeWeight2(unsigned crumb, int delta) {
    zu_mutex_guard hold(lock_);
    if (crumb >= count_) {
        if (AppUI* ui = AppUI::current()) ui->print("%s", "Problem DLProgress::changeWeight2");
        return;
    }
    bool changed = addWeight(crumb, delta, "DLProgress::changeWeight\n");
    countChange();
    if (changed) sortOrder();
}

// Only the differences count. With delta 1, old 1100 and new 0110, crumb 0 loses 1, crumb 2 gains
// 1 and crumb 1 keeps its weight.
void DLProgress::changeCrumbs(const BoolArray& oldBitmap, const BoolArray& newBitmap, int delta) {
    zu_mutex_guard hold(lock_);
    if (oldBitmap.count() != count_ || newBitmap.count() != count_) return;
    bool changed = false;
    for (unsigned i = 0; i < count_; ++i) {
        bool had = oldBitmap.get(i);
        bool has = newBitmap.get(i);
        if (had && !has) {
            // 64-bit: INT_MIN has no 32-bit negation.
            if (addWeight(i, -int64_t(delta), "DLProgress::changeCrumbs\n")) changed = true;
        } else if (!had && has) {
            if (addWeight(i, delta, "DLProgress::changeCrumbs\n")) changed = true;
        }
    }
    countChange();
    if (changed) sortOrder();
}

void DLProgress::gotCrumb(unsigned crumb) {
    zu_mutex_guard hold(lock_);
    if (crumb >= count_) {
        if (AppUI* ui = AppUI::current()) ui->printError("ERROR: DLProgress::gotCrumb(%u) %u\n", crumb, count_);
        return;
    }
    // The needed ranges stay: a complete crumb is never picked.
    crumbs_[crumb].weight = -1;
    touch(crumb);
    countChange();
    // The complete key moves the crumb to the end of the order, where pickBlock stops its search.
    sortOrder();
}

// Makes the whole crumb wanted again as a single range, without asking the partial file for its
// gaps. A complete crumb starts counting again at weight 0; any other keeps its weight.
void DLProgress::resetCrumb(unsigned crumb) {
    zu_mutex_guard hold(lock_);
    if (crumb >= count_) {
        if (AppUI* ui = AppUI::current()) ui->printError("ERROR: DLProgress::gotCrumb(%u) %u\n", crumb, count_);
        return;
    }
    Crumb& c = crumbs_[crumb];
    if (c.weight < 0) c.weight = 0;
    deleteGapRecords(&c.ranges);
    // Must be zeroed first, as appendGapPiece adds to it.
    c.needed = 0;
    appendGapPiece(crumb, crumbStart(crumb), crumbEnd(crumb));
    touch(crumb);
    countChange();
    sortOrder();
}

// Cuts start..end out of the crumb's ranges and lowers needed by the bytes really removed. Taking
// 120-150 out of 100-200 leaves 100-120 and 150-200, with needed 30 lower.
void DLProgress::removeFromRanges(unsigned i, uint32_t start, uint32_t end) {
    Crumb& c = crumbs_[i];
    LLIterator it(&c.ranges);
    while (Gap* r = static_cast<Gap*>(it.next())) {
        if (r->end <= start || r->start >= end) continue;
        if (r->start >= start && r->end <= end) {
            c.needed -= r->end - r->start;
            it.removeCurrent();
            delete r;
        } else if (r->start < start && r->end > end) {
            // Around the range: the front stays here, the back follows it.
            c.needed -= end - start;
            // The back piece is made before r->end is shortened, as it needs the old end. It
            // starts at end, so the loop skips it should the iterator return it.
            it.insertAfter(new Gap{end, r->end});
            r->end = start;
        } else if (r->start < start) {
            c.needed -= r->end - start;
            r->end = start;
        } else {
            c.needed -= end - r->start;
            r->start = end;
        }
    }
    touch(i);
}

// Removing first keeps bytes that are already listed from being listed and counted twice. Then
// only what the partial file still reports as a gap is added: releasing 100-200 after 100-160 has
// arrived gives back 160-200. The Gap records from intersect pass to the crumb's list.
void DLProgress::releaseInCrumb(unsigned i, uint32_t start, uint32_t end) {
    removeFromRanges(i, start, end);
    LL pieces;
    partial_->intersect(start, end, pieces);
    while (Gap* g = static_cast<Gap*>(pieces.removeAt(0))) {
        crumbs_[i].ranges.append(g);
        crumbs_[i].needed += g->end - g->start;
    }
    touch(i);
}

void DLProgress::releaseRange(uint32_t start, uint32_t end) {
    zu_mutex_guard hold(lock_);
    // Checked against the table: an index past the last crumb would reach
    // beyond it.
    if (!partial_ || start >= end || end > partial_->size()) return;
    // end is exclusive: a range ending exactly at 2 * kCrumbSize has crumb 1 as its last, not
    // crumb 2.
    unsigned last = (end - 1) / kCrumbSize;
    if (last >= count_) return;
    for (unsigned i = start / kCrumbSize; i <= last; ++i) {
        releaseInCrumb(i, std::max(start, crumbStart(i)), std::min(end, crumbEnd(i)));
    }
    // The keys are fresh but the order is not sorted here; the new needed bytes affect it at the
    // next sort.
    countChange();
}

// An index outside the table gives -1, the same answer as a complete crumb.
int DLProgress::weight(unsigned crumb) const {
    zu_mutex_guard hold(lock_);
    return crumb < count_ ? crumbs_[crumb].weight : -1;
}

// Hands out the first range of the first crumb in preference order that the bitmap has. The range
// leaves the table, so no other source is given it until releaseRange puts it back. maxSize 0
// means no limit; with 300, a range 0-1000 gives 0-300 and keeps 300-1000. start and end are
// written only when the answer is true.
bool DLProgress::pickBlock(const BoolArray& bitmap, uint32_t& start, uint32_t& end, uint32_t maxSize) {
    bool broken = false;
    Download* download = nullptr;
    {
        zu_mutex_guard hold(lock_);
        for (unsigned p = 0; p < order_.size(); ++p) {
            unsigned c = order_[p];
            if (c >= count_) {
                AppUI* ui = AppUI::current();
                if (ui) {
                    ui->printError("%s", kOrderBroken);
                    ui->print("numcrumbs = %d", static_cast<int>(count_));
                    for (unsigned k = 0; k < order_.size(); ++k)
                        ui->print("pref[%d]=%d", static_cast<int>(k), static_cast<int>(order_[k]));
                }
                broken = true;
                // Read while the lock still protects partial_; the pause itself follows after the
                // lock is released.
                download = partial_ ? partial_->download() : nullptr;
                break;
            }
            if (keys_[c] == kComplete) return false;  // the rest are complete too
            // A bitmap shorter than the table lacks the crumbs beyond it.
            if (c >= bitmap.count() || !bitmap.get(c)) continue;
            Crumb& crumb = crumbs_[c];
            // A crumb whose ranges are all handed out is not complete yet, and with needed 0 it
            // even sorts ahead of others of its weight, so it has to be skipped here.
            if (crumb.ranges.count() == 0) continue;
            Gap* r = static_cast<Gap*>(crumb.ranges.get(0));
            start = r->start;
            if (maxSize != 0 && r->end - r->start > maxSize) {
                end = start + maxSize;
                r->start = end;
                crumb.needed -= maxSize;
            } else {
                end = r->end;
                crumb.needed -= r->end - r->start;
                crumb.ranges.removeAt(0);
                delete r;
            }
            touch(c);
            return true;
        }
    }
    // Outside the table's lock: the pause takes the download's own locks.
    if (broken && download) download->pause();
    return false;
}

// Takes one continuous region from a single part, trying the parts in turn from a random one and
// wrapping round. Weights and preference order play no role. Each crumb used gives up all its
// ranges, and the region covers its span from lowest start to highest end: ranges 0-100 and
// 300-400 yield 0-400, including the bytes between them.
bool DLProgress::pickPartRegion(uint32_t& start, uint32_t& end) {
    zu_mutex_guard hold(lock_);
    if (!partial_ || partial_->partCount() <= 0 || count_ == 0) return false;
    const unsigned parts = static_cast<unsigned>(partial_->partCount());
    const unsigned first = static_cast<unsigned>(zu_random(static_cast<int>(parts)));
    for (unsigned k = 0; k < parts; ++k) {
        unsigned part = (first + k) % parts;
        unsigned from = part * kCrumbsPerPart;
        unsigned to = std::min(count_, from + kCrumbsPerPart);
        bool started = false;
        uint32_t s = 0, e = 0;
        for (unsigned i = from; i < to; ++i) {
            Crumb& c = crumbs_[i];
            if (c.ranges.count() == 0) {
                // Empty crumbs before the region are passed over; one after its start ends it.
                if (started) break;
                continue;
            }
            // A crumb's ranges are not kept in order (given-back pieces are
            // appended), so its span is taken from all of them.
            uint32_t low = UINT32_MAX, high = 0;
            LLIterator it(&c.ranges);
            while (Gap* r = static_cast<Gap*>(it.next())) {
                low = std::min(low, r->start);
                high = std::max(high, r->end);
            }
            if (!started) {
                started = true;
                s = e = low;
            }
            if (low != e) break;  // not adjacent: nothing later can be
            deleteGapRecords(&c.ranges);
            c.needed = 0;
            touch(i);
            e = high;
        }
        if (started && s < e) {
            start = s;
            end = e;
            return true;
        }
    }
    return false;
}

// Looks at the listed ranges alone: those handed out and not given back do not count.
bool DLProgress::anyNeeded() const {
    zu_mutex_guard hold(lock_);
    for (unsigned i = 0; i < count_; ++i)
        if (crumbs_[i].ranges.count() > 0) return true;
    return false;
}

// False as soon as an incomplete crumb has weight 0. Complete crumbs, at -1, pass, and an empty
// table answers true.
bool DLProgress::allCrumbsSeen() const {
    zu_mutex_guard hold(lock_);
    for (unsigned i = 0; i < count_; ++i)
        if (crumbs_[i].weight == 0) return false;
    return true;
}

unsigned DLProgress::crumbCount() const {
    zu_mutex_guard hold(lock_);
    return count_;
}

// The caller holds lock_. The const_cast serves only the iterator's constructor; the list is just
// walked. Two ten-digit numbers with their punctuation take 24 characters, so piece is large
// enough.
std::string DLProgress::rangesText(unsigned i) const {
    std::string text;
    char piece[32];
    LLIterator it(const_cast<LL*>(&crumbs_[i].ranges));
    while (Gap* r = static_cast<Gap*>(it.next())) {
        snprintf(piece, sizeof piece, " (%u-%u)", r->start, r->end);
        text += piece;
    }
    return text;
}

void DLProgress::dump() const {
    zu_mutex_guard hold(lock_);
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%s", "Progress Array:");
    for (unsigned i = 0; i < count_; ++i)
        ui->print("%d) %d%s", static_cast<int>(i), crumbs_[i].weight, rangesText(i).c_str());
    ui->print("%s", "Preferred Array:");
    for (unsigned p = 0; p < order_.size(); ++p) {
        unsigned c = order_[p];
        // A bad index is printed without its crumb, since reading crumbs_ there would go past the
        // table.
        if (c >= count_) {
            ui->print("%d) %d : ?", static_cast<int>(p), static_cast<int>(c));
            continue;
        }
        ui->print("%d) %d : %d%s", static_cast<int>(p), static_cast<int>(c), crumbs_[c].weight,
                  rangesText(c).c_str());
    }
}
