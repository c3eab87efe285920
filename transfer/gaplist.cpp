/*
 * Keeps sets of half-open byte ranges [start, end): a list of gaps, and a list of ranges that each
 * carry a count. GapList holds its gaps in order_, keyed by a rising sequence number that gives
 * the list order, and also in byStart_, an index by start that is valid only while disjoint_ is
 * true, when no gap is empty and none overlap or touch. While the index holds, queries and edits
 * search it; otherwise they walk the whole list, until a rebuild or a clear restores it. Every
 * edit must therefore update both maps or drop the index. GapCounterList changes counts over a
 * range by cutting its counters at the range's ends and joining equal neighbours again.
 */
#include "transfer/gaplist.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "app/appui.h"
#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A short write counts as failure, just as an error does.
bool writeAll(zu_file* f, const void* bytes, unsigned n) {
    return f->write(bytes, n) == static_cast<int>(n);
}

} // namespace

// Frees the records that intersect appends and leaves the list empty. The list object itself stays
// with the caller, and it must hold nothing but Gap records.
void deleteGapRecords(LL* list) {
    while (list->count() > 0) delete static_cast<Gap*>(list->removeAt(0));
}

// ---- GapList ----

GapList::GapList() = default;

GapList::~GapList() = default;

// Adds the gap at the end of the list as it is, without merging. The caller holds the lock. If the
// gap is empty, overlaps or touches another, the index is dropped: after 0-10, appending 10-20
// drops it, while 11-20 keeps it.
void GapList::appendGap(uint32_t start, uint32_t end) {
    uint64_t seq = nextSeq_++;
    order_.emplace(seq, Gap{start, end});
    if (!disjoint_) return;
    // Still apart from every other gap (neither overlapping nor touching)?
    auto next = byStart_.lower_bound(start);
    // Only the neighbours in start order need checking, because the gaps already indexed are apart
    // from each other.
    bool apart = start < end && (next == byStart_.end() || end < next->first);
    if (apart && next != byStart_.begin()) apart = order_.at(std::prev(next)->second).end < start;
    if (apart)
        byStart_.emplace(start, seq);
    else
        dropIndex();
}

void GapList::dropIndex() {
    disjoint_ = false;
    byStart_.clear();
}

// Tries to return to indexed searching after the list was replaced or merged. One empty gap, or
// one pair that overlaps or touches, leaves the index off.
void GapList::rebuildIndex() {
    byStart_.clear();
    disjoint_ = true;
    std::vector<std::pair<uint32_t, uint64_t>> starts;
    starts.reserve(order_.size());
    for (const auto& [seq, g] : order_) {
        if (g.start >= g.end) {
            dropIndex();
            return;
        }
        starts.emplace_back(g.start, seq);
    }
    std::sort(starts.begin(), starts.end());
    // In start order it is enough that each gap ends before the next one starts; then all of them
    // are apart. Two equal starts fail this test as well.
    for (size_t i = 1; i < starts.size(); ++i)
        if (order_.at(starts[i - 1].second).end >= starts[i].first) {
            dropIndex();
            return;
        }
    for (const auto& e : starts) byStart_.emplace_hint(byStart_.end(), e.first, e.second);
}

// Valid only while disjoint_ is true. With gaps 0-10 and 20-30, at 5 finds 0-10, and at 10 finds
// 20-30, since an end is not part of its gap. The gap found may start after at.
GapList::Index::const_iterator GapList::firstEndingAfter(uint32_t at) const {
    // The gaps are apart: only the last one starting at or before at can
    // reach past it.
    auto it = byStart_.upper_bound(at);
    if (it != byStart_.begin()) {
        auto before = std::prev(it);
        if (order_.at(before->second).end > at) return before;
    }
    return it;
}

