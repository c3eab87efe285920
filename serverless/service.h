// Service: one entry of the serverless index: a 16-byte key (ServiceID), a
// 16-byte value id (DescID, unique per key; the file hash of a file entry)
// and its tags. Keyword entries are keyed by the digest of a keyword,
// location entries by a file hash, buddy records by a node id.
//
// Network form: ServiceID (16), DescID (16), then the Meta form (u32 tag
// count and the tags). The time stamp (the monotonic time in whole seconds,
// zu_time, when this client stored or published the entry) never travels. The disk forms are Meta's.
//
// Task thread only; the entry owns its tags.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "meta/meta.h"

class Service : public Meta {
public:
    // No tags, zero ids, time stamp 0.
    Service() = default;
    Service(const Service& other) : Meta() { assign(&other); }
    Service& operator=(const Service& other) {
        assign(&other);
        return *this;
    }

    bool toNetwork(zu_file* f) override;
    // The two ids, then the tags; false on a short stream or a bad tag.
    bool fromNetwork(zu_file* f) override;
    // Meta's + 32.
    int byteSize() override;

    // Tags, both ids and the time stamp; nothing for null or itself.
    void assign(const Service* other);
    // "ServiceID: %s" and "DescID: %s" (lower-case hex), then the tags.
    void print() const;

    Hash128 serviceId;
    Hash128 descId;
    int64_t timeStamp = 0;
};
