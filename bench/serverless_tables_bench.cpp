// The serverless network's two in-memory tables.
//
// Contact table: 10,000 inserts of random routable nodes into a fresh
// table (most are turned away by full far leaves, as in a real table),
// against the same nodes inserted into a std::map keyed by id
// ("x_std_map": our time over the reference's); and 10,000
// closest(target, 20) calls on a table filled so, against the 20 nearest
// of every held id found by std::partial_sort by XOR distance
// ("x_partial_sort").
//
// Index directory: 100,000 entries stored (10,000 keys of 10 entries) and
// every key looked up once (10 entries delivered each). The reference is a
// std::unordered_map from key to a vector of (DescID, entry) that checks
// the DescID before appending, as the directory's replacement rule does
// ("x_unordered_map").
//
// Every case reports its time per operation in ns ("ns_per_op").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "meta/tag.h"
#include "serverless/contactlist.h"
#include "serverless/service.h"
#include "serverless/servicedirectory.h"
#include "serverless/servicesearch.h"

namespace {

// Also the number of targets looked up in BM_ContactClosest.
constexpr int kNodes = 10000;
constexpr int kKeys = 10000;
constexpr int kPerKey = 10;

// Keeps the low eight bits of each draw, so a generator with a given seed yields the same ids
// every time.
Hash128 randomId(std::mt19937& rng) {
    Hash128 id;
    for (uint8_t& b : id.data) b = uint8_t(rng());
    return id;
}

// The ids come from the seed, while the addresses run on without repeating: the last node, i =
// 9999, gets 0x01002710, which is 1.0.39.16. Ports cycle through 4000 to 4999.
std::vector<Node> randomNodes(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Node> nodes(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        nodes[i].id = randomId(rng);
        nodes[i].ipv4 = 0x01000001u + uint32_t(i);  // 1.0.0.x: routable
        nodes[i].port = 4000 + i % 1000;
        nodes[i].type = int(rng() % 3);
    }
    return nodes;
}

// Takes the seconds summed over all iterations and the operations in one of them: 0.03 s over 3
// iterations of 10,000 operations gives 1,000 ns. Without iterations or operations it reports 0.
void perOp(benchmark::State& state, double seconds, int ops) {
    state.counters["ns_per_op"] = state.iterations() && ops
                                      ? seconds * 1e9 / (double(state.iterations()) * ops)
                                      : 0;
}

void BM_ContactInsert(benchmark::State& state) {
    const std::vector<Node> nodes = randomNodes(1);
    std::mt19937 rng(2);
    const Hash128 own = randomId(rng);
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = vxbench::Clock::now();
        {
            // The table lives in its own scope so that its destruction is timed too, as the map's
            // is below.
            ContactList table(own);
            for (const Node& n : nodes) table.insert(&n);
            benchmark::DoNotOptimize(table.count());
        }
        auto t1 = vxbench::Clock::now();
        {
            std::map<std::array<uint8_t, 16>, Node> map;
            for (const Node& n : nodes) {
                // std::array supplies the ordering that std::map needs of its key.
                std::array<uint8_t, 16> key;
                memcpy(key.data(), n.id.data, 16);
                map.emplace(key, n);
            }
            benchmark::DoNotOptimize(map.size());
        }
        auto t2 = vxbench::Clock::now();
        mine += vxbench::seconds(t0, t1);
        theirs += vxbench::seconds(t1, t2);
        state.SetIterationTime(vxbench::seconds(t0, t1));
    }
    // Divides by the inserts tried, including those the table turned away.
    perOp(state, mine, kNodes);
    state.counters["x_std_map"] = theirs > 0 ? mine / theirs : 0;
}

void BM_ContactClosest(benchmark::State& state) {
    const std::vector<Node> nodes = randomNodes(3);
    std::mt19937 rng(4);
    const Hash128 own = randomId(rng);
    ContactList table(own);
    for (const Node& n : nodes) table.insert(&n);
    LL all;
    table.allNodes(all);
    std::vector<Hash128> held;
    // The reference sorts only the ids that the table really kept, so both sides search the same
    // set.
    for (int i = 0; i < all.count(); ++i) held.push_back(static_cast<Node*>(all.get(i))->id);
    std::vector<Hash128> targets;
    for (int i = 0; i < kNodes; ++i) targets.push_back(randomId(rng));
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = vxbench::Clock::now();
        for (const Hash128& target : targets) {
            LL out;
            benchmark::DoNotOptimize(table.closest(target, 20, out));
        }
        auto t1 = vxbench::Clock::now();
        std::vector<Hash128> work;
        for (const Hash128& target : targets) {
            // partial_sort reorders its input, so each target starts from a fresh copy, whose cost
            // counts as the reference's. The vector keeps its capacity between targets.
            work = held;
            // Keeps the sort's middle iterator within the vector if the table holds fewer than 20
            // nodes.
            const size_t n = std::min<size_t>(20, work.size());
            // The arguments are swapped on purpose: a comes first when b is the farther from the
            // target, which puts the nearest ids in front.
            std::partial_sort(work.begin(), work.begin() + long(n), work.end(),
                              [&](const Hash128& a, const Hash128& b) { return xorFarther(target, b, a); });
            benchmark::DoNotOptimize(work.data());
        }
        auto t2 = vxbench::Clock::now();
        mine += vxbench::seconds(t0, t1);
        theirs += vxbench::seconds(t1, t2);
        state.SetIterationTime(vxbench::seconds(t0, t1));
    }
    state.counters["held"] = double(held.size());
    perOp(state, mine, kNodes);
    state.counters["x_partial_sort"] = theirs > 0 ? mine / theirs : 0;
}

