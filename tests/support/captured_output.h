// Sends base-library output (zu_printf and friends) into a RAM file for the
// lifetime of the object, for tests that check what was printed.
#pragma once

#include <string>

#include "zumin/error.h"
#include "zumin/file/file.h"

namespace vxtest {

class CapturedOutput {
public:
    CapturedOutput() : old_(zu_print_target) { zu_print_target = &ram_; }
    ~CapturedOutput() { zu_print_target = old_; }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text() { return std::string(ram_.memory_at(0), ram_.tell()); }

private:
    zu_file* old_;
    zuSelfCleaningRamFile ram_{0, 256};
};

} // namespace vxtest
