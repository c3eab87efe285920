// The XML tree's reader and writer on the shapes that used to cost more
// than their size: one element with many attributes, and a deep tree whose
// indentation grows with its depth. Each case times a reference of the same
// size in the same run and reports "x_reference": our time over it.
//   attributes: parsing <a k0="0" k1="1" ...> against the same attributes
//     spread over as many sibling elements;
//   deep: writing a chain of nested elements against a flat tree whose
//     text has about the same length (bytes written per second).
#include <benchmark/benchmark.h>

#include <string>

#include "base/xml.h"
#include "bench/bench_support.h"
#include "zumin/string/zustring.h"

namespace {

size_t parse(const std::string& text) {
    XMLNode n("");
    n.parseText(text.c_str(), static_cast<int>(text.size()));
    return static_cast<size_t>(n.attributes()->count() + n.childCount());
}

size_t write(const XMLNode& tree) {
    zu_str text;
    tree.toText(&text, "");
    return static_cast<size_t>(text.length());
}

// Runs ours() and reference() alternately; the benchmark's time is ours.
template <typename Ours, typename Reference>
void run(benchmark::State& state, size_t bytes, Ours ours, Reference reference) {
    vxbench::runAgainst(state, bytes, "x_reference", ours, reference);
}

void BM_ParseManyAttributes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string one = "<a";
    std::string spread = "<r>";
    for (int i = 0; i < n; ++i) {
        std::string attribute = " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        one += attribute;
        spread += "<a" + attribute + "/>";
    }
    one += "/>";
    spread += "</r>";
    run(state, one.size(), [&] { return parse(one); }, [&] { return parse(spread); });
}

void BM_WriteDeepTree(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    XMLNode deep("n", nullptr);
    XMLNode* p = &deep;
    for (int i = 1; i < depth; ++i) p = new XMLNode("n", p);
    const size_t bytes = write(deep);
    // Siblings with texts long enough to give about the same text.
    XMLNode flat("r", nullptr);
    const std::string value(64, 'v');
    for (size_t written = 0; written < bytes; written += value.size() + 12)
        (new XMLNode("n", &flat))->setOwnText(value.c_str());
    run(state, bytes, [&] { return write(deep); }, [&] { return write(flat); });
}

BENCHMARK(BM_ParseManyAttributes)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_WriteDeepTree)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Arg(500)->Arg(2000)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
