// The one table of damaged state files (a file and its ".bak") that every
// crash-safe reader of a list file is run on: "known.met", "friend.met",
// "share.dat" and the partial metadata files.
//
// From a good file it makes: each bit of the u32 count flipped (when the
// form has a count), the file cut at every tenth byte, and bytes added at
// its end. A form without a count (share.dat) names its record borders: a
// cut there is a whole, shorter file, so only cuts inside a record count.
//
// check_damaged_state_files writes each damaged file beside a good ".bak"
// of other content, loads it through the reader under test and saves what
// was loaded: the result must be the damaged file byte for byte (it loaded
// whole), or the ".bak"'s content with the ".bak" unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vxtest {

struct DamagedStateFile {
    std::string label;  // "count bit 31", "cut to 40 of 93", "7 bytes added"
    std::string bytes;
};

// count_offset: where the u32 count lies (-1: none). borders: the offsets
// at which records end, for a form without a count (cuts there are left
// out).
std::vector<DamagedStateFile> damaged_state_files(const std::string& good, int count_offset,
                                                  const std::vector<size_t>& borders = {});

// Loads the file at path (and its ".bak") into a fresh object and answers
// the bytes that saving what was loaded gives.
using LoadAndSave = std::function<std::string(const std::string& path)>;

// path: the state file's name in a folder of the test's. backup: the good
// ".bak" content (not equal to good). Each failure is reported with the
// damage's label.
void check_damaged_state_files(const std::string& path, const std::string& good, const std::string& backup,
                               const std::vector<DamagedStateFile>& damages, const LoadAndSave& load_and_save);

} // namespace vxtest