bool GapList::overlaps(uint32_t start, uint32_t end) const {
    zu_mutex_guard hold(lock_);
    if (disjoint_ && start < end) {
        // The last gap starting before end also reaches furthest of all those before end, so
        // testing it alone settles the answer.
        auto it = byStart_.lower_bound(end);
        if (it == byStart_.begin()) return false;
        return order_.at(std::prev(it)->second).end > start;
    }
    // An empty range comes here too and counts as overlapping when it lies inside a gap: 50-50
    // against 0-100 is true.
    for (const auto& entry : order_) {
        const Gap& g = entry.second;
        if (start >= g.start && start < g.end) return true;
        if (end > g.start && end <= g.end) return true;
        if (start <= g.start && end >= g.end) return true;
    }
    return false;
}

// Appends clipped copies in list order and returns how many. Gaps 0-100 and 200-300 cut by 50-250
// give 50-100 and 200-250, so 2. The caller owns the new records and can free them with
// deleteGapRecords.
int GapList::intersect(uint32_t start, uint32_t end, LL& out) const {
    if (start >= end) return 0;
    zu_mutex_guard hold(lock_);
    std::vector<std::pair<uint64_t, Gap>> pieces;
    auto keep = [&](uint64_t seq, const Gap& g) {
        uint32_t s = std::max(g.start, start);
        uint32_t e = std::min(g.end, end);
        if (s < e) pieces.emplace_back(seq, Gap{s, e});  // inside the range, not empty
    };
    if (disjoint_) {
        for (auto it = firstEndingAfter(start); it != byStart_.end() && it->first < end; ++it)
            keep(it->second, order_.at(it->second));
        // The index yields the pieces by start; sorting by sequence number brings back the list
        // order that the walk gives.
        std::sort(pieces.begin(), pieces.end(),
                  [](const std::pair<uint64_t, Gap>& a, const std::pair<uint64_t, Gap>& b) { return a.first < b.first; });
    } else {
        for (const auto& entry : order_) keep(entry.first, entry.second);
    }
    for (const auto& p : pieces) out.append(new Gap(p.second));
    return static_cast<int>(pieces.size());
}

void GapList::add(uint32_t start, uint32_t end) {
    if (start >= end) return;  // no byte to mark
    zu_mutex_guard hold(lock_);
    // The first gap (in list order) that overlaps or touches the range
    // absorbs it and every other gap that does; it keeps its place.
    if (!disjoint_) {
        addWalking(start, end);
        return;
    }
    std::vector<uint64_t> met;
    // Finds every gap that overlaps or touches the range. The step back takes in a gap that starts
    // earlier and ends at start or later, and the loop takes one that starts exactly at end.
    // Adding 10-20 to 0-10 and 20-30 meets both and leaves 0-30.
    auto it = byStart_.upper_bound(start);
    if (it != byStart_.begin() && order_.at(std::prev(it)->second).end >= start) --it;
    for (; it != byStart_.end() && it->first <= end; ++it) met.push_back(it->second);
    if (met.empty()) {
        appendGap(start, end);
        return;
    }
    // The lowest sequence number is the earliest in list order, so the merged gap stays at that
    // place.
    uint64_t keeper = *std::min_element(met.begin(), met.end());
    for (uint64_t seq : met) {
        Gap& g = order_.at(seq);
        start = std::min(start, g.start);
        end = std::max(end, g.end);
        // The index entry goes first, because g refers to the record that the next line may erase.
        byStart_.erase(g.start);
        if (seq != keeper) order_.erase(seq);
    }
    order_.at(keeper) = Gap{start, end};
    byStart_.emplace(start, keeper);
}

// The caller holds the lock and the index is off; it stays off here. With 0-10, 20-30 and 5-25 in
// that order, adding 28-35 first takes in 20-30 and 5-25, giving 5-35. Only the second pass finds
// that 0-10 now overlaps. The result is 0-35 in the place of 20-30.
void GapList::addWalking(uint32_t start, uint32_t end) {
    // Gaps may overlap here: the walk is repeated while the merged gap
    // grows, so that a gap met before the growth is not missed.
    uint64_t merged = 0;
    bool haveMerged = false;
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto it = order_.begin(); it != order_.end();) {
            Gap& g = it->second;
            if ((haveMerged && it->first == merged) || g.start > end || g.end < start) {
                ++it;
                continue;
            }
            if (g.start < start || g.end > end) grew = true;
            start = std::min(start, g.start);
            end = std::max(end, g.end);
            if (!haveMerged) {
                merged = it->first;
                haveMerged = true;
                ++it;
            } else {
                it = order_.erase(it);
            }
            order_.at(merged) = Gap{start, end};
        }
    }
    if (!haveMerged) order_.emplace(nextSeq_++, Gap{start, end});
}

