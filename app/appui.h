// Console output of the whole client. Every line goes through the current
// AppUI, reached through a process-wide pointer: print for ordinary lines
// (collected by the current pager while a listing command runs), printError
// for errors that must show at once, printVerbose for diagnostics shown only
// in verbose mode, printRaw for text without a line end, and log for the log
// file. Every text is formatted first (C printf rules) and then written as
// text, so outside text stays an argument of "%s".
//
// Threads: any thread prints. One text is written to the output in one
// write under the output lock, so lines of different threads never mix;
// the same lock guards the log name and path and each log write. The
// verbose flag is atomic: the "verbose" command writes it, every thread
// reads it.
#pragma once

#include <atomic>
#include <cstdarg>

#include "zumin/error.h"
#include "zumin/string/zustring.h"

class XMLNode;
class zu_file;

// The abstract output interface.
class ReportingMechanism {
public:
    virtual ~ReportingMechanism() = default;
    virtual void setLogFile(const char* name, bool keep) = 0;
    virtual void setVerbose(bool on) = 0;
    virtual bool isVerbose() = 0;
    virtual void print(const char* format, ...) ZU_PRINTF(2, 3) = 0;
    virtual void printError(const char* format, ...) ZU_PRINTF(2, 3) = 0;
    virtual void printVerbose(const char* format, ...) ZU_PRINTF(2, 3) = 0;
    virtual void printRaw(const char* format, ...) ZU_PRINTF(2, 3) = 0;
    virtual void log(const char* format, ...) ZU_PRINTF(2, 3) = 0;
    virtual void appendLog(const void* bytes, unsigned count) = 0;
};

class AppUI : public ReportingMechanism {
public:
    // Texts collected by the pager, printed by printError or logged keep at
    // most this many characters.
    static constexpr int kTextLimit = 511;

    // The first AppUI built becomes the current one.
    AppUI();
    // Clears the current pointer when it is this one.
    ~AppUI() override;
    AppUI(const AppUI&) = delete;
    AppUI& operator=(const AppUI&) = delete;

    // Log path = the data folder, "/" and the name (the name alone while
    // there is no options object); unless keep is set, the file at that
    // path is deleted, so that each run starts a fresh log.
    void setLogFile(const char* name, bool keep) override;
    void setVerbose(bool on) override;
    bool isVerbose() override;
    // While the current pager collects: the text (cut to kTextLimit) goes
    // there. Otherwise the whole text and a newline are written.
    ZU_PRINTF(2, 3) void print(const char* format, ...) override;
    // Cut to kTextLimit, written as it is (no newline added) and flushed,
    // then logged as text.
    ZU_PRINTF(2, 3) void printError(const char* format, ...) override;
    // Only in verbose mode; never collected.
    ZU_PRINTF(2, 3) void printVerbose(const char* format, ...) override;
    // No newline added; never collected.
    ZU_PRINTF(2, 3) void printRaw(const char* format, ...) override;
    // "[ <local time> ]: <text>\n" appended to the log file; dropped while
    // no log file is set. A log file that cannot be opened loses the line
    // silently.
    ZU_PRINTF(2, 3) void log(const char* format, ...) override;
    void appendLog(const void* bytes, unsigned count) override;

    // The option "logFileName" of the options tree (default "log.txt"),
    // then a fresh log file. Nothing for a null tree.
    virtual void loadOptions(XMLNode* options);
    // Writes the option "logFileName" with the log name.
    virtual void saveOptions(XMLNode* options);
    // Called by the application's start and stop; nothing here.
    virtual void onStart() {}
    virtual void onStop() {}

    // Writes the text and a newline; never collected. What the pager uses
    // to show the lines it collected.
    virtual void printLine(const char* text);

    // Where this UI writes: where the base library prints (zu_print_target,
    // standard output) unless another stream is given; null gives that back.
    void setOutput(zu_file* out);

    zu_str logName();
    zu_str logPath();

    static AppUI* current();
    static void setCurrent(AppUI* ui);

protected:
    // The text written in one piece to the output, under the output lock;
    // flushed when asked.
    void writeOut(const char* text, int length, bool flush);
    // Formats the whole text and writes it, flushed.
    void writeFormatted(const char* format, va_list args) ZU_PRINTF(2, 0);

private:
    std::atomic<bool> verbose_{false};
    zu_str logName_;  // guarded by the output lock
    zu_str logPath_;  // empty: nothing is logged; guarded by the output lock
    std::atomic<zu_file*> out_{nullptr};
};

// Formats with the C library's printf rules into out (the whole text).
void formatText(zu_str* out, const char* format, va_list args) ZU_PRINTF(2, 0);
// Formats into buf, cut to AppUI::kTextLimit characters; answers buf.
char* formatCut(char (&buf)[AppUI::kTextLimit + 1], const char* format, va_list args)
    ZU_PRINTF(2, 0);
