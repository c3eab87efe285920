// Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks): turns
// key material into text and back.
//
// Decoding never fails: only letters, digits, '+' and '/' count; every other
// character ('=' and line breaks included) is skipped, and a last group of
// k counted characters gives k - 1 bytes. No global state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// n (1 to 3) bytes as 4 characters, '=' beyond the input.
void base64EncodeBlock(const uint8_t* in, char out[4], unsigned n);
// Replaces text with the encoding of n bytes.
void base64EncodeString(const uint8_t* data, size_t n, std::string* text);
// Into a bounded buffer, always terminated (at outSize - 1 at the latest);
// answers the characters written plus 1, or 0 for a null or empty argument.
unsigned base64Encode(const uint8_t* data, unsigned n, char* out, unsigned outSize);

// 4 six-bit values to 3 bytes.
void base64DecodeBlock(const uint8_t in[4], uint8_t out[3]);
// Replaces bytes with the decoding of text (null decodes as empty).
void base64DecodeVector(const char* text, std::vector<uint8_t>* bytes);
// Into a bounded buffer, never more than outSize bytes; answers the bytes
// written (0 for a null argument or a size of 0).
unsigned base64Decode(const char* text, uint8_t* out, unsigned outSize);

// ceil(n / 3) x 4 + 1: room for the text and its terminator.
unsigned base64EncodedSize(unsigned n);
// n / 4 x 3 + 1; for a text, from its length (0 for no text).
unsigned base64DecodedSize(unsigned n);
unsigned base64DecodedSize(const char* text);
