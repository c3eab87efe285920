/*
 * Formats each text in full or cut to a limit, then sends it to the pager, the output stream or
 * the log file. Writes to the stream and the log share one lock, which is taken after the
 * formatting is done. Nothing is logged until setLogFile has given a path, and the file is opened
 * anew for each entry, so a changed path applies from the next one.
 */
#include "app/appui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/options.h"
#include "app/pageviewer.h"
#include "base/xml.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/threads/linux/mutex.h"

namespace {

std::atomic<AppUI*> currentUI{nullptr};

// Held while one text is written to an output stream or the log file, and
// while the log name and path are read or changed.
zu_mutex& outputLock() {
    // A local static is built on first use, so text can be written even while other globals are
    // still being set up.
    static zu_mutex lock;
    return lock;
}

const char* const kLogNameKey = "logFileName";
const char* const kDefaultLogName = "log.txt";

} // namespace

void formatText(zu_str* out, const char* format, va_list args) {
    if (!out) return;
    if (!format) {
        *out = "";
        return;
    }
    va_list copy;
    // The arguments may be needed twice, and a va_list that vsnprintf has read cannot be read
    // again, so the first pass uses a copy.
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        *out = "";
        return;
    }
    // n is the length of the whole text even if it was cut. 255 characters fit with the closing
    // zero; 256 need the second pass.
    if (n < static_cast<int>(sizeof small)) {
        *out = zu_str(small, n);
        return;
    }
    zu_str whole;
    whole.reserve(n);
    vsnprintf(whole.buffer(), static_cast<size_t>(n) + 1, format, args);
    *out = whole;
}

char* formatCut(char (&buf)[AppUI::kTextLimit + 1], const char* format, va_list args) {
    buf[0] = 0;
    if (format && vsnprintf(buf, sizeof buf, format, args) < 0) buf[0] = 0;
    return buf;
}

AppUI::AppUI() {
    AppUI* none = nullptr;
    currentUI.compare_exchange_strong(none, this);
}

AppUI::~AppUI() {
    AppUI* self = this;
    currentUI.compare_exchange_strong(self, nullptr);
}

AppUI* AppUI::current() { return currentUI.load(); }

void AppUI::setOutput(zu_file* out) { out_.store(out); }

void AppUI::setCurrent(AppUI* ui) { currentUI.store(ui); }

void AppUI::writeOut(const char* text, int length, bool flush) {
    // An empty text returns here, so nothing is flushed even when flush is set.
    if (!text || length <= 0) return;
    zu_mutex_guard hold(outputLock());
    zu_file* out = out_.load();
    // Chosen at each write, so a change by setOutput applies from the next text on.
    if (!out) out = zu_print_target ? zu_print_target : zu_console_stream();
    out->write(text, static_cast<unsigned>(length));
    if (flush) out->flush();
}

void AppUI::setLogFile(const char* name, bool keep) {
    zu_str path;
    AppOptions* options = AppOptions::current();
    if (options && !options->dataFolder().is_empty())
        path.format("%s%c%s", options->dataFolder().c_str(), zu_path_separator, name ? name : "");
    else
        path = name;
    zu_mutex_guard hold(outputLock());
    logName_ = name;
    logPath_ = path;
    // Deleted under the lock, so no log entry can be written to the new path and then lost with
    // the old file.
    if (!keep && !logPath_.is_empty()) zu_unlink(logPath_);
}

void AppUI::setVerbose(bool on) { verbose_.store(on); }

bool AppUI::isVerbose() { return verbose_.load(); }

void AppUI::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text;
    formatText(&text, format, args);
    va_end(args);
    if (PageViewer* pager = PageViewer::current()) {
        // Cut as the pager keeps it; collect() itself decides, under the
        // pager's lock, whether it is collecting.
        if (pager->isCollecting()) {
            // A copy is cut, because text must stay whole for printLine if collecting ends before
            // collect() is reached.
            zu_str cut(text);
            if (cut.length() > kTextLimit) cut.truncate(kTextLimit);
            if (pager->collect(cut.c_str())) return;
        }
    }
    printLine(text.c_str());
}

void AppUI::printLine(const char* text) {
    zu_str line(text);
    // Joined to the text first, so that one write carries both and no other thread's text comes
    // between them.
    line.append_char('\n');
    writeOut(line.c_str(), line.length(), false);
}

void AppUI::printError(const char* format, ...) {
    char buf[kTextLimit + 1];
    va_list args;
    va_start(args, format);
    formatCut(buf, format, args);
    va_end(args);
    writeOut(buf, static_cast<int>(strlen(buf)), true);
    // writeOut has released the output lock by now, and log takes it again for itself.
    log("%s", buf);
}

void AppUI::writeFormatted(const char* format, va_list args) {
    zu_str text;
    formatText(&text, format, args);
    writeOut(text.c_str(), text.length(), true);
}

void AppUI::printVerbose(const char* format, ...) {
    // Tested first, so a quiet run does not pay for the formatting.
    if (!verbose_.load()) return;
    va_list args;
    va_start(args, format);
    writeFormatted(format, args);
    va_end(args);
}

void AppUI::printRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeFormatted(format, args);
    va_end(args);
}

void AppUI::log(const char* format, ...) {
    char buf[kTextLimit + 1];
    va_list args;
    va_start(args, format);
    formatCut(buf, format, args);
    va_end(args);

    zu_mutex_guard hold(outputLock());
    if (logPath_.is_empty()) return;
    zu_str line;
    time_t now = time(nullptr);
    char stamp[64] = {0};
    if (!ctime_r(&now, stamp)) stamp[0] = 0;
    size_t n = strlen(stamp);
    // ctime_r ends its text with a newline, as in "Thu Jan  1 00:00:00 1970\n", which would split
    // the entry in two.
    if (n > 0 && stamp[n - 1] == '\n') stamp[n - 1] = 0;
    if (stamp[0]) line.format("[ %s ]: ", stamp);
    line.append(buf);
    line.append_char('\n');
    zu_unix_file_class* file = zu_open(logPath_.c_str(), ZU_OPEN_WRITE | ZU_OPEN_APPEND);
    if (!file) return;
    file->write(line.c_str(), static_cast<unsigned>(line.length()));
    delete file;
}

void AppUI::appendLog(const void* bytes, unsigned count) {
    zu_mutex_guard hold(outputLock());
    if (logPath_.is_empty()) return;
    zu_unix_file_class* file = zu_open(logPath_.c_str(), ZU_OPEN_WRITE | ZU_OPEN_APPEND);
    if (!file) return;
    // With null bytes or a count of 0 the file is still opened, but nothing is written.
    if (bytes && count > 0) {
        file->seek(file->size());
        file->write(bytes, count);
    }
    delete file;
}

zu_str AppUI::logName() {
    zu_mutex_guard hold(outputLock());
    return logName_;
}

zu_str AppUI::logPath() {
    zu_mutex_guard hold(outputLock());
    return logPath_;
}

void AppUI::loadOptions(XMLNode* options) {
    if (!options) return;
    const char* name = options->getText(kLogNameKey);
    setLogFile(name ? name : kDefaultLogName, false);
}

void AppUI::saveOptions(XMLNode* options) {
    if (!options) return;
    options->setText(kLogNameKey, logName().c_str());
}
