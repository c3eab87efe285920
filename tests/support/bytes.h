// Bytes built independently of the code under test.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// The bytes Python's struct.pack(format, values...) makes (see pack.py).
std::string py_pack(const std::string& format, const std::vector<std::string>& values);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

} // namespace vxtest
