#include "transfer/gaplist.h"

#include <algorithm>

#include "app/appui.h"
#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool writeAll(zu_file* f, const void* bytes, unsigned n) {
    return f->write(bytes, n) == static_cast<int>(n);
}

} // namespace

void deleteGapRecords(LL* list) {
    while (list->count() > 0) delete static_cast<Gap*>(list->removeAt(0));
}

// ---- GapList ----

GapList::GapList() = default;

GapList::~GapList() { deleteGapRecords(&gaps_); }

void GapList::appendGap(uint32_t start, uint32_t end) { gaps_.append(new Gap{start, end}); }

bool GapList::overlaps(uint32_t start, uint32_t end) const {
    zu_mutex_guard hold(lock_);
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        if (start >= g->start && start < g->end) return true;
        if (end > g->start && end <= g->end) return true;
        if (start <= g->start && end >= g->end) return true;
    }
    return false;
}

int GapList::intersect(uint32_t start, uint32_t end, LL& out) const {
    if (start >= end) return 0;
    zu_mutex_guard hold(lock_);
    int n = 0;
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        uint32_t s = std::max(g->start, start);
        uint32_t e = std::min(g->end, end);
        if (s >= e) continue;  // outside the range, or an empty gap
        out.append(new Gap{s, e});
        ++n;
    }
    return n;
}

void GapList::add(uint32_t start, uint32_t end) {
    if (start >= end) return;  // no byte to mark
    zu_mutex_guard hold(lock_);
    // The first gap that overlaps or touches the range absorbs it and every
    // other gap that does; it keeps its place in the list. The walk is
    // repeated while the merged gap grows, so that a gap met before the
    // growth is not missed.
    Gap* merged = nullptr;
    bool grew = true;
    while (grew) {
        grew = false;
        LLIterator it(&gaps_);
        while (Gap* g = static_cast<Gap*>(it.next())) {
            if (g == merged || g->start > end || g->end < start) continue;
            if (g->start < start || g->end > end) grew = true;
            start = std::min(start, g->start);
            end = std::max(end, g->end);
            if (!merged) {
                merged = g;
            } else {
                it.removeCurrent();
                delete g;
            }
            merged->start = start;
            merged->end = end;
        }
    }
    if (!merged) appendGap(start, end);
}

void GapList::fill(uint32_t start, uint32_t end) {
    if (start >= end) return;  // no byte to take out
    zu_mutex_guard hold(lock_);
    // One walk over the gaps that were there before; a back piece appended
    // by a cut is past the range and needs no visit.
    int n = gaps_.count();
    LLIterator it(&gaps_);
    for (int i = 0; i < n; ++i) {
        Gap* g = static_cast<Gap*>(it.next());
        if (g->end <= start || g->start >= end) continue;
        if (g->start >= start) {
            if (g->end <= end) {
                it.removeCurrent();
                delete g;
            } else {
                g->start = end;
            }
        } else if (g->end > end) {
            appendGap(end, g->end);
            g->end = start;
        } else {
            g->end = start;
        }
    }
}

bool GapList::isEmpty() const {
    zu_mutex_guard hold(lock_);
    return gaps_.count() == 0;
}

int GapList::count() const {
    zu_mutex_guard hold(lock_);
    return gaps_.count();
}

std::vector<Gap> GapList::snapshot() const {
    zu_mutex_guard hold(lock_);
    std::vector<Gap> out;
    out.reserve(gaps_.count());
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) out.push_back(*g);
    return out;
}

void GapList::dump() const {
    zu_mutex_guard hold(lock_);
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%s", "\n#   (start- end)");
    int i = 0;
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) ui->print("(%d) (%u-%u)", ++i, g->start, g->end);
    ui->print("%s", "\n");
}

void GapList::copyInto(GapList& other) const {
    zu_mutex_pair_guard hold(lock_, other.lock_);
    // Counted first: copying into itself must not walk its own copies.
    int n = gaps_.count();
    LLIterator it(const_cast<LL*>(&gaps_));
    for (int i = 0; i < n; ++i) {
        Gap* g = static_cast<Gap*>(it.next());
        other.appendGap(g->start, g->end);
    }
}

void GapList::assign(const GapList& other) {
    if (&other == this) return;
    // Both now, in address order: copyInto takes them again in that order.
    zu_mutex_pair_guard hold(lock_, other.lock_);
    deleteGapRecords(&gaps_);
    other.copyInto(*this);
}

void GapList::clear() {
    zu_mutex_guard hold(lock_);
    deleteGapRecords(&gaps_);
}

uint32_t GapList::missingBytes(uint32_t start, uint32_t end) const {
    if (start >= end) return 0;
    zu_mutex_guard hold(lock_);
    uint32_t total = 0;
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        uint32_t s = std::max(g->start, start);
        uint32_t e = std::min(g->end, end);
        if (s < e) total += e - s;
    }
    return total;
}

