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
// The priority, fail history and ping (tags 14, 13, 12) and "password" are
// this client's own: they come only from the disk form. A network read
// drops them (a server's announcement or a list from outside never sets
// them), and the network form written leaves "password" out.
//
// Threads: the server pool's, on the task thread; no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "meta/meta.h"
#include "base/hash128.h"
#include "zumin/string/zustring.h"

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

    // The tag every login carries when present (text, string16 on the wire).
    static constexpr char kPasswordTag[] = "password";

    // Virtual operations in the system's order.
    // Without "password".
    bool toNetwork(zu_file* f) override;
    // Drops the local tags, then the fields follow the tags read
    // (deriveFromTags).
    bool fromNetwork(zu_file* f) override;
    // Tag 13 takes the fail count first.
    bool toDisk(zu_file* f) override;
    bool fromDisk(zu_file* f) override;
    // The size of the network form written: the tags' size (count
    // included, "password" left out) + 22.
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
    // ms; a non-zero ping also resets the fail count. Field and tag 12, then
    // the weight.
    void setPing(int32_t ms);
    void setUsersFiles(uint32_t users, uint32_t files);
    // Dotted text and port; true when the text parsed.
    bool setAddress(const char* dotted, int tcpPort);
    // Equal non-zero address and equal port.
    bool sameAddress(const ServerMeta& other) const;
    // The other's weight below this one's (signed, as the ranking).
    bool outranks(const ServerMeta& other) const;
    // The name tag, or the dotted address without one.
    zu_str displayName() const;
    // Removes tags 12, 13, 14 and "password": what only this client sets.
    void dropLocalTags();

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

class ExServerAnnex;

class ExServer : public ServerMeta {
public:
    static constexpr int32_t kStartCredit = 1100000;
    static constexpr int32_t kMaxCredit = 1200000;
    // A status query goes out once the ping timer is past this (ms).
    static constexpr int32_t kPingInterval = 5400000;
    // Unanswered queries after which servRemove drops the entry.
    static constexpr int32_t kMostFails = 5;

    ExServer() = default;
    explicit ExServer(const ServerMeta& other) : ServerMeta(other) {}

    // The ageing step: credit and ping timer grow by elapsedMs; past the
    // interval pingOrDrop. False: the entry is to be dropped.
    bool doTask(int elapsedMs, ExServerAnnex* annex);
    // servRemove, more than kMostFails fails and a priority other than 2:
    // false. Otherwise a status query through the annex (none: no query).
    bool pingOrDrop(ExServerAnnex* annex);

    int32_t credit = kStartCredit;  // ms
    // The challenge of the status query outstanding (ms since start-up,
    // 64 bits); -1 while none is.
    int64_t challenge = -1;
    // The files asked of this server by its last UDP source request; only
    // answers for them are taken.
    std::vector<Hash128> askedFiles;
    // The current search was sent to this server over UDP; only then are
    // its results (0x99) taken.
    bool searchAsked = false;
};
