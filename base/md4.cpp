#include "base/md4.h"

#include <cstring>

#include "base/digestwords.h"
#include "zumin/error.h"

// Written from RFC 1320. Whole blocks are hashed straight from the caller's
// bytes; only the bytes of an incomplete block are copied into the context.

namespace {

// The round functions of RFC 1320 in forms with fewer operations:
// F = (x & y) | (~x & z), G = majority(x, y, z), H = x ^ y ^ z. In G the two
// terms never share a bit, so '+' serves for '|' and folds into the adds
// around it (about 8% faster than the '|' form).
#define MD4_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD4_G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

#define MD4_R1(a, b, c, d, k, s) a = digestRotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = digestRotl(a + MD4_G(b, c, d) + x[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = digestRotl(a + MD4_H(b, c, d) + x[k] + 0x6ED9EBA1u, s)

// Hashes n whole 64-byte blocks into state.
void md4Blocks(uint32_t state[4], const uint8_t* p, size_t n) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; n > 0; --n, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = digestLoadLe32(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD4_R1(a, b, c, d, 0, 3);  MD4_R1(d, a, b, c, 1, 7);
        MD4_R1(c, d, a, b, 2, 11); MD4_R1(b, c, d, a, 3, 19);
        MD4_R1(a, b, c, d, 4, 3);  MD4_R1(d, a, b, c, 5, 7);
        MD4_R1(c, d, a, b, 6, 11); MD4_R1(b, c, d, a, 7, 19);
        MD4_R1(a, b, c, d, 8, 3);  MD4_R1(d, a, b, c, 9, 7);
        MD4_R1(c, d, a, b, 10, 11); MD4_R1(b, c, d, a, 11, 19);
        MD4_R1(a, b, c, d, 12, 3); MD4_R1(d, a, b, c, 13, 7);
        MD4_R1(c, d, a, b, 14, 11); MD4_R1(b, c, d, a, 15, 19);

        MD4_R2(a, b, c, d, 0, 3);  MD4_R2(d, a, b, c, 4, 5);
        MD4_R2(c, d, a, b, 8, 9);  MD4_R2(b, c, d, a, 12, 13);
        MD4_R2(a, b, c, d, 1, 3);  MD4_R2(d, a, b, c, 5, 5);
        MD4_R2(c, d, a, b, 9, 9);  MD4_R2(b, c, d, a, 13, 13);
        MD4_R2(a, b, c, d, 2, 3);  MD4_R2(d, a, b, c, 6, 5);
        MD4_R2(c, d, a, b, 10, 9); MD4_R2(b, c, d, a, 14, 13);
        MD4_R2(a, b, c, d, 3, 3);  MD4_R2(d, a, b, c, 7, 5);
        MD4_R2(c, d, a, b, 11, 9); MD4_R2(b, c, d, a, 15, 13);

        MD4_R3(a, b, c, d, 0, 3);  MD4_R3(d, a, b, c, 8, 9);
        MD4_R3(c, d, a, b, 4, 11); MD4_R3(b, c, d, a, 12, 15);
        MD4_R3(a, b, c, d, 2, 3);  MD4_R3(d, a, b, c, 10, 9);
        MD4_R3(c, d, a, b, 6, 11); MD4_R3(b, c, d, a, 14, 15);
        MD4_R3(a, b, c, d, 1, 3);  MD4_R3(d, a, b, c, 9, 9);
        MD4_R3(c, d, a, b, 5, 11); MD4_R3(b, c, d, a, 13, 15);
        MD4_R3(a, b, c, d, 3, 3);  MD4_R3(d, a, b, c, 11, 9);
        MD4_R3(c, d, a, b, 7, 11); MD4_R3(b, c, d, a, 15, 15);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD4_F
#undef MD4_G
#undef MD4_H
#undef MD4_R1
#undef MD4_R2
#undef MD4_R3

} // namespace

MD4Context::MD4Context() { md4Init(this); }

void md4Init(MD4Context* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md4Update(MD4Context* ctx, const void* data, unsigned n) {
    if (n == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned have = (ctx->count[0] >> 3) & 63;
    uint32_t bits = n << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits) ++ctx->count[1];
    ctx->count[1] += n >> 29;

    if (have > 0) {
        unsigned need = 64 - have;
        if (n < need) {
            memcpy(ctx->buffer + have, p, n);
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        md4Blocks(ctx->state, ctx->buffer, 1);
        p += need;
        n -= need;
    }
    md4Blocks(ctx->state, p, n / 64);
    p += n & ~63u;
    n &= 63;
    if (n > 0) memcpy(ctx->buffer, p, n);
}

void md4Final(MD4Context* ctx, Hash128* digest) {
    uint8_t length[8];
    digestStoreLe32(length, ctx->count[0]);
    digestStoreLe32(length + 4, ctx->count[1]);
    // A 0x80 byte, zeros up to 56 bytes mod 64, then the 64-bit bit count.
    static const uint8_t padding[64] = {0x80};
    unsigned have = (ctx->count[0] >> 3) & 63;
    md4Update(ctx, padding, have < 56 ? 56 - have : 120 - have);
    md4Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) digestStoreLe32(digest->data + 4 * i, ctx->state[i]);
    memset(ctx->state, 0, sizeof ctx->state);
    memset(ctx->count, 0, sizeof ctx->count);
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md4String(Hash128* digest, const char* text) {
    md4Buffer(digest, text ? text : "", text ? static_cast<unsigned>(strlen(text)) : 0);
}

void md4Buffer(Hash128* digest, const void* data, unsigned n) {
    MD4Context ctx;
    md4Update(&ctx, data, n);
    md4Final(&ctx, digest);
}

void md4PrintString(const char* text) {
    Hash128 digest;
    md4String(&digest, text);
    zu_printf("MD4 (\"%s\") = %s\n", text ? text : "", digest.toHexString().c_str());
}

void md4PrintDigest(const Hash128& digest) {
    // The digits are made here: the base printf need not honour "%02x".
    zu_printf("%s", digest.toHexString().c_str());
}
