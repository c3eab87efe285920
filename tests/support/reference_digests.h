// Digests computed by independent tools (openssl, rhash) run as children,
// for tests that check our own digest code against them.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// Lower-case hex digests of files by "openssl dgst -<algorithm>" ("md4"
// loads OpenSSL's legacy provider), one per path, in order. A failed run
// fails the calling test and answers an empty list.
std::vector<std::string> openssl_digests(const std::string& algorithm,
                                         const std::vector<std::string>& paths);
std::string openssl_digest(const std::string& algorithm, const std::string& path);

// The ED2K hash of a file by "rhash --ed2k", lower-case hex.
std::string rhash_ed2k(const std::string& path);

} // namespace vxtest
