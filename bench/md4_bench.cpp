// MD4 throughput against OpenSSL, and the chunked file hash against rhash.
//
// - BM_Md4Pieces: our md4Update over 64 KiB pieces, each iteration followed
//   by OpenSSL's MD4 (legacy provider) on the same pieces in process
//   ("x_openssl": our throughput over OpenSSL's); after the benchmarks
//   `openssl speed -bytes 65536 md4` runs as a child for a second reference.
// - BM_ChunkedFileHash: md4FileChunks of a 256 MiB file in the temporary
//   folder (9,728,000-byte parts, from the page cache), each iteration
//   followed by `rhash --ed2k` on the same file; "x_rhash" is our
//   throughput over rhash's.
// At the end the ratios are printed: ours over each reference (the aim is
// at least 0.95 of OpenSSL's MD4 throughput).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/filehash.h"
#include "base/list.h"
#include "base/md4.h"
#include "bench/bench_support.h"

namespace {

constexpr unsigned kPiece = 65536;
constexpr unsigned kPiecesPerIteration = 16;  // 1 MiB per iteration
constexpr unsigned kFileBytes = 256u << 20;

using vxbench::Clock;
using vxbench::runChild;
using vxbench::seconds;

const uint8_t* pieceData() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kPiece);
        for (unsigned i = 0; i < kPiece; ++i) d[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        return d;
    }();
    return data.data();
}

// The bench file, made once, removed at exit.
class BenchFile {
public:
    BenchFile() {
        std::string name = vxbench::tempPattern("vx-md4-bench");
        int fd = mkstemp(&name[0]);
        if (fd < 0) return;
        path_ = name;
        std::vector<uint8_t> block(1 << 20);
        for (unsigned off = 0; off < kFileBytes; off += static_cast<unsigned>(block.size())) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<uint8_t>(((off + i) * 2654435761u) >> 24 ^ (off >> 20));
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) path_.clear();
        }
        close(fd);
    }
    ~BenchFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

BenchFile& benchFile() {
    static BenchFile f;
    return f;
}

// OpenSSL's MD4 through the legacy provider, loaded once.
struct OpensslMd4 {
    OpensslMd4()
        : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), standard(OSSL_PROVIDER_load(nullptr, "default")),
          md(EVP_MD_fetch(nullptr, "MD4", nullptr)), ctx(EVP_MD_CTX_new()) {}
    ~OpensslMd4() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        if (standard) OSSL_PROVIDER_unload(standard);
        if (legacy) OSSL_PROVIDER_unload(legacy);
    }
    OSSL_PROVIDER* legacy;
    OSSL_PROVIDER* standard;
    EVP_MD* md;
    EVP_MD_CTX* ctx;
};

void ourPieces(const uint8_t* data) {
    MD4Context ctx;
    for (unsigned i = 0; i < kPiecesPerIteration; ++i) md4Update(&ctx, data, kPiece);
    Hash128 d;
    md4Final(&ctx, &d);
    benchmark::DoNotOptimize(d);
}

void opensslPieces(OpensslMd4& o, const uint8_t* data) {
    EVP_DigestInit_ex(o.ctx, o.md, nullptr);
    for (unsigned i = 0; i < kPiecesPerIteration; ++i) EVP_DigestUpdate(o.ctx, data, kPiece);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(o.ctx, d, &n);
    benchmark::DoNotOptimize(d);
}

// Ours and OpenSSL's in turn, on the same pieces, so that both see the same
// machine; the benchmark's time is ours alone.
void BM_Md4Pieces(benchmark::State& state) {
    OpensslMd4 openssl;
    if (!openssl.md || !openssl.ctx) {
        state.SkipWithError("OpenSSL has no MD4 (legacy provider missing)");
        return;
    }
    const uint8_t* data = pieceData();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ourPieces(data);
        auto t1 = Clock::now();
        opensslPieces(openssl, data);
        auto t2 = Clock::now();
        ours += seconds(t0, t1);
        theirs += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece * kPiecesPerIteration);
    state.counters["x_openssl"] = ours > 0 ? theirs / ours : 0;
}

void BM_ChunkedFileHash(benchmark::State& state) {
    const std::string& path = benchFile().path();
    if (path.empty()) {
        state.SkipWithError("could not write the bench file");
        return;
    }
    double ours = 0, theirs = 0;
    bool same = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Hash128 digest;
        LL parts;
        bool ok = md4FileChunks(&digest, path.c_str(), kPartKiB, &parts);
        auto t1 = Clock::now();
        while (Hash128* h = static_cast<Hash128*>(parts.removeAt(0))) delete h;
        std::string out;
        int rc = runChild({"rhash", "--ed2k", "--printf=%{ed2k}", path}, &out);
        auto t2 = Clock::now();
        if (!ok || rc != 0) {
            state.SkipWithError("hashing failed or rhash did not run");
            break;
        }
        same = same && out == digest.toHexString();
        ours += seconds(t0, t1);
        theirs += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
    state.counters["x_rhash"] = ours > 0 ? theirs / ours : 0;
    state.counters["rhash_agrees"] = same ? 1 : 0;
}

BENCHMARK(BM_Md4Pieces)->UseManualTime()->MinTime(3.0);
BENCHMARK(BM_ChunkedFileHash)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Bytes per second of `openssl speed` for MD4 over 64 KiB blocks; 0 when it
// cannot be measured.
double opensslSpeed() {
    std::string out;
    int rc = runChild({"openssl", "speed", "-provider", "legacy", "-provider", "default", "-mr", "-seconds", "3",
                       "-bytes", "65536", "md4"},
                      &out);
    if (rc != 0) return 0;
    // Machine-readable result: "+F:<n>:md4:<bytes per second>".
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("+F:", 0) == 0 && line.find(":md4:") != std::string::npos)
            return atof(line.substr(line.rfind(':') + 1).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vxbench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    double ours = recorder.rates["BM_Md4Pieces"];
    double speed = opensslSpeed();
    printf("\nMD4 over 64 KiB pieces: ours %.1f MB/s\n", ours / 1e6);
    const double opensslRatio = recorder.counter("x_openssl");
    if (opensslRatio > 0)
        printf("  OpenSSL MD4 in process, interleaved: ratio ours/OpenSSL %.3f\n", opensslRatio);
    if (speed > 0)
        printf("  openssl speed md4 (65536-byte blocks): %.1f MB/s, ratio ours/openssl speed %.3f\n", speed / 1e6,
               ours / speed);
    else
        printf("  openssl speed md4 could not be measured\n");
    double file = recorder.rates["BM_ChunkedFileHash"];
    if (file > 0)
        printf("Chunked hash of a %u MiB file: ours %.1f MB/s, ratio ours/rhash --ed2k %.3f\n", kFileBytes >> 20,
               file / 1e6, recorder.counter("x_rhash"));
    return 0;
}
