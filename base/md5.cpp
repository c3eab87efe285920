/*
 * Computes MD5 digests incrementally and offers the result as hex text for a stream or a file. A
 * context goes through md5Init(), any number of md5Update() calls and one md5Final(). Whole blocks
 * are hashed directly from the caller's bytes, while an incomplete one waits in the buffer. The
 * bit count also tells how full that buffer is, so no separate fill level is kept. md5Final()
 * feeds its padding and length through md5Update() like ordinary data.
 */
#include "base/md5.h"

#include <cstring>

#include "base/digestwords.h"

// Written from RFC 1321.

namespace {

// A bitwise choice: where x is 1 the two z terms cancel and y remains, where x is 0 only z
// remains. MD5_G chooses in the same way, with z picking x or y.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Reads the message words from a local array named x at the place of use. Only a is assigned; the
// calls rotate the variable names instead of moving the values.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + digestRotl(a + f(b, c, d) + x[k] + (t), s)

// p must have 64 readable bytes.
void md5Block(uint32_t state[4], const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = digestLoadLe32(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // This round takes the words in order, 0 to 15.
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478u);
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u);
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070dbu);
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu);
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62au);
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613u);
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501u);
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8u);
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu);
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u);
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7beu);
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122u);
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193u);
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438eu);
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821u);

    // From here the word index starts at 1 and goes up by 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562u);
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340u);
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51u);
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105du);
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453u);
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u);
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u);
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6u);
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u);
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14edu);
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u);
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9u);
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au);

    // The index starts at 5 and goes up by 3 modulo 16.
    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942u);
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681u);
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u);
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380cu);
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44u);
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u);
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u);
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fau);
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u);
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05u);
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u);
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u);
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u);

    // The index starts at 0 and goes up by 7 modulo 16.
    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244u);
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97u);
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7u);
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039u);
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3u);
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47du);
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1u);
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314u);
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u);
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82u);
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235u);
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391u);

    // Adding to the earlier state, not replacing it, chains each block to those before it, so
    // blocks must be hashed in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

} // namespace

// MD5Context has no constructor that sets these, so this must run before the first update, and
// again to reuse a context after md5Final().
void md5Init(MD5Context* ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5Update(MD5Context* ctx, const void* data, int n) {
    if (n <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned len = static_cast<unsigned>(n);
    // Taken before the count changes. A count of 800 bits is 100 bytes, and 100 & 63 leaves 36 in
    // the buffer.
    unsigned have = (ctx->count[0] >> 3) & 63;
    uint32_t bits = len << 3;
    ctx->count[0] += bits;
    // A sum smaller than what was added has wrapped, so one is carried into the high word.
    if (ctx->count[0] < bits) ++ctx->count[1];
    // The three top bits that the shift by 3 pushed out. For 2^29 bytes, bits is 0 and this adds
    // 1.
    ctx->count[1] += len >> 29;

    if (have > 0) {
        // With 36 bytes held and 100 arriving, 28 complete the buffered block, 64 are hashed in
        // place and 8 are kept. An exact fit is hashed at once, so the buffer never stays full
        // between calls.
        unsigned need = 64 - have;
        if (len < need) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        md5Block(ctx->state, ctx->buffer);
        p += need;
        len -= need;
    }
    for (; len >= 64; len -= 64, p += 64) md5Block(ctx->state, p);
    if (len > 0) memcpy(ctx->buffer, p, len);
}

void md5Final(MD5Context* ctx, uint8_t digest[16]) {
    uint8_t length[8];
    // The length is saved before padding because md5Update() counts the padding bytes as well.
    digestStoreLe32(length, ctx->count[0]);
    digestStoreLe32(length + 4, ctx->count[1]);
    static const uint8_t padding[64] = {0x80};
    unsigned have = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes held it adds
    // 53; with 60 it adds 60, running into a further block. At 56 it adds 64, the whole array, so
    // at least the 0x80 byte is always added.
    md5Update(ctx, padding, static_cast<int>(have < 56 ? 56 - have : 120 - have));
    md5Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) digestStoreLe32(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}

bool md5StreamHex(FILE* stream, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    MD5Context ctx;
    md5Init(&ctx);
    uint8_t piece[1024];
    // fread answers 0 both at the end and on an error, so the loop alone cannot tell them apart. A
    // piece is at most 1,024 bytes, which fits the int that md5Update() takes.
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, stream)) > 0) md5Update(&ctx, piece, static_cast<int>(got));
    // A read that ends in an error is no digest of the file.
    if (ferror(stream)) return false;
    uint8_t digest[16];
    md5Final(&ctx, digest);
    for (int i = 0; i < 16; ++i) {
        // High half first: byte 0x3f becomes "3f".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = 0;
    return true;
}

bool md5FileHex(const char* path, char out[33]) {
    if (!path) return false;
    FILE* f = fopen(path, "re");  // "e": not inherited by child processes
    if (!f) return false;
    // The result is held so that the file is closed after success and failure alike.
    bool ok = md5StreamHex(f, out);
    fclose(f);
    return ok;
}
