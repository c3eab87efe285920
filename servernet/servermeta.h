// ServerMeta: one known index server, a tagged record (name, ping, fail
// history, priority, users, files, password) with a few cached numbers
// that rank it for connecting. ExServer, the entry class of the known list,
// adds the credit that paces its UDP source requests.
//
// Byte forms, little-endian:
//   disk     u32 address, u16 port, then the tags (u32 count, tags)
//   network  16 reserved bytes (zeros; skipped when read), u32 address,
//            u16 port, then the tags
// The address is the four IPv4 bytes in wire order.
//
// Threads: the server pool's, on the task thread; no lock.
#pragma once

#include <cstdint>

#include "meta/meta.h"

class ServerMeta : public Meta {
public:
    // Connect-rank bases by priority.
    static constexpr int32_t kNormalBase = 2000000;
    static constexpr int32_t kLowBase = 1000000;
    static constexpr int32_t kPriorityStep = 3000000;

    ServerMeta();
    ServerMeta(const ServerMeta& other);
    ServerMeta& operator=(const ServerMeta& other);
    ~ServerMeta() override;

    // Virtual operations in the system's order.
    bool toNetwork(zu_file* f) override;
    // The fields follow the tags read (deriveFromTags).
    bool fromNetwork(zu_file* f) override;
    // Tag 13 takes the fail count first.
    bool toDisk(zu_file* f) override;
    bool fromDisk(zu_file* f) override;
    // The tags' size (count included) + 22: the network form.
    int byteSize() override;

    // Priority and fail count from tags 14 and 13; tag 12, "users" and
    // "files" become 0; the ping field stays.
    void deriveFromTags();
    // Field and tag 14 (-2 low, 0 normal, 2 high; no range check here),
    // then the weight.
    void setPriority(int32_t priority);
    // The base of the priority, less the ping, plus 100000; 0 while the
    // ping is below 2 (never measured, or a query outstanding).
    void updateWeight();

    uint32_t address = 0;
    int32_t port = 0;      // TCP; UDP is port + 4
    int32_t ping = 1;      // ms
    int32_t failCount = 0; // status queries since the last answer
    int32_t priority = 0;
    int32_t weight = 0;
    int32_t pingTimer = 0; // ms since the last status query

private:
    void copyFields(const ServerMeta& other);
    bool readBody(zu_file* f, bool network);
};

class ExServer : public ServerMeta {
public:
    static constexpr int32_t kStartCredit = 1100000;
    static constexpr int32_t kMaxCredit = 1200000;

    ExServer() = default;
    explicit ExServer(const ServerMeta& other) : ServerMeta(other) {}

    int32_t credit = kStartCredit;  // ms
};
