// The part, crumb and file hashes of a file by independent tools: `split`
// cuts it into 9,728,000-byte parts and 486,400-byte crumbs, and
// `openssl dgst -md4` hashes every piece. For tests of the local file
// hashing.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

struct SplitDigests {
    std::vector<std::string> parts;   // MD4 of each part, hex; kept for 2 or more parts
    std::vector<std::string> crumbs;  // first 8 bytes of each crumb's MD4, hex; 2 or more crumbs
    std::string file;                 // one part: the file's MD4; else the MD4 of the part hashes
};

// work: an empty folder the pieces may be cut into (emptied again).
SplitDigests split_digests(const std::string& path, const std::string& work);

} // namespace vxtest
