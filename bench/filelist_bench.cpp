// Saving and loading a list file of 100,000 file records ("known.met" of a
// large share) through the list file form: MetaList::saveFile (crash-safe:
// temporary file, flush, rename) and MetaList::loadFile (copy, read, keep
// the copy as ".bak"), in the temporary folder.
//
// Records look like those of a share: name, size, type, a "length" and a
// bitrate; every tenth file is 20 MB (two part hashes and 42 crumb
// hashes), every other one a few MB (crumb hashes only), the rest small.
//
// BM_ParseFileListInMemory reads the same list from memory, to show what
// the reads of the file cost on top of the parsing.
//
// No external reference exists for this form, so the benchmark reports
// records per second and the file's size only, and says so at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/md4.h"
#include "meta/filemeta.h"
#include "meta/metalist.h"
#include "meta/serializable.h"
#include "meta/tag.h"
#include "zumin/file/file.h"

namespace {

constexpr int kRecords = 100000;

// A list of file records that owns them.
class FileRecords : public MetaList {
public:
    ~FileRecords() override { deleteAll(); }
    Meta* newElement() override { return new FileMeta(); }
};

FileMeta* makeRecord(int i) {
    auto* m = new FileMeta();
    char name[64];
    snprintf(name, sizeof name, "artist %05d - track %d.ogg", i, i % 17);
    m->setFileName(name);
    uint32_t size = i % 10 == 0 ? 20000000u : i % 2 ? 3000000u + static_cast<uint32_t>(i) : 4000u + static_cast<uint32_t>(i);
    m->setSize(size);
    m->setSpecialTag(3, "Audio");
    m->setOrAddTag("length", "3:45", MetaTag::kString);
    int32_t bitrate = 192;
    m->setOrAddTag("bitrate", &bitrate, MetaTag::kInt);
    m->setDate(1100000000u + static_cast<uint32_t>(i));
    m->setPath((std::string("/share/") + name).c_str());
    // Hash sets as hashing leaves them: verified part hashes, crumb hashes.
    std::vector<Hash128> parts(static_cast<size_t>(m->partCount()));
    for (size_t p = 0; p < parts.size(); ++p) md4String(&parts[p], (std::string(name) + std::to_string(p)).c_str());
    Hash128 fileHash;
    if (parts.size() >= 2)
        md4Buffer(&fileHash, parts.data(), static_cast<unsigned>(16 * parts.size()));
    else
        md4String(&fileHash, name);
    m->setFileHash(fileHash);
    if (parts.size() >= 2) {
        LL list;
        for (Hash128& h : parts) list.append(&h);
        m->setPartHashes(&list);
    }
    if (m->crumbCount() >= 2) {
        // Crumb hashes only come from hashing or a stored form: read them in.
        zuSelfCleaningRamFile f(0, 4096);
        m->toDisk(&f);
        unsigned end = f.tell();
        // Replace the empty crumb set (flag 0, last byte) by a full one.
        f.seek(end - 1);
        writeU8(&f, 1);
        for (int c = 0; c < m->crumbCount(); ++c)
            writeU64(&f, 0x0101010101010101ull * static_cast<uint64_t>(c + 1) + static_cast<uint64_t>(i));
        f.seek(0);
        m->fromDisk(&f);
    }
    return m;
}

FileRecords& sampleList() {
    static FileRecords* list = [] {
        auto* l = new FileRecords();
        for (int i = 0; i < kRecords; ++i) l->add(makeRecord(i));
        return l;
    }();
    return *list;
}

std::string listPath() {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-filelist-bench-" + std::to_string(getpid()) + ".met";
}

long fileBytes(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

void removeFiles(const std::string& path) {
    for (const char* suffix : {"", ".bak", ".tmp"}) unlink((path + suffix).c_str());
}

long gSavedBytes = 0;

void BM_SaveFileList(benchmark::State& state) {
    FileRecords& list = sampleList();
    std::string path = listPath();
    for (auto _ : state) {
        if (!list.saveFile(path.c_str(), true)) state.SkipWithError("saveFile failed");
    }
    gSavedBytes = fileBytes(path);
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * gSavedBytes);
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    removeFiles(path);
}

void BM_LoadFileList(benchmark::State& state) {
    std::string path = listPath();
    if (!sampleList().saveFile(path.c_str(), true)) {
        state.SkipWithError("saveFile failed");
        return;
    }
    for (auto _ : state) {
        FileRecords loaded;
        if (!loaded.loadFile(path.c_str()) || loaded.count() != kRecords) state.SkipWithError("loadFile failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    removeFiles(path);
}

// The same list read from memory: the parsing alone, without the reads
// of the file (the file is read whole first, outside the timing).
void BM_ParseFileListInMemory(benchmark::State& state) {
    zuSelfCleaningRamFile bytes(0, 1 << 20);
    if (!sampleList().toDisk(&bytes)) {
        state.SkipWithError("toDisk failed");
        return;
    }
    unsigned size = bytes.tell();
    for (auto _ : state) {
        zu_ram_file_class in(bytes.memory_at(0), size, 0);
        FileRecords loaded;
        if (!loaded.fromDisk(&in) || loaded.count() != kRecords) state.SkipWithError("fromDisk failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SaveFileList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadFileList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseFileListInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    sampleList();  // built before the timing starts
    benchmark::RunSpecifiedBenchmarks();
    printf("\nList file of %d file records, %ld bytes.\n", kRecords, gSavedBytes);
    printf("No external reference exists for this list file form: the figures above are\n"
           "records per second of this client alone, not a ratio to another program.\n");
    benchmark::Shutdown();
    return 0;
}
