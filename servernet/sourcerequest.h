// SourceRequest: one file whose sources are to be asked of servers, the
// 16-byte file hash and the u32 file size (20 bytes on the wire). Two are
// equal when both are. SourceRequestQueue is a FIFO of them that never
// holds two equal records; the server connection and the server pool each
// keep one.
//
// Threads: the task thread's only.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>

#include "base/hash128.h"

class FileMeta;

struct SourceRequest {
    Hash128 hash;
    uint32_t size = 0;

    bool operator==(const SourceRequest& other) const {
        return size == other.size && memcmp(hash.data, other.hash.data, sizeof hash.data) == 0;
    }
};

class SourceRequestQueue {
public:
    // The file's hash and size; appended unless an equal record is queued.
    // False when it was queued already or the record is null.
    bool push(const FileMeta* meta);
    bool push(const SourceRequest& request);
    // Drops the first n (fewer when fewer are queued).
    void dropFront(int n);
    int count() const { return static_cast<int>(queue_.size()); }
    const SourceRequest& at(int index) const { return queue_[static_cast<size_t>(index)]; }

    // The record a file's sources are asked with; false without a record.
    static bool requestFor(const FileMeta* meta, SourceRequest& out);

private:
    std::deque<SourceRequest> queue_;
};
