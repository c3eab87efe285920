// The pager: while a listing command runs, the lines printed through
// AppUI::print are collected here (at most 1000), and when the command has
// finished they are shown a screen at a time, the console waiting for a
// key after each full page.
//
// Threads: begin runs on the task thread when a listing starts; every
// thread that prints meanwhile has its lines collected (collect); show runs
// on the console thread after a typed command has finished, showAll at the
// end of a command that no console line waits for (a command-line word, a
// remote command, "-l" or daemon mode), so that such output is never held
// back. The pager's lock guards the lines, the count, the overflow mark and
// the collecting flag; it is held only to store or take lines, never while
// lines are written or a key is awaited. Lines per page is atomic.
//
// One pager is current (the first one built, normally the application's);
// AppUI::print collects into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "zumin/threads/linux/mutex.h"

class PageViewer {
public:
    static constexpr int kMaxLines = 1000;
    static constexpr int32_t kDefaultLinesPerPage = 24;

    // The first pager built becomes the current one.
    PageViewer();
    // Frees the stored lines; clears the current pointer when it is this one.
    virtual ~PageViewer();
    PageViewer(const PageViewer&) = delete;
    PageViewer& operator=(const PageViewer&) = delete;

    // Collecting on, with no line stored. Lines still collected from an
    // earlier listing that was never shown are first written at once.
    void begin();
    // Stores each non-empty piece of the text between newlines as a line;
    // a piece that finds 1000 lines stored is dropped and the overflow line
    // is set. A null text is ignored.
    void addText(const char* text);
    // addText when collecting, in one step under the lock; false (nothing
    // stored) when not collecting.
    bool collect(const char* text);
    // Console: collecting off; the lines a page at a time, a key read after
    // each full page (blank: next page; q, Q or end of input: stop; other
    // keys ignored), then the overflow line after the last page. Nothing
    // when not collecting.
    void show();
    // No console waits: collecting off; every line and the overflow line at
    // once, no key read. Nothing when not collecting.
    void showAll();

    bool isCollecting() const { return collecting_.load(); }
    int count() const;
    int32_t linesPerPage() const { return linesPerPage_.load(); }
    // No range check: 0 or a negative value shows everything as one page.
    void setLinesPerPage(int32_t n) { linesPerPage_.store(n); }

    // Where show reads its keys: a key 0..255, or a negative value for the
    // end of input. The console's readKey unless another is set; an empty
    // function gives it back.
    void setKeySource(std::function<int()> source);

    static PageViewer* current();
    static void setCurrent(PageViewer* pager);

private:
    // Takes the stored lines out (the caller frees them) and ends
    // collecting; false when it was not collecting.
    bool takeLines(char** lines, int* count, bool* overflow);
    void storeLocked(const char* text);
    void freeLocked();

    mutable zu_mutex lock_;
    char* lines_[kMaxLines];   // heap copies, owned; guarded by lock_
    bool overflow_ = false;    // "PageViewer is full..." is due; guarded by lock_
    int count_ = 0;            // guarded by lock_
    std::atomic<int32_t> linesPerPage_{kDefaultLinesPerPage};
    std::atomic<bool> collecting_{false};  // written under lock_
    std::function<int()> keySource_;       // console thread only
};
