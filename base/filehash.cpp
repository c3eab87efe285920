/*
 * Computes MD4 digests by reading a file through a fixed buffer and feeding an MD4Context piece by
 * piece. For the chunked hash, md4FileChunks opens the file once and calls md4NextChunk until no
 * byte is left, then hands the collected part hashes to md4CombineChunks, which picks between the
 * single part hash and a hash of hashes. The file position carries over from one chunk to the
 * next, so nothing else may read or seek the file in between. md4FileRange sets the position
 * itself.
 */
#include "base/filehash.h"

#include <memory>

#include "base/list.h"
#include "base/md4.h"
#include "zumin/error.h"
#include "zumin/file/linux/open.h"

namespace {

constexpr unsigned kPiece = 65536;  // bytes per read

// MD4 of the rest of an open file; false on a read error.
bool md4Stream(Hash128* digest, zu_file* f) {
    uint8_t buffer[kPiece];
    MD4Context ctx;
    for (;;) {
        int got = f->read(buffer, kPiece);
        if (got < 0) return false;
        // A read may deliver fewer bytes than asked for, so a short count is hashed and the loop
        // goes on until a read gives 0.
        if (got == 0) break;
        md4Update(&ctx, buffer, static_cast<unsigned>(got));
    }
    md4Final(&ctx, digest);
    return true;
}

} // namespace

bool md4File(Hash128* digest, const char* path) {
    std::unique_ptr<zu_unix_file_class> f(zu_open(path, ZU_OPEN_READ));
    if (!f) return false;
    Hash128 result;
    if (!md4Stream(&result, f.get())) return false;
    digest->copyFrom(result);
    return true;
}

void md4TestFile(const char* path) {
    std::unique_ptr<zu_unix_file_class> f(zu_open(path, ZU_OPEN_READ));
    if (!f) {
        zu_printf("%s can't be opened\n", path ? path : "");
        return;
    }
    Hash128 dropped;
    md4Stream(&dropped, f.get());
}

bool md4NextChunk(Hash128* digest, zu_file* f, unsigned chunkKiB, bool* failed) {
    uint8_t buffer[kPiece];
    MD4Context ctx;
    // Widened before the multiplication: 4194304 KiB would wrap to 0 in 32 bits.
    uint64_t remaining = static_cast<uint64_t>(chunkKiB) * 1024;
    bool any = false;
    bool error = false;
    while (remaining > 0) {
        // For 9500 KiB, full reads give 148 whole buffers and a last request of 28672 bytes, so
        // the position stops exactly at the chunk's edge.
        unsigned want = remaining < kPiece ? static_cast<unsigned>(remaining) : kPiece;
        int got = f->read(buffer, want);
        if (got <= 0) {
            error = got < 0;
            break;
        }
        md4Update(&ctx, buffer, static_cast<unsigned>(got));
        remaining -= static_cast<unsigned>(got);
        any = true;
    }
    md4Final(&ctx, digest);
    if (failed) *failed = error;
    return any;
}

bool md4CombineChunks(Hash128* digest, int n, LL* list) {
    // Taking the single part off the list is what leaves md4FileChunks with no part hashes to pass
    // on for a one-chunk file.
    if (n < 2) {
        Hash128* only = static_cast<Hash128*>(list->removeAt(0));
        if (!only) return false;
        digest->copyFrom(*only);
        delete only;
        return true;
    }
    MD4Context ctx;
    LLIterator it(list);
    for (int i = 0; i < n && it.hasNext(); ++i) {
        const Hash128* part = static_cast<const Hash128*>(it.next());
        md4Update(&ctx, part->data, sizeof part->data);
    }
    md4Final(&ctx, digest);
    return true;
}

bool md4FileChunks(Hash128* digest, const char* path, unsigned chunkKiB, LL* list) {
    std::unique_ptr<zu_unix_file_class> f(zu_open(path, ZU_OPEN_READ));
    if (!f) return false;
    // Part hashes go to a list of our own first, so that a failure leaves
    // the caller's list as it was.
    LL parts;
    int count = 0;
    bool failed = false;
    // A file of 19456000 bytes cut at 9500 KiB gives two parts: the third call reads nothing, so
    // its digest is dropped and count stays 2. With a chunkKiB of 0 the loop is skipped and the
    // result is false, as for an empty file.
    while (chunkKiB > 0) {
        std::unique_ptr<Hash128> part(new Hash128);
        bool any = md4NextChunk(part.get(), f.get(), chunkKiB, &failed);
        if (failed || !any) break;
        parts.append(part.release());
        ++count;
    }
    f.reset();
    if (failed) {
        while (Hash128* h = static_cast<Hash128*>(parts.removeAt(0))) delete h;
        return false;
    }
    Hash128 result;
    if (!md4CombineChunks(&result, count, &parts)) return false;  // an empty file
    if (list)
        list->appendAll(&parts);
    else
        while (Hash128* h = static_cast<Hash128*>(parts.removeAt(0))) delete h;
    digest->copyFrom(result);
    return true;
}

bool md4FileRange(Hash128* digest, zu_file* f, unsigned start, unsigned end) {
    // An empty range (start equal to end) is accepted and gives the MD4 of no bytes.
    if (end < start) return false;
    if (f->seek(start) != start) return false;
    uint8_t buffer[kPiece];
    MD4Context ctx;
    unsigned remaining = end - start;
    while (remaining > 0) {
        unsigned piece = remaining < kPiece ? remaining : kPiece;
        unsigned filled = 0;
        // Gathers short reads until the piece is full. Running out of data is a failure here,
        // while md4NextChunk takes it as a shorter last chunk.
        while (filled < piece) {
            int got = f->read(buffer + filled, piece - filled);
            if (got <= 0) return false;
            filled += static_cast<unsigned>(got);
        }
        md4Update(&ctx, buffer, piece);
        remaining -= piece;
    }
    md4Final(&ctx, digest);
    return true;
}
