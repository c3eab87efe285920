// ServiceSearch: a search for the serverless index entries under one
// 128-bit id (the MD4 digest of the lower-cased keyword), with an optional
// filter expression (the Search tree), a start index and a maximum count.
//
// Message form (little-endian): search id (16), u8 flag (1 when an
// expression follows; a reader takes any non-zero value as 1), the
// expression's byte form, u16 start index, u16 maximum count.
//
// Shared by reference count like every Search; one thread at a time.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "meta/search.h"

class ServiceSearch : public Search {
public:
    static constexpr int kDefaultMaximum = 100;

    // Keyword lower-cased (ASCII), id = MD4 of it, no expression, start 0,
    // maximum 100.
    explicit ServiceSearch(const char* keyword);
    // Keyword, a clone of the expression, id, start and maximum; a null
    // other raises zu_err "null ss".
    explicit ServiceSearch(const ServiceSearch* other);

    // The message form; the expression's write result (true without one).
    bool write(zu_file* f) override;
    // Replaces everything but the keyword; true. An expression that does
    // not read is left empty; a stream that ends before the last field
    // raises zu_err, as every reader of a datagram's fields does.
    bool read(zu_file* f) override;
    // 21 + the expression's size.
    int byteSize() override;

    Hash128 searchId;
    int startIndex = 0;
    int maximumCount = kDefaultMaximum;
};
