/*
 * Runs external tools over a file to get its hashes without the client's own hashing code. The
 * file is cut twice into one work folder, and the name prefix tells the two sets of pieces apart.
 * Their digests fill the result, then the pieces are deleted.
 */
#include "tests/support/split_digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/bytes.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"

namespace vxtest {

namespace {

constexpr unsigned kPart = 9728000;
constexpr unsigned kCrumb = 486400;

// The pieces `split` makes of path, in order (none for an empty file).
std::vector<std::string> pieces(const std::string& path, unsigned size, const std::string& work,
                                const std::string& prefix) {
    ChildResult r = run_child({"split", "-b", std::to_string(size), "-d", "-a", "5", path, work + "/" + prefix});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(entry.path().string());
    }
    // Directory iteration has no set order; the fixed five-digit suffixes make name order equal
    // file order.
    std::sort(names.begin(), names.end());
    return names;
}

void remove_all(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) std::filesystem::remove(p);
}

} // namespace

SplitDigests split_digests(const std::string& path, const std::string& work) {
    SplitDigests d;
    std::vector<std::string> parts = pieces(path, kPart, work, "part.");
    std::vector<std::string> crumbs = pieces(path, kCrumb, work, "crumb.");
    std::vector<std::string> partHex = parts.empty() ? std::vector<std::string>() : openssl_digests("md4", parts);
    if (crumbs.size() >= 2)
        for (const std::string& h : openssl_digests("md4", crumbs)) d.crumbs.push_back(h.substr(0, 16));
    // A 10,000,000-byte file gives 2 parts and 21 crumbs, so both lists are filled; an empty or
    // one-part file is hashed directly.
    if (parts.size() >= 2) {
        d.parts = partHex;
        std::string joined;
        // The file hash covers raw digests, not hex text: two parts join to 32 bytes.
        for (const std::string& h : partHex) joined += unhex(h);
        std::string list = work + "/part-hashes";
        write_file(list, joined);
        d.file = openssl_digest("md4", list);
        std::filesystem::remove(list);
    } else {
        d.file = openssl_digest("md4", path);
    }
    remove_all(parts);
    remove_all(crumbs);
    return d;
}

} // namespace vxtest
