// File-system faults for the tests of the file helpers and of the writers
// built on them: paths longer than the conversion area, a process that
// file modes hold back (root ignores them), and writes that run out of
// room. Each runner forks: fn runs in the child, and the answer is what fn
// answered (false when the child could not run it or died).
#pragma once

#include <functional>
#include <string>

namespace vxtest {

// A relative path of more than 4,095 characters whose first 4,095 name the
// file name in the working folder ("./" repeated, then name), followed by
// tail: a helper that cut it to the conversion area would act on name.
std::string path_cut_to(const std::string& name, const std::string& tail);

// Runs fn in a forked child.
bool run_in_child(const std::function<bool()>& fn);

// Runs fn as the user nobody when the test runs as root, so that file modes
// hold; folder and everything in it are given to nobody first (the folders
// above it must let nobody through). Otherwise fn runs as the test's user.
bool run_as_nobody(const std::string& folder, const std::function<bool()>& fn);

// Runs fn with every write past bytes of a file failing (EFBIG), as on a
// full disk, whoever the test runs as.
bool run_with_file_size_limit(unsigned long bytes, const std::function<bool()>& fn);

} // namespace vxtest