// Removes the range from every gap. A gap inside it goes, one reaching over an edge is trimmed,
// and one reaching over both is split: filling 40-60 in 0-100 leaves 0-40 in its place and appends
// 60-100 at the end of the list.
void GapList::fill(uint32_t start, uint32_t end) {
    if (start >= end) return;  // no byte to take out
    zu_mutex_guard hold(lock_);
    // The gaps that were there before, in list order; a back piece
    // appended by a cut is past the range and needs no visit.
    std::vector<uint64_t> met;
    if (disjoint_) {
        for (auto it = firstEndingAfter(start); it != byStart_.end() && it->first < end; ++it) met.push_back(it->second);
        std::sort(met.begin(), met.end());
    } else {
        for (const auto& entry : order_)
            if (entry.second.end > start && entry.second.start < end) met.push_back(entry.first);
    }
    for (uint64_t seq : met) {
        Gap& g = order_.at(seq);
        // A copy of the old bounds: the record is changed below while its old start and end are
        // still needed.
        const Gap was = g;
        // The entry is keyed by the old start, so it is taken out before the start may change and
        // put back under the new one.
        if (disjoint_) byStart_.erase(was.start);
        if (was.start >= start) {
            if (was.end <= end) {
                order_.erase(seq);
                continue;
            }
            g.start = end;
        } else if (was.end > end) {
            g.end = start;
            if (disjoint_) byStart_.emplace(g.start, seq);
            appendGap(end, was.end);
            continue;
        } else {
            g.end = start;
        }
        if (disjoint_) byStart_.emplace(g.start, seq);
    }
}

bool GapList::isEmpty() const {
    zu_mutex_guard hold(lock_);
    return order_.empty();
}

int GapList::count() const {
    zu_mutex_guard hold(lock_);
    return static_cast<int>(order_.size());
}

std::vector<Gap> GapList::snapshot() const {
    zu_mutex_guard hold(lock_);
    std::vector<Gap> out;
    out.reserve(order_.size());
    for (const auto& entry : order_) out.push_back(entry.second);
    return out;
}

void GapList::dump() const {
    zu_mutex_guard hold(lock_);
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%s", "\n#   (start- end)");
    int i = 0;
    for (const auto& entry : order_) ui->print("(%d) (%u-%u)", ++i, entry.second.start, entry.second.end);
    ui->print("%s", "\n");
}

// Adds this list's gaps behind those other already has, without merging. If any of them meets a
// gap there, other loses its index.
void GapList::copyInto(GapList& other) const {
    zu_mutex_pair_guard hold(lock_, other.lock_);
    // Taken first: copying into itself must not walk its own copies.
    std::vector<Gap> gaps;
    gaps.reserve(order_.size());
    for (const auto& entry : order_) gaps.push_back(entry.second);
    for (const Gap& g : gaps) other.appendGap(g.start, g.end);
}

void GapList::assign(const GapList& other) {
    // Without this, assigning a list to itself would clear it before it was read.
    if (&other == this) return;
    zu_mutex_pair_guard hold(lock_, other.lock_);
    order_.clear();
    byStart_.clear();
    disjoint_ = true;
    // The gaps get new sequence numbers from this list's counter, in the same order as in other.
    for (const auto& entry : other.order_) order_.emplace(nextSeq_++, entry.second);
    rebuildIndex();
}

// An empty list is disjoint, so indexed searching is on again. The sequence counter runs on, as
// only the order of the numbers matters.
void GapList::clear() {
    zu_mutex_guard hold(lock_);
    order_.clear();
    byStart_.clear();
    disjoint_ = true;
}

