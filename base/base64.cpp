/*
 * Converts between bytes and Base64 text, three bytes against four characters at a time. Both
 * whole-text encoders loop over base64EncodeBlock, while both decoders pass decodeGroups a sink
 * that stores the bytes it produces. The versions with a caller's buffer cut the result off at its
 * size; the string and vector versions grow to hold all of it.
 */
#include "base/base64.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of an alphabet character; -1 for any other.
int sixBits(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Walks the counted characters of text in groups of 4 and hands each group's
// bytes (3, or k - 1 for a last group of k) to sink; sink answers false to
// stop.
template <typename Sink>
void decodeGroups(const char* text, Sink sink) {
    uint8_t group[4];
    unsigned k = 0;
    for (const char* p = text; *p; ++p) {
        int v = sixBits(*p);
        // Padding does not close a group, so when two padded texts are joined, the characters
        // after the '=' go on filling the group before it.
        if (v < 0) continue;
        group[k++] = static_cast<uint8_t>(v);
        if (k == 4) {
            uint8_t bytes[3];
            base64DecodeBlock(group, bytes);
            if (!sink(bytes, 3u)) return;
            k = 0;
        }
    }
    // One leftover character holds six bits, too few for a byte, and is dropped. Three, as in
    // "QUI", give 0x41 0x42.
    if (k > 1) {
        // The zeros do not reach the k - 1 bytes passed on; they keep base64DecodeBlock from
        // reading unset entries when the whole text has fewer than four characters.
        for (unsigned i = k; i < 4; ++i) group[i] = 0;
        uint8_t bytes[3];
        base64DecodeBlock(group, bytes);
        sink(bytes, k - 1);
    }
}

} // namespace

void base64EncodeBlock(const uint8_t* in, char out[4], unsigned n) {
    // in[0] is read whatever n is, so n must be at least 1. The single byte 0x41 becomes 0x410000,
    // whose top two six-bit values are both 16, giving "QQ==".
    uint32_t v = static_cast<uint32_t>(in[0]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(in[1]) << 8;
    if (n > 2) v |= in[2];
    out[0] = kAlphabet[v >> 18 & 63];
    out[1] = kAlphabet[v >> 12 & 63];
    out[2] = n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out[3] = n > 2 ? kAlphabet[v & 63] : '=';
}

void base64EncodeString(const uint8_t* data, size_t n, std::string* text) {
    text->clear();
    text->reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        char block[4];
        base64EncodeBlock(data + i, block, n - i < 3 ? static_cast<unsigned>(n - i) : 3u);
        text->append(block, 4);
    }
}

unsigned base64Encode(const uint8_t* data, unsigned n, char* out, unsigned outSize) {
    if (!data || n == 0 || !out || outSize == 0) return 0;
    unsigned written = 0;
    for (unsigned i = 0; i < n && written < outSize - 1; i += 3) {
        char block[4];
        base64EncodeBlock(data + i, block, n - i < 3 ? n - i : 3u);
        // The text can end inside a block: 3 bytes into a buffer of 4 give three characters and
        // the terminator, and the answer is 4.
        for (unsigned j = 0; j < 4 && written < outSize - 1; ++j) out[written++] = block[j];
    }
    out[written] = 0;
    return written + 1;
}

void base64DecodeBlock(const uint8_t in[4], uint8_t out[3]) {
    // The masks keep stray high bits of one value out of its neighbour's place.
    uint32_t v = static_cast<uint32_t>(in[0] & 63) << 18 | static_cast<uint32_t>(in[1] & 63) << 12 |
                 static_cast<uint32_t>(in[2] & 63) << 6 | (in[3] & 63);
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
}

void base64DecodeVector(const char* text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (!text) return;
    decodeGroups(text, [bytes](const uint8_t* b, unsigned n) {
        bytes->insert(bytes->end(), b, b + n);
        return true;
    });
}

unsigned base64Decode(const char* text, uint8_t* out, unsigned outSize) {
    if (!text || !out || outSize == 0) return 0;
    unsigned written = 0;
    decodeGroups(text, [&](const uint8_t* b, unsigned n) {
        for (unsigned i = 0; i < n && written < outSize; ++i) out[written++] = b[i];
        // A full buffer ends the walk, so the rest of the text is not looked at.
        return written < outSize;
    });
    return written;
}

unsigned base64EncodedSize(unsigned n) { return (n / 3 + (n % 3 ? 1 : 0)) * 4 + 1; }

unsigned base64DecodedSize(unsigned n) { return n / 4 * 3 + 1; }

unsigned base64DecodedSize(const char* text) {
    if (!text) return 0;
    return base64DecodedSize(static_cast<unsigned>(strlen(text)));
}
