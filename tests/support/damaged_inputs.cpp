/*
 * Builds labelled broken variants of valid encodings and feeds each to a reader under test.
 * damaged_inputs derives them sample by sample, then appends the random buffers, whose lengths
 * scale with the longest sample. run_damaged takes that list with the default seed, hands over
 * each input in its own allocation and counts the accepted ones. Only accepted cuts can fail the
 * test here.
 */
#include "tests/support/damaged_inputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace vxtest {

namespace {

std::string byteText(unsigned char b) {
    // Two hex digits and the terminator, so 0x0a gives "0a".
    char text[3];
    snprintf(text, sizeof text, "%02x", b);
    return text;
}

} // namespace

std::vector<DamagedInput> damaged_inputs(const std::vector<std::string>& valid, int randoms,
                                         unsigned seed) {
    std::vector<DamagedInput> out;
    size_t longest = 0;
    for (const std::string& v : valid) {
        if (v.size() > longest) longest = v.size();
        const std::string of = " of " + std::to_string(v.size());
        for (size_t n = 0; n < v.size(); ++n)
            out.push_back({DamagedInput::cut, "cut to " + std::to_string(n) + of, v.substr(0, n)});
        for (size_t i = 0; i < v.size(); ++i) {
            const unsigned char original = static_cast<unsigned char>(v[i]);
            // The complement may repeat a listed value: for an original 0x00, 0xFF is produced
            // twice. For 0x41 all six values differ.
            const unsigned char values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF,
                                            static_cast<unsigned char>(~original)};
            for (unsigned char b : values) {
                // Without this skip the valid sample itself would be listed as garbled.
                if (b == original) continue;
                std::string g = v;
                g[i] = static_cast<char>(b);
                out.push_back({DamagedInput::garbled,
                               "byte " + std::to_string(i) + " = " + byteText(b) + of, g});
            }
        }
        for (size_t run : {2u, 4u}) {
            // Adding run to i, not subtracting it from the size, keeps samples shorter than run
            // from wrapping around. Five bytes give four runs of 2 and two of 4.
            for (size_t i = 0; i + run <= v.size(); ++i) {
                std::string g = v;
                g.replace(i, run, run, '\xff');
                out.push_back({DamagedInput::garbled,
                               std::to_string(run) + " bytes ff at " + std::to_string(i) + of, g});
            }
        }
    }
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // With a longest sample of 12 bytes, lengths go from 0 to 40; without samples, up to 16.
    std::uniform_int_distribution<size_t> length(0, 2 * longest + 16);
    for (int r = 0; r < randoms; ++r) {
        std::string bytes(length(gen), '\0');
        for (char& c : bytes) c = static_cast<char>(byte(gen));
        out.push_back({DamagedInput::random, "random " + std::to_string(r), bytes});
        // Behind a valid first byte the reader gets past its first check.
        if (!valid.empty()) {
            // The samples take turns: with three of them, random 4 borrows the first byte of
            // sample 1.
            const std::string& v = valid[static_cast<size_t>(r) % valid.size()];
            if (!v.empty())
                out.push_back({DamagedInput::random, "random " + std::to_string(r) + " behind",
                               v.substr(0, 1) + bytes});
        }
    }
    return out;
}

DamagedRun run_damaged(const std::vector<std::string>& valid, const DamagedReader& reader,
                       bool cuts_fail, int randoms) {
    DamagedRun run;
    for (const DamagedInput& input : damaged_inputs(valid, randoms)) {
        // Exactly the input's size, so that one byte too far is reported.
        unsigned size = static_cast<unsigned>(input.bytes.size());
        // For an empty input this is still a non-null pointer, with no readable byte behind it.
        std::unique_ptr<char[]> data(new char[size]);
        if (size) memcpy(data.get(), input.bytes.data(), size);
        bool accepted = reader(data.get(), size);
        ++run.inputs;
        if (accepted) ++run.accepted;
        // A garbled or random input may happen to be well formed, so its acceptance is only
        // counted.
        if (cuts_fail && input.kind == DamagedInput::cut) {
            EXPECT_FALSE(accepted) << input.label;
        }
    }
    return run;
}

} // namespace vxtest
