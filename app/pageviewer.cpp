/*
 * Holds back the lines printed during a listing and lets them out later, paged or all at once.
 * begin() turns collecting on, collect() copies lines while it is on, and show() or showAll()
 * takes the whole set out under the lock and writes it after the lock is released. Collecting goes
 * off in that same step, so the lines written out are not collected again.
 */
#include "app/pageviewer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/appui.h"
#include "app/console_input.h"
#include "zumin/error.h"

namespace {

std::atomic<PageViewer*> currentPager{nullptr};

const char* const kOverflowLine = "PageViewer is full...";
const char* const kPrompt = "press space bar for next page, 'q' to quit";

// The pager's own output goes to the current UI, which writes it because
// the pager no longer collects; without one, where the base library prints.
void emitRaw(const char* text) {
    if (AppUI* ui = AppUI::current()) {
        ui->printRaw("%s", text);
        return;
    }
    zu_printf("%s", text);
}

void emitLine(const char* text) {
    if (AppUI* ui = AppUI::current()) {
        ui->printLine(text);
        return;
    }
    zu_printf("%s\n", text);
}

// The taken lines, freed when the show ends however it ends.
struct TakenLines {
    // takeLines does not check the room it is given, so this has kMaxLines slots, the most lines_
    // can hold.
    std::vector<char*> lines = std::vector<char*>(PageViewer::kMaxLines, nullptr);
    int count = 0;
    bool overflow = false;
    ~TakenLines() {
        for (int i = 0; i < count; ++i) free(lines[static_cast<size_t>(i)]);
    }
};

} // namespace

PageViewer::PageViewer() {
    for (char*& line : lines_) line = nullptr;
    PageViewer* none = nullptr;
    currentPager.compare_exchange_strong(none, this);
}

PageViewer::~PageViewer() {
    PageViewer* self = this;
    currentPager.compare_exchange_strong(self, nullptr);
    zu_mutex_guard hold(lock_);
    freeLocked();
}

PageViewer* PageViewer::current() { return currentPager.load(); }

void PageViewer::setCurrent(PageViewer* pager) { currentPager.store(pager); }

void PageViewer::setKeySource(std::function<int()> source) { keySource_ = std::move(source); }

int PageViewer::count() const {
    zu_mutex_guard hold(lock_);
    return count_;
}

void PageViewer::freeLocked() {
    for (int i = 0; i < count_; ++i) {
        free(lines_[i]);
        lines_[i] = nullptr;
    }
    count_ = 0;
    overflow_ = false;
}

void PageViewer::begin() {
    // Lines of an earlier listing that nobody showed are written now
    // rather than lost.
    showAll();
    // Locked only now, because showAll takes the lock itself and writes its lines without it.
    zu_mutex_guard hold(lock_);
    freeLocked();
    collecting_.store(true);
}

// Copies the text piece by piece without the newlines, so blank lines vanish: "a\n\nb" stores "a"
// and "b". A failed malloc marks overflow just as a full table does.
void PageViewer::storeLocked(const char* text) {
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) {
            if (count_ >= kMaxLines) {
                overflow_ = true;
            } else {
                char* line = static_cast<char*>(malloc(n + 1));
                if (!line) {
                    overflow_ = true;
                } else {
                    memcpy(line, p, n);
                    line[n] = 0;
                    lines_[count_++] = line;
                }
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

void PageViewer::addText(const char* text) {
    if (!text) return;
    zu_mutex_guard hold(lock_);
    storeLocked(text);
}

bool PageViewer::collect(const char* text) {
    zu_mutex_guard hold(lock_);
    // Checked under the same lock that takeLines holds to switch collecting off, so no line can
    // slip in after the set was taken.
    if (!collecting_.load()) return false;
    if (text) storeLocked(text);
    return true;
}

bool PageViewer::takeLines(char** lines, int* count, bool* overflow) {
    zu_mutex_guard hold(lock_);
    if (!collecting_.load()) return false;
    collecting_.store(false);
    for (int i = 0; i < count_; ++i) {
        lines[i] = lines_[i];
        // The pointers now belong to the caller alone; count_ back at 0 keeps freeLocked from
        // touching them.
        lines_[i] = nullptr;
    }
    *count = count_;
    *overflow = overflow_;
    count_ = 0;
    overflow_ = false;
    return true;
}

// With 50 lines and 24 a page this writes 24, prompts, writes 24, prompts, then writes the last 2
// and ends; 48 lines prompt just once.
void PageViewer::show() {
    TakenLines taken;
    if (!takeLines(taken.lines.data(), &taken.count, &taken.overflow)) return;
    const unsigned total = static_cast<unsigned>(taken.count);
    unsigned start = 0;
    for (;;) {
        // Compared as unsigned numbers: a negative page size shows it all,
        // and so does 0 (pages of no lines would prompt for ever).
        const int32_t size = linesPerPage_.load();
        const unsigned perPage = size == 0 ? UINT_MAX : static_cast<unsigned>(size);
        // start never passes total, because it moves on by perPage only when more than perPage
        // lines remain, so the subtraction cannot wrap.
        if (total - start <= perPage) {
            for (unsigned i = start; i < total; ++i) emitLine(taken.lines[i]);
            if (taken.overflow) emitLine(kOverflowLine);
            return;
        }
        for (unsigned i = 0; i < perPage; ++i) emitLine(taken.lines[start + i]);
        start += perPage;
        emitRaw(kPrompt);
        // Resets stdio's end and error marks for stdin only; readKey reads the descriptor directly
        // and does not look at them.
        clearerr(stdin);
        for (;;) {
            int key = keySource_ ? keySource_() : readKey();
            if (key == ' ') {
                emitRaw("\n");
                break;
            }
            // Stopping here leaves the remaining lines to taken's destructor, and the overflow
            // line is not written.
            if (key < 0 || key == 'q' || key == 'Q') {
                emitRaw("\n");
                return;
            }
        }
    }
}

void PageViewer::showAll() {
    TakenLines taken;
    if (!takeLines(taken.lines.data(), &taken.count, &taken.overflow)) return;
    for (int i = 0; i < taken.count; ++i) emitLine(taken.lines[static_cast<size_t>(i)]);
    if (taken.overflow) emitLine(kOverflowLine);
}
