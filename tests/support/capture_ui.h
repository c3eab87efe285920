// An AppUI that keeps what the code under test prints, by output: ordinary
// lines, errors and verbose diagnostics (kept whatever the verbose flag).
// While it lives it is the current AppUI; the previous one comes back when
// it goes. Header-only, so that only tests that link the app layer use it.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "app/appui.h"

namespace vxtest {

class CaptureUI : public AppUI {
public:
    CaptureUI() : previous_(AppUI::current()) { AppUI::setCurrent(this); }
    ~CaptureUI() override { AppUI::setCurrent(previous_); }

    void print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        printed_ += formatted(format, args);
        va_end(args);
    }
    void printError(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        errors_ += formatted(format, args);
        va_end(args);
    }
    void printVerbose(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        verbose_ += formatted(format, args);
        va_end(args);
    }

    const std::string& printed() const { return printed_; }
    const std::string& errors() const { return errors_; }
    const std::string& verbose() const { return verbose_; }
    void clear() {
        printed_.clear();
        errors_.clear();
        verbose_.clear();
    }

private:
    static std::string formatted(const char* format, va_list args) ZU_PRINTF(1, 0) {
        zu_str text;
        formatText(&text, format, args);
        return text.c_str();
    }

    AppUI* previous_;
    std::string printed_;
    std::string errors_;
    std::string verbose_;
};

// A CaptureUI that keeps each ordinary line as one entry, for checks of
// listings line by line; errors and diagnostics as CaptureUI keeps them.
class LinesUI : public CaptureUI {
public:
    void print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        zu_str text;
        formatText(&text, format, args);
        va_end(args);
        lines.push_back(text.c_str());
    }
    std::vector<std::string> lines;
};

} // namespace vxtest
