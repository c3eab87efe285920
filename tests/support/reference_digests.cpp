/*
 * Gets digests by running command-line tools through run_child and cutting the hex out of their
 * standard output; a nonzero exit is recorded as a non-fatal gtest failure, so the calling test
 * goes on with whatever is returned.
 */
#include "tests/support/reference_digests.h"

#include <sstream>

#include "tests/support/sandbox.h"

namespace vxtest {

std::vector<std::string> openssl_digests(const std::string& algorithm,
                                         const std::vector<std::string>& paths) {
    std::vector<std::string> argv{"openssl", "dgst", "-" + algorithm, "-r"};
    // Naming any provider stops OpenSSL from loading the default one by itself, so it is named
    // too.
    if (algorithm == "md4") argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    argv.insert(argv.end(), paths.begin(), paths.end());
    ChildResult r = run_child(argv);
    EXPECT_EQ(0, r.status) << r.err;
    if (r.status != 0) return {};
    // "-r" prints "<hex> *<path>" per file.
    std::vector<std::string> digests;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) digests.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(paths.size(), digests.size()) << r.out;
    return digests;
}

std::string openssl_digest(const std::string& algorithm, const std::string& path) {
    std::vector<std::string> d = openssl_digests(algorithm, {path});
    // The list is empty after a failed run, so its first element is taken only when there is one.
    return d.empty() ? std::string() : d[0];
}

std::string rhash_ed2k(const std::string& path) {
    ChildResult r = run_child({"rhash", "--ed2k", "--printf=%{ed2k}\\n", path});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

} // namespace vxtest
