// Bytes built independently of the code under test.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// The bytes Python's struct.pack(format, values...) makes (see pack.py).
std::string py_pack(const std::string& format, const std::vector<std::string>& values);
// Several packs in one run of pack.py: each entry is {format, values...};
// the results come back in order. Values as pack.py reads them ("s:" text,
// "x:" hex bytes, floats, integers).
std::vector<std::string> py_pack_many(const std::vector<std::vector<std::string>>& packs);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

} // namespace vxtest
