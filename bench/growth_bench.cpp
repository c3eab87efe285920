// Growth of the two usual builders of text and records: a zu_str appended
// to one small piece at a time (its buffer grows by half again at least)
// and a zuSelfCleaningRamFile written the same way (it grows by whole
// increments of 512 or 1,024 bytes). Each case also times a std::string
// doing the same appends, interleaved in the same run, and reports
// "x_std_string": our time over std::string's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

constexpr int kPiece = 64;  // bytes per append

const char* piece() {
    static const std::string p(kPiece, 'v');
    return p.c_str();
}

size_t std_string_appends(size_t total) {
    std::string s;
    for (size_t n = 0; n < total; n += kPiece) s.append(piece(), kPiece);
    benchmark::DoNotOptimize(s.data());
    return s.size();
}

// Runs ours() and the std::string reference alternately; the benchmark's
// time is ours alone.
template <typename Ours>
void run(benchmark::State& state, size_t total, Ours ours) {
    vxbench::runAgainst(state, total, "x_std_string", [&] { return ours(total); },
                        [total] { return std_string_appends(total); });
}

void BM_ZuStrAppend(benchmark::State& state) {
    run(state, static_cast<size_t>(state.range(0)), [](size_t total) {
        zu_str s;
        for (size_t n = 0; n < total; n += kPiece) s.append_n(piece(), kPiece);
        return s.length();
    });
}

void BM_RamFileWrite(benchmark::State& state) {
    const int increment = static_cast<int>(state.range(1));
    run(state, static_cast<size_t>(state.range(0)), [increment](size_t total) {
        zuSelfCleaningRamFile f(increment, increment);
        for (size_t n = 0; n < total; n += kPiece) f.write(piece(), kPiece);
        return f.size();
    });
}

BENCHMARK(BM_ZuStrAppend)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Arg(64 << 20);
BENCHMARK(BM_RamFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ArgsProduct({{256 << 10, 1 << 20, 4 << 20}, {512, 1024}});

} // namespace

BENCHMARK_MAIN();
