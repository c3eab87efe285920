// A byte stream that keeps what is written to it in memory, for tests that
// read back the client's console output (AppUI::setOutput). Writers hold
// the UI's output lock; the test reads once they are done.
#pragma once

#include <string>

#include "zumin/file/file.h"

namespace vxtest {

class MemoryOutput : public zu_file {
public:
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        text.append(static_cast<const char*>(buf), n);
        return static_cast<int>(n);
    }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return static_cast<unsigned>(text.size()); }
    unsigned tell() override { return static_cast<unsigned>(text.size()); }

    std::string text;
};

} // namespace vxtest