// Adds up the part of each gap that lies in the range: gaps 0-10 and 20-30 against 5-25 give 5 + 5
// = 10.
uint32_t GapList::missingBytes(uint32_t start, uint32_t end) const {
    if (start >= end) return 0;
    zu_mutex_guard hold(lock_);
    uint32_t total = 0;
    auto count = [&](const Gap& g) {
        uint32_t s = std::max(g.start, start);
        uint32_t e = std::min(g.end, end);
        if (s < e) total += e - s;
    };
    if (disjoint_) {
        for (auto it = firstEndingAfter(start); it != byStart_.end() && it->first < end; ++it) count(order_.at(it->second));
    } else {
        for (const auto& entry : order_) count(entry.second);
    }
    return total;
}

bool GapList::firstOverlap(uint32_t start, uint32_t end, uint32_t out[2]) const {
    if (start >= end) return false;
    zu_mutex_guard hold(lock_);
    // A gap counts when it holds the range's first or last byte. One strictly inside the range
    // does not: 40-60 against 0-100 gives false, while against 50-100 it gives 50-60.
    auto holds = [&](const Gap& g) {
        return (start >= g.start && start < g.end) || (end > g.start && end <= g.end);
    };
    const Gap* found = nullptr;
    if (disjoint_) {
        // At most the gap holding start and the one holding end; the first
        // of them in list order.
        uint64_t best = 0;
        // The end is exclusive, so end - 1 is the last byte; the range is not empty here, so this
        // cannot wrap below 0.
        for (uint32_t at : {start, end - 1}) {
            auto it = firstEndingAfter(at);
            if (it == byStart_.end()) continue;
            const Gap& g = order_.at(it->second);
            // The search may return a gap that starts after the byte, so it is tested again. If
            // both bytes lie in one gap, the second round skips it, its number being equal to
            // best.
            if (!holds(g) || (found && it->second >= best)) continue;
            found = &g;
            best = it->second;
        }
    } else {
        for (const auto& entry : order_)
            if (holds(entry.second)) {
                found = &entry.second;
                break;
            }
    }
    if (!found) return false;
    out[0] = std::max(found->start, start);
    out[1] = std::min(found->end, end);
    return true;
}

// Reads a 16-bit count and then a 32-bit start and end for each gap. Everything is read into a
// local vector before the lock is taken, so a failed read or a gap whose end lies before its start
// returns false with the old list intact. An empty gap is accepted, but keeps the index off.
bool GapList::readStored(zu_file* f) {
    std::vector<Gap> read;
    try {
        unsigned n = f->read_16();
        read.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            uint32_t s = f->read_32();
            uint32_t e = f->read_32();
            if (e < s) return false;
            read.push_back(Gap{s, e});
        }
    } catch (zu_err&) {
        return false;
    }
    zu_mutex_guard hold(lock_);
    order_.clear();
    for (const Gap& g : read) order_.emplace(nextSeq_++, g);
    rebuildIndex();
    return true;
}