bool GapList::firstOverlap(uint32_t start, uint32_t end, uint32_t out[2]) const {
    if (start >= end) return false;
    zu_mutex_guard hold(lock_);
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        bool startInside = start >= g->start && start < g->end;
        bool endInside = end > g->start && end <= g->end;
        if (!startInside && !endInside) continue;
        out[0] = std::max(g->start, start);
        out[1] = std::min(g->end, end);
        return true;
    }
    return false;
}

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
    deleteGapRecords(&gaps_);
    for (const Gap& g : read) appendGap(g.start, g.end);
    return true;
}

bool GapList::writeStored(zu_file* f) const {
    zu_mutex_guard hold(lock_);
    int n = gaps_.count();
    if (n > 0xFFFF) return false;
    // One write of the whole form, so a failure leaves no count without
    // its gaps behind it.
    std::vector<uint8_t> bytes(2 + 8 * static_cast<size_t>(n));
    bytes[0] = static_cast<uint8_t>(n);
    bytes[1] = static_cast<uint8_t>(n >> 8);
    uint8_t* p = bytes.data() + 2;
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        putU32(p, g->start);
        putU32(p + 4, g->end);
        p += 8;
    }
    return writeAll(f, bytes.data(), static_cast<unsigned>(bytes.size()));
}

void GapList::invert(uint32_t size) {
    zu_mutex_guard hold(lock_);
    LL old;
    while (void* g = gaps_.removeAt(0)) old.append(g);
    appendGap(0, size);
    while (Gap* g = static_cast<Gap*>(old.removeAt(0))) {
        fill(g->start, g->end);
        delete g;
    }
}

bool GapList::normalise() {
    zu_mutex_guard hold(lock_);
    bool mergedAny = true;
    while (mergedAny) {
        mergedAny = false;
        LLIterator outer(&gaps_);
        while (Gap* q = static_cast<Gap*>(outer.next())) {
            LLIterator inner(&gaps_);
            while (Gap* o = static_cast<Gap*>(inner.next())) {
                if (o == q) continue;
                bool overlap = o->start < q->end && q->start < o->end;
                if (!overlap && o->start != q->end) continue;
                q->start = std::min(q->start, o->start);
                q->end = std::max(q->end, o->end);
                inner.removeCurrent();
                delete o;
                mergedAny = true;
            }
            if (mergedAny) break;  // from the first gap again
        }
    }
    return false;
}

bool GapList::equals(const GapList* other) const {
    if (!other) return false;
    if (other == this) return true;
    zu_mutex_pair_guard hold(lock_, other->lock_);
    if (gaps_.count() != other->gaps_.count()) return false;
    LLIterator it(const_cast<LL*>(&gaps_));
    while (Gap* g = static_cast<Gap*>(it.next())) {
        bool found = false;
        LLIterator o(const_cast<LL*>(&other->gaps_));
        while (Gap* h = static_cast<Gap*>(o.next())) {
            if (h->start == g->start && h->end == g->end) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

bool GapList::covers(const GapList* other) const {
    if (!other) return false;
    if (other == this) return true;
    zu_mutex_pair_guard hold(lock_, other->lock_);
    LLIterator o(const_cast<LL*>(&other->gaps_));
    while (Gap* h = static_cast<Gap*>(o.next())) {
        bool inside = false;
        LLIterator it(const_cast<LL*>(&gaps_));
        while (Gap* g = static_cast<Gap*>(it.next())) {
            if (h->start >= g->start && h->end <= g->end) {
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
    if (end < start) META_PRINT_ERROR("%s", "Bad GapCounter\n");
}

GapCounterList::GapCounterList(uint32_t size) : size_(size) {}

GapCounterList::~GapCounterList() { deleteAll(); }

int GapCounterList::updatedCount(int count, int delta) {
    if (delta == 1000 && count >= 1000) return count;
    if (count == 2000 || delta == 2000) return delta == -2000 ? 0 : 2000;
    count += delta;
    return count == 999 ? 1000 : count;
}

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
            c->start = start;
        }
        if (c->end > end) {
            pieces.push_back(new GapCounter(end, c->end, c->count));
            c->end = end;
        }
        c->count = updatedCount(c->count, delta);
        pieces.push_back(c);
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const GapCounter* a, const GapCounter* b) { return a->start < b->start; });
    if (delta > 0) {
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
        if (last && last->end == c->start && last->count == c->count) {
            last->end = c->end;
            delete c;
            continue;
        }
        LL::append(c);
        last = c;
    }
}

void GapCounterList::copyInto(GapCounterList& other) const {
    zu_mutex_pair_guard hold(mutex, other.mutex);
    int n = LL::count();
    LLIterator it(const_cast<GapCounterList*>(this));
    for (int i = 0; i < n; ++i) {
        GapCounter* c = static_cast<GapCounter*>(it.next());
        other.LL::append(new GapCounter(c->start, c->end, c->count));
    }
}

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
