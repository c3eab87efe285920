/*
 * Checks base64 encoding and decoding against the RFC vectors, hand-worked cases and the openssl
 * command. The helpers encode and decode wrap the string and vector functions and start from
 * filled outputs, so a function that appended instead of replacing would fail. The bounded
 * functions write into buffers filled with '#', which makes a write past the end visible. Single
 * blocks and the size calculations come last. The tests share no state, but the comparison with
 * openssl needs that program installed.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

std::string encode(const std::string& bytes) {
    std::string text = "old contents";
    // The length is passed along with the pointer, so zero bytes inside the input are encoded like
    // any others.
    base64EncodeString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
    return text;
}

std::string decode(const char* text) {
    std::vector<uint8_t> bytes{1, 2, 3};  // replaced
    base64DecodeVector(text, &bytes);
    return std::string(bytes.begin(), bytes.end());
}

// RFC 4648, section 10.
const struct {
    const char* bytes;
    const char* text;
} kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, Rfc4648Vectors) {
    for (const auto& c : kRfc4648) {
        EXPECT_EQ(c.text, encode(c.bytes)) << c.bytes;
        EXPECT_EQ(c.bytes, decode(c.text)) << c.text;

        uint8_t out[16];
        // The result is the number of bytes written; no terminator is added, so the comparison
        // below builds its string from a length.
        EXPECT_EQ(strlen(c.bytes), base64Decode(c.text, out, sizeof out)) << c.text;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), strlen(c.bytes)));
    }
}

// Skipped characters do not end a group. "Zg==Zm8=" is read as "ZgZm8": the values 25, 32, 25, 38
// give the bytes 102, 6, 102, and the lone "8" gives nothing.
TEST(Base64Test, DecodingSkipsWhatIsNotInTheAlphabet) {
    struct {
        const char* text;
        // Where a hex escape is followed by "f", the literal is split, or the "f" would be read as
        // another hex digit.
        const char* bytes;
    } cases[] = {
        {"Zm9vYg", "foob"},                 // padding left off
        {"Zm9vYmE", "fooba"},
        {"Zm9v\r\nYmFy\n", "foobar"},       // line breaks
        {"Z m9v.Y*m-F_y", "foobar"},        // foreign characters
        {"Zg==Zm8=", "f\x06" "f"},         // inner padding ends no group: "ZgZm", then "8"
        {"Zm9vY", "foo"},                   // a lone last character gives nothing
        {"=", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, decode(c.text)) << (c.text ? c.text : "(null)");
}

TEST(Base64Test, AllByteValuesMatchOpenssl) {
    vxtest::TempDir dir;
    std::string bytes;
    // 256 leaves a remainder of 1 when divided by 3, so each round shifts the values by one place
    // and every byte value is met in all three positions of a group.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // 768 bytes fill whole groups; two more leave a last group that needs one "=".
    bytes += "xy";  // a padded end
    vxtest::write_file(dir.file("in"), bytes);
    vxtest::ChildResult r = vxtest::run_child({"openssl", "base64", "-A", "-in", dir.file("in")});
    ASSERT_EQ(0, r.status) << r.err;
    // If there is no newline, find answers npos and substr keeps the whole text.
    std::string expected = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(expected, encode(bytes));
    EXPECT_EQ(bytes, decode(expected.c_str()));

    // openssl's wrapped form decodes the same.
    r = vxtest::run_child({"openssl", "base64", "-in", dir.file("in")});
    ASSERT_EQ(0, r.status) << r.err;
    // Makes sure the text really was wrapped; otherwise the decoding below would only repeat the
    // earlier check.
    EXPECT_NE(std::string::npos, r.out.find('\n'));
    EXPECT_EQ(bytes, decode(r.out.c_str()));
}

// The result counts the terminator: 6 bytes give 8 characters and 9. A short buffer cuts between
// characters, not groups, so size 8 keeps 7 of them.
TEST(Base64Test, BoundedEncode) {
    const uint8_t* foobar = reinterpret_cast<const uint8_t*>("foobar");
    struct {
        unsigned n;
        unsigned outSize;
        const char* text;
        unsigned result;
    } cases[] = {
        {6, 100, "Zm9vYmFy", 9}, {6, 9, "Zm9vYmFy", 9}, {6, 8, "Zm9vYmF", 8},
        {6, 5, "Zm9v", 5},       {6, 1, "", 1},         {1, 100, "Zg==", 5},
    };
    for (const auto& c : cases) {
        char out[100];
        memset(out, '#', sizeof out);
        EXPECT_EQ(c.result, base64Encode(foobar, c.n, out, c.outSize)) << c.outSize;
        EXPECT_STREQ(c.text, out) << c.outSize;
        EXPECT_EQ('#', out[c.result]) << "nothing past the terminator";
    }
    char out[8];
    // Refused arguments answer 0, which differs from the 1 of a buffer that has room for the
    // terminator alone.
    EXPECT_EQ(0u, base64Encode(nullptr, 6, out, sizeof out));
    EXPECT_EQ(0u, base64Encode(foobar, 0, out, sizeof out));
    EXPECT_EQ(0u, base64Encode(foobar, 6, nullptr, sizeof out));
    EXPECT_EQ(0u, base64Encode(foobar, 6, out, 0));
}

// Size 4 stops inside the second group: "foo" from the first and only "b" from the next.
TEST(Base64Test, BoundedDecode) {
    struct {
        unsigned outSize;
        const char* bytes;
    } cases[] = {{100, "foobar"}, {6, "foobar"}, {4, "foob"}, {1, "f"}};
    for (const auto& c : cases) {
        uint8_t out[100];
        memset(out, '#', sizeof out);
        unsigned n = base64Decode("Zm9vYmFy", out, c.outSize);
        EXPECT_EQ(strlen(c.bytes), n) << c.outSize;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), n));
        EXPECT_EQ('#', out[n]) << "nothing past the bytes";
    }
    uint8_t out[4];
    EXPECT_EQ(0u, base64Decode(nullptr, out, sizeof out));
    EXPECT_EQ(0u, base64Decode("Zm9v", out, 0));
}

TEST(Base64Test, Blocks) {
    char text[4];
    base64EncodeBlock(reinterpret_cast<const uint8_t*>("f"), text, 1);
    // A block is exactly four characters without a terminator, hence the explicit length.
    EXPECT_EQ("Zg==", std::string(text, 4));
    base64EncodeBlock(reinterpret_cast<const uint8_t*>("\xff\xff\xff"), text, 3);
    EXPECT_EQ("////", std::string(text, 4));

    // Decoding a block takes alphabet positions, not characters; 25 and 38 give 25 * 4 + 2 = 102,
    // which is "f".
    const uint8_t values[4] = {25, 38, 61, 47};  // "Zm9v"
    uint8_t bytes[3];
    base64DecodeBlock(values, bytes);
    EXPECT_EQ("foo", std::string(reinterpret_cast<char*>(bytes), 3));
}

// Both sizes leave room for a terminator. Encoding rounds up to whole groups, so 7 bytes need 3 *
// 4 + 1 = 13; decoding counts full groups only, so 7 characters give 3 + 1 = 4.
TEST(Base64Test, Sizes) {
    struct {
        unsigned n;
        unsigned encoded;
        unsigned decoded;
    } cases[] = {{0, 1, 1}, {1, 5, 1}, {3, 5, 1}, {4, 9, 4}, {7, 13, 4}, {8, 13, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.encoded, base64EncodedSize(c.n)) << c.n;
        EXPECT_EQ(c.decoded, base64DecodedSize(c.n)) << c.n;
    }
    EXPECT_EQ(4u, base64DecodedSize("Zm9v"));
    // A null text needs 0, while a length of 0 still answers 1.
    EXPECT_EQ(0u, base64DecodedSize(static_cast<const char*>(nullptr)));
}

} // namespace
