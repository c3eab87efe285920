// ServerList: the known index servers, a MetaList of ServerMeta records;
// ExServerList builds ExServer entries, so a list read from "server.met"
// holds those. Lists own nothing by themselves: the server pool deletes the
// entries it removes.
//
// ServerListSettings: the server list's settings record, one process-wide
// instance; the path of "server.met" and four switches stored in
// "pref.xml", plus the run-time stay-connected flag of the "auto" command.
//
// Threads: the lists are the server pool's (task thread). The switches are
// atomic: the remote front end's status and the console read them, the
// commands and the network switch write them.
#pragma once

#include <atomic>
#include <cstdint>

#include "meta/metalist.h"
#include "zumin/string/zustring.h"

class ServerMeta;

class ServerList : public MetaList {
public:
    Meta* newElement() override;
    // The first entry with both the address and the port; null for none.
    ServerMeta* findServer(uint32_t address, int port);
    // Appends the entry unless its address and port are listed or the IP
    // blacklist refuses its address; true when refused (the caller then
    // deletes the entry).
    bool addIfAcceptable(ServerMeta* entry);
};

class ExServerList : public ServerList {
public:
    Meta* newElement() override;
    // As MetaList's; a new file is made with mode 0600, since entries may
    // hold a password.
    bool saveFile(const char* path, bool safe) override;
};

// The option keys in "pref.xml".
namespace ServerListKeys {
constexpr char kAuto[] = "auto";            // 0
constexpr char kRecon[] = "recon";          // 1
constexpr char kServRemove[] = "servRemove";  // 1
constexpr char kIgnoreIncServerLists[] = "ignoreIncServerLists";  // 0
constexpr char kFileName[] = "server.met";
} // namespace ServerListKeys

class ServerListSettings {
public:
    static ServerListSettings& instance();

    // The four switches with their defaults; the path from the data folder.
    void load();
    void save();
    zu_str path() const;

    std::atomic<int> autoConnect{0};
    std::atomic<int> recon{1};
    std::atomic<int> stayConnected{0};  // not stored
    std::atomic<int> servRemove{1};
    std::atomic<int> ignoreIncServerLists{0};
};