bool GapList::writeStored(zu_file* f) const {
    zu_mutex_guard hold(lock_);
    size_t n = order_.size();
    // The stored count has 16 bits, so more than 65535 gaps are refused before anything is
    // written.
    if (n > 0xFFFF) return false;
    // One write of the whole form, so a failure leaves no count without
    // its gaps behind it.
    std::vector<uint8_t> bytes(2 + 8 * n);
    bytes[0] = static_cast<uint8_t>(n);
    bytes[1] = static_cast<uint8_t>(n >> 8);
    uint8_t* p = bytes.data() + 2;
    for (const auto& entry : order_) {
        putU32(p, entry.second.start);
        putU32(p + 4, entry.second.end);
        p += 8;
    }
    return writeAll(f, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Turns missing ranges into present ones and back within [0, size): with size 100, the gap 20-30
// becomes 0-20 and 30-100. It starts from one gap over everything and fills each old gap out of
// it.
void GapList::invert(uint32_t size) {
    zu_mutex_guard hold(lock_);
    // snapshot and fill take the lock again while it is held here, so the mutex has to be one the
    // same thread can lock twice. The copy must be made before the list is cleared.
    std::vector<Gap> old = snapshot();
    order_.clear();
    byStart_.clear();
    disjoint_ = true;
    appendGap(0, size);
    for (const Gap& g : old) fill(g.start, g.end);
}

// Merges gaps that overlap or touch until no pair is left, then tries to rebuild the index. The
// gap that absorbs another keeps its own place in the list.
bool GapList::normalise() {
    zu_mutex_guard hold(lock_);
    if (disjoint_) return false;  // nothing overlaps or touches
    bool mergedAny = true;
    while (mergedAny) {
        mergedAny = false;
        for (auto q = order_.begin(); q != order_.end() && !mergedAny; ++q) {
            for (auto o = order_.begin(); o != order_.end();) {
                if (o == q) {
                    ++o;
                    continue;
                }
                bool overlap = o->second.start < q->second.end && q->second.start < o->second.end;
                // Touching is tested one way only, o starting where q ends. The other way is found
                // when the two swap roles: for 10-20 then 0-10, the merge happens with 0-10 as q.
                if (!overlap && o->second.start != q->second.end) {
                    ++o;
                    continue;
                }
                q->second.start = std::min(q->second.start, o->second.start);
                q->second.end = std::max(q->second.end, o->second.end);
                o = order_.erase(o);
                mergedAny = true;
            }
            // from the first gap again after a merge
        }
    }
    rebuildIndex();
    return false;
}

// List order does not matter, but the division into gaps does: 0-10 and 20-30 equal 20-30 and
// 0-10, while 0-10 and 10-20 do not equal 0-20.
bool GapList::equals(const GapList* other) const {
    if (!other) return false;
    if (other == this) return true;
    zu_mutex_pair_guard hold(lock_, other->lock_);
    if (order_.size() != other->order_.size()) return false;
    std::multiset<std::pair<uint32_t, uint32_t>> theirs;
    for (const auto& entry : other->order_) theirs.emplace(entry.second.start, entry.second.end);
    for (const auto& entry : order_)
        if (!theirs.count({entry.second.start, entry.second.end})) return false;
    return true;
}

// Each gap of other must lie inside one single gap of this list: 0-10 and 10-20 side by side do
// not cover 5-15. An empty other is covered by every list.
bool GapList::covers(const GapList* other) const {
    if (!other) return false;
    if (other == this) return true;
    zu_mutex_pair_guard hold(lock_, other->lock_);
    for (const auto& entry : other->order_) {
        const Gap& h = entry.second;
        bool inside = false;
        if (disjoint_) {
            // Only the last gap starting at or before h can hold it.
            auto it = byStart_.upper_bound(h.start);
            if (it != byStart_.begin()) inside = order_.at(std::prev(it)->second).end >= h.end;
        } else {
            for (const auto& mine : order_)
                if (h.start >= mine.second.start && h.end <= mine.second.end) {
                    inside = true;
                    break;
                }
        }
        if (!inside) return false;
    }
    return true;
}

// ---- GapCounterList ----

GapCounter::GapCounter(uint32_t s, uint32_t e, int c) : start(s), end(e), count(c) {
    // A reversed range is only reported; the object is still built with the values given.
    if (end < start) META_PRINT_ERROR("%s", "Bad GapCounter\n");
}

GapCounterList::GapCounterList(uint32_t size) : size_(size) {}

GapCounterList::~GapCounterList() { deleteAll(); }

// Counts do not simply add up. 2000 stays whatever is added, until a delta of -2000 makes it 0,
// and a delta of 2000 sets it from any count below 1000 as well as above. A delta of 1000 does not
// add to a count already at 1000 or more. A result of 999 becomes 1000, so 1000 less 1 stays 1000.
int GapCounterList::updatedCount(int count, int delta) {
    if (delta == 1000 && count >= 1000) return count;
    if (count == 2000 || delta == 2000) return delta == -2000 ? 0 : 2000;
    count += delta;
    return count == 999 ? 1000 : count;
}

// Adds delta over the range, clipped to size_. With 0-100 at count 1, adding 1 over 40-60 gives
// 0-40 at 1, 40-60 at 2 and 60-100 at 1; taking 1 away there again brings back the single 0-100 at
// 1.
void GapCounterList::apply(uint32_t start, uint32_t end, int delta) {
    if (end > size_) end = size_;
    if (end <= start) return;
    zu_mutex_guard hold(mutex);
    // Take the counters out, cut them at start and end, and put them back
    // in start order with the uncovered bytes filled in.
    std::vector<GapCounter*> pieces;
    while (GapCounter* c = static_cast<GapCounter*>(LL::removeAt(0))) {
        if (c->end <= start || c->start >= end) {
            pieces.push_back(c);
            continue;
        }
        if (c->start < start) {
            pieces.push_back(new GapCounter(c->start, start, c->count));
            // The existing object shrinks to the covered part and takes the new count, while the
            // parts cut off become new counters with the old count.
            c->start = start;
        }
        if (c->end > end) {
            pieces.push_back(new GapCounter(end, c->end, c->count));
            c->end = end;
        }
        c->count = updatedCount(c->count, delta);
        pieces.push_back(c);
    }
    // Cut-off pieces were pushed before the middle they belong to, so the order by start has to be
    // restored before holes are looked for and neighbours joined.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const GapCounter* a, const GapCounter* b) { return a->start < b->start; });
    // Bytes without a counter get one only from a positive delta. Adding 1 over 10-40 with 20-30
    // at count 1 creates 10-20 and 30-40 at 1 and raises 20-30 to 2.
    if (delta > 0) {
        // Gathered separately, since inserting into pieces would invalidate the loop running over
        // it.
        std::vector<GapCounter*> holes;
        uint32_t at = start;
        for (const GapCounter* c : pieces) {
            if (c->end <= at || c->start >= end) continue;
            if (c->start > at) holes.push_back(new GapCounter(at, c->start, delta));
            at = std::max(at, c->end);
        }
        if (at < end) holes.push_back(new GapCounter(at, end, delta));
        pieces.insert(pieces.end(), holes.begin(), holes.end());
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const GapCounter* a, const GapCounter* b) { return a->start < b->start; });
    }
    GapCounter* last = nullptr;
    for (GapCounter* c : pieces) {
        // Joins neighbours that touch and have equal counts, so cuts do not pile up over many
        // calls. last is already back in the list, so it is extended in place and the absorbed
        // counter deleted. Counters that reached 0 stay in the list.
        if (last && last->end == c->start && last->count == c->count) {
            last->end = c->end;
            delete c;
            continue;
        }
        LL::append(c);
        last = c;
    }
}

// Appends new counters behind those other already holds, with no cutting or joining. The count is
// read first, so copying a list into itself ends after the old counters.
void GapCounterList::copyInto(GapCounterList& other) const {
    zu_mutex_pair_guard hold(mutex, other.mutex);
    int n = LL::count();
    LLIterator it(const_cast<GapCounterList*>(this));
    for (int i = 0; i < n; ++i) {
        GapCounter* c = static_cast<GapCounter*>(it.next());
        other.LL::append(new GapCounter(c->start, c->end, c->count));
    }
}

// The list owns its counters: they are taken out and deleted one by one until removeAt returns
// null. The destructor relies on this.
void GapCounterList::deleteAll() {
    zu_mutex_guard hold(mutex);
    while (GapCounter* c = static_cast<GapCounter*>(LL::removeAt(0))) delete c;
}

void GapCounterList::dump() const {
    zu_mutex_guard hold(mutex);
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%s", "#   (start- end)   count");
    int i = 0;
    LLIterator it(const_cast<GapCounterList*>(this));
    while (GapCounter* c = static_cast<GapCounter*>(it.next()))
        ui->print("(%d) (%u-%u) %d", ++i, c->start, c->end, c->count);
}
