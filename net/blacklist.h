// The IP blacklist: the IPv4 ranges of "blacklist.txt" in the settings
// folder, refused by the doors, the UDP sockets, the networks and the
// transfers.
//
// "blacklist.txt" holds one range a.b.c.d or a.b.c.d/n per line (white
// space anywhere ignored, n of one or two digits, above 32 read as 32, 0
// adding nothing); lines that do not parse and lines over 255 characters
// are skipped, and a NUL byte ends the file.
//
// The ranges live in a binary prefix tree whose path from the root follows
// the address bits from the top bit of the first octet down. A blocked node
// has nothing below it; merging turns a node whose two children are both
// blocked into one blocked node. The root itself is never blocked.
//
// One process-wide instance. Its recursive mutex guards every load, insert
// and lookup: lookups come from the task thread, a load may come from any.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class zu_tcpip_address;

struct BlacklistNode {
    BlacklistNode() = default;
    ~BlacklistNode() { clearChildren(); }
    BlacklistNode(const BlacklistNode&) = delete;
    BlacklistNode& operator=(const BlacklistNode&) = delete;

    void clearChildren();

    BlacklistNode* child[2] = {nullptr, nullptr};  // for bit 0 and bit 1; owned
    bool blocked = false;
};

// One line of the file, white space included: the raw address value (first
// octet in the lowest byte) and the prefix length 0..32. False for a line
// that does not parse.
bool parseBlacklistLine(const char* line, uint32_t* ipv4, int* prefixLength);

class PersistedBlacklist {
public:
    PersistedBlacklist() = default;
    PersistedBlacklist(const PersistedBlacklist&) = delete;
    PersistedBlacklist& operator=(const PersistedBlacklist&) = delete;

    static PersistedBlacklist& instance();

    // Replaces the whole list by the file's ranges. False, with the list
    // empty, when the file cannot be opened or read.
    bool load(const char* path);
    // False when the raw value lies in a blocked range; allocates nothing.
    bool isAllowed(uint32_t ipv4) const;
    bool isAllowedAddress(const zu_tcpip_address* address) const;
    // Blocks the first prefixLength bits (held to 32) of the address; 0 or
    // less does nothing. With merge, the tree is merged afterwards.
    void addRange(uint32_t ipv4, int prefixLength, bool merge);
    // The nodes below the root: how small merging has kept the tree.
    int nodeCount() const;

private:
    mutable zu_mutex mutex_;
    BlacklistNode root_;
};

// Loads a blacklist file into a blacklist and stops; nothing in the client
// starts one. Whoever starts it owns it and waits for it (stopAndWait).
class LoadBlacklistThread : public Thread {
public:
    explicit LoadBlacklistThread(const char* path,
                                 PersistedBlacklist& list = PersistedBlacklist::instance())
        : path_(path), list_(list) {}

    void runOnce() override;

    // What the load answered; meaningful once the thread has stopped.
    bool loaded() const { return loaded_.load(); }

private:
    zu_str path_;
    PersistedBlacklist& list_;
    std::atomic<bool> loaded_{false};
};