// Only the low 16 bits of k enter the id, low byte first: 9999 (0x270F) gives 0x0F, 0x27. Ids are
// therefore distinct for k below 65,536, which covers all the keys.
Hash128 keyOf(int k) {
    Hash128 id;
    id.data[0] = uint8_t(k);
    id.data[1] = uint8_t(k >> 8);
    id.data[7] = 0x5A;
    return id;
}

void BM_DirectoryStoreAndLookup(benchmark::State& state) {
    using Entry = std::unique_ptr<Service>;
    struct Keyed {
        std::vector<std::pair<std::array<uint8_t, 16>, Entry>> entries;
    };
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        // The entries are made outside the timing, for both sides.
        std::vector<Service*> made, refMade;
        // Two equal sets are made because the reference owns and deletes its entries through
        // unique_ptr and so cannot share them with the directory.
        for (int k = 0; k < kKeys; ++k)
            for (int d = 0; d < kPerKey; ++d)
                for (auto* list : {&made, &refMade}) {
                    Service* s = new Service();
                    s->serviceId = keyOf(k);
                    // The number can exceed 16 bits, and keyOf then wraps it: d = 9, k = 0 gives
                    // 71,271, which becomes 5,735. The ten ids within one key still differ, so no
                    // entry replaces another.
                    s->descId = keyOf(d * 7919 + k);
                    s->setOrAddTag(TagIdTable::rawName(1), "some file name.ogg", MetaTag::kString);
                    list->push_back(s);
                }
        // One search object serves all lookups of the iteration, with only its searchId changed,
        // so making it is not timed. The reference taken here is given back after both sides are
        // measured.
        ServiceSearch* search = new ServiceSearch("x");
        search->retain();

        auto t0 = vxbench::Clock::now();
        {
            // The directory's destruction falls inside the timing, as does the reference map's.
            ServiceDirectory dir;
            for (Service* s : made) dir.add(s);
            for (int k = 0; k < kKeys; ++k) {
                search->searchId = keyOf(k);
                // Each lookup starts at position 0 with an empty list, so nothing carries over
                // from the key before.
                int position = 0;
                LL out;
                benchmark::DoNotOptimize(dir.lookup(search, position, out));
            }
        }
        auto t1 = vxbench::Clock::now();
        {
            std::unordered_map<std::string, Keyed> map;
            // Room for all keys up front, so the reference never rehashes while it is timed.
            map.reserve(kKeys);
            for (Service* s : refMade) {
                // The key is 16 raw bytes in a std::string, since the standard library has a hash
                // for that but not for std::array. The first entry of a key creates its empty
                // Keyed.
                Keyed& keyed = map[std::string(reinterpret_cast<const char*>(s->serviceId.data), 16)];
                std::array<uint8_t, 16> desc;
                memcpy(desc.data(), s->descId.data, 16);
                bool found = false;
                // With distinct DescIDs the scan always runs to the end: storing the ten entries
                // of one key costs 0 + 1 + ... + 9 = 45 comparisons.
                for (auto& e : keyed.entries)
                    if (e.first == desc) {
                        e.second.reset(s);
                        found = true;
                        break;
                    }
                if (!found) keyed.entries.emplace_back(desc, Entry(s));
            }
            for (int k = 0; k < kKeys; ++k) {
                const Hash128 key = keyOf(k);
                auto it = map.find(std::string(reinterpret_cast<const char*>(key.data), 16));
                std::vector<Service*> out;
                // The iterator needs no check against end() because every key from 0 to kKeys - 1
                // was stored above. The pointers collected are borrowed; the map still owns the
                // entries.
                for (auto& e : it->second.entries) out.push_back(e.second.get());
                benchmark::DoNotOptimize(out.data());
            }
        }
        auto t2 = vxbench::Clock::now();
        search->release();
        mine += vxbench::seconds(t0, t1);
        theirs += vxbench::seconds(t1, t2);
        state.SetIterationTime(vxbench::seconds(t0, t1));
    }
    // 100,000 stores and 10,000 lookups make 110,000 operations; a lookup counts once although it
    // delivers ten entries.
    perOp(state, mine, kKeys * kPerKey + kKeys);
    state.counters["x_unordered_map"] = theirs > 0 ? mine / theirs : 0;
}

}  // namespace

BENCHMARK(BM_ContactInsert)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactClosest)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each iteration makes 200,000 entries outside the manual time, so the count is fixed to keep that
// untimed work bounded.
BENCHMARK(BM_DirectoryStoreAndLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
