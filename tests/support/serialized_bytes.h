// The byte forms of a record, list or tag (any Serializable) as strings,
// and reading one back from a string, for the tests of the metadata
// readers and writers. Header-only: only tests that link meta/ use it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "meta/serializable.h"
#include "zumin/file/file.h"

namespace vxtest {

// What toDisk / toNetwork wrote; a failed write fails the test.
inline std::string disk_bytes(Serializable& s) {
    zuSelfCleaningRamFile f(1, 64);
    EXPECT_TRUE(s.toDisk(&f));
    return std::string(f.memory_at(0), f.tell());
}

inline std::string network_bytes(Serializable& s) {
    zuSelfCleaningRamFile f(1, 64);
    EXPECT_TRUE(s.toNetwork(&f));
    return std::string(f.memory_at(0), f.tell());
}

// fromDisk / fromNetwork over exactly these bytes.
inline bool read_disk(Serializable& s, std::string bytes) {
    zu_ram_file_class in(bytes.empty() ? nullptr : &bytes[0], static_cast<unsigned>(bytes.size()), 0);
    return s.fromDisk(&in);
}

inline bool read_network(Serializable& s, std::string bytes) {
    zu_ram_file_class in(bytes.empty() ? nullptr : &bytes[0], static_cast<unsigned>(bytes.size()), 0);
    return s.fromNetwork(&in);
}

} // namespace vxtest
