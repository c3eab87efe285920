/*
 * Makes damaged copies of a good state file and checks that a loader either takes each one whole
 * or falls back to its backup. damaged_state_files only builds bytes and labels in memory;
 * check_damaged_state_files puts them on disk one at a time. The verdict comes from comparing what
 * the loader saves again with the damaged bytes and the backup.
 */
#include "tests/support/damaged_state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/sandbox.h"

namespace vxtest {

std::vector<DamagedStateFile> damaged_state_files(const std::string& good, int count_offset,
                                                  const std::vector<size_t>& borders) {
    std::vector<DamagedStateFile> out;
    // The sign is tested before the cast, and all four count bytes must lie inside the file.
    if (count_offset >= 0 && static_cast<size_t>(count_offset) + 4 <= good.size()) {
        for (int bit = 0; bit < 32; ++bit) {
            std::string bytes = good;
            // Bits are numbered from the lowest of the first byte: bit 13 flips 0x20 in the
            // second.
            bytes[static_cast<size_t>(count_offset + bit / 8)] ^= static_cast<char>(1 << (bit % 8));
            out.push_back({"count bit " + std::to_string(bit), bytes});
        }
    }
    // Starts with the empty file; 93 bytes give cuts at 0, 10 and so on to 90.
    for (size_t cut = 0; cut < good.size(); cut += 10) {
        if (std::find(borders.begin(), borders.end(), cut) != borders.end()) continue;
        out.push_back({"cut to " + std::to_string(cut) + " of " + std::to_string(good.size()), good.substr(0, cut)});
    }
    // The explicit 7 keeps the zero bytes, at which a plain literal would end.
    for (const std::string& tail : {std::string(1, '\0'), std::string("\x0e\x01\x00\x00\x00\x00\x00", 7)})
        out.push_back({std::to_string(tail.size()) + " bytes added", good + tail});
    return out;
}

void check_damaged_state_files(const std::string& path, const std::string& good, const std::string& backup,
                               const std::vector<DamagedStateFile>& damages, const LoadAndSave& load_and_save) {
    // With equal contents the result could not tell which file was loaded.
    ASSERT_NE(good, backup);
    const std::string bak = path + ".bak";
    // The good file itself loads and saves as it is.
    unlink(bak.c_str());
    write_file(path, good);
    EXPECT_EQ(good, load_and_save(path)) << "the good file";
    for (const DamagedStateFile& d : damages) {
        SCOPED_TRACE(d.label);
        write_file(path, d.bytes);
        // Both files are written anew each round, because the previous load and save may have
        // changed them.
        write_file(bak, backup);
        unlink((path + ".tmp").c_str());
        std::string saved = load_and_save(path);
        if (saved == d.bytes) continue;  // it was whole after all
        EXPECT_EQ(backup, saved) << "neither the file nor its .bak was loaded";
        EXPECT_EQ(backup, read_file(bak)) << "the .bak changed";
    }
}

} // namespace vxtest
