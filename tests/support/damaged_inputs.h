// The one table of truncated and garbled inputs that every family of
// readers of outside bytes (tags, records, lists, file records, search
// trees, packets) is run on under the sanitizers.
//
// From valid encodings it makes: every proper prefix (cut); every byte in
// turn set to 0x00, 0x01, 0x7F, 0x80, 0xFF and to its complement (garbled);
// every run of 2 and of 4 bytes set to 0xFF, so that each length or count
// field is blown up once; and random buffers from a fixed seed, alone and
// behind each valid encoding's first byte (random). A reader joins by
// calling run_damaged with its valid samples and a reader function.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vxtest {

struct DamagedInput {
    enum Kind { cut, garbled, random };
    Kind kind;
    std::string label;  // "cut to 7 of 12", "byte 3 = ff", "random 12"
    std::string bytes;
};

std::vector<DamagedInput> damaged_inputs(const std::vector<std::string>& valid, int randoms = 200,
                                         unsigned seed = 1);

struct DamagedRun {
    int inputs = 0;
    int accepted = 0;
};

// The reader gets each input in a heap buffer of exactly its size (a read
// past the end is a sanitizer report) and answers whether it accepted it.
// With cuts_fail, a cut input that is accepted fails the test: for readers
// whose form says how long it is, a prefix is never whole.
using DamagedReader = std::function<bool(char* data, unsigned size)>;
DamagedRun run_damaged(const std::vector<std::string>& valid, const DamagedReader& reader,
                       bool cuts_fail = true, int randoms = 200);

} // namespace vxtest
