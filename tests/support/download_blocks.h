// Blocks of a download for the partial-file tests: ranges [start, end)
// that cover a file of the given size, in random order, with duplicates and
// with blocks that overlap others (up to a part long).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/filehash.h"
#include "meta/filemeta.h"
#include "transfer/partialfile.h"

namespace vxtest {

inline std::vector<std::pair<uint32_t, uint32_t>> shuffledBlocks(uint32_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (uint32_t at = 0; at < size;) {
        uint32_t n = std::min<uint32_t>(size - at, 1 + rng() % (2 * kCrumbSize));
        blocks.push_back({at, at + n});
        at += n;
    }
    size_t cover = blocks.size();
    for (size_t i = 0; i < cover / 2; ++i) blocks.push_back(blocks[rng() % cover]);
    for (size_t i = 0; i < cover / 2; ++i) {
        uint32_t s = rng() % size;
        blocks.push_back({s, std::min<uint32_t>(size, s + 1 + rng() % kPartSize)});
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    return blocks;
}

// The missing ranges of a partial file, as "[start,end)" one after another.
inline std::string gapText(const PartialFile& p) {
    std::string out;
    for (const Gap& g : p.snapshot()) out += "[" + std::to_string(g.start) + "," + std::to_string(g.end) + ")";
    return out;
}

// Calls write(start, end) for every missing range of p, in blocks of at
// most a crumb.
template <typename Write>
void fillGaps(const PartialFile& p, Write write) {
    for (const Gap& g : p.snapshot())
        for (uint32_t at = g.start; at < g.end; at += kCrumbSize) write(at, std::min<uint32_t>(g.end, at + kCrumbSize));
}

}  // namespace vxtest
