/*
 * Looks servers up by address and port, gates additions, writes the list to disk and keeps the
 * process-wide switches. Server reading and writing run through MetaList, which gets its record
 * type from newElement. The settings go the other way round: load copies the stored options into
 * the atomics, save writes them back, and path builds the file name afresh from the current data
 * folder on each call.
 */
#include "servernet/serverlist.h"

#include "app/options.h"
#include "library/safe_file.h"
#include "zumin/file/file.h"
#include "net/blacklist.h"
#include "servernet/servermeta.h"

Meta* ServerList::newElement() { return new ServerMeta; }

ServerMeta* ServerList::findServer(uint32_t address, int port) {
    LLIterator it(elements());
    while (it.hasNext()) {
        auto* entry = static_cast<ServerMeta*>(it.next());
        if (entry->address == address && entry->port == port) return entry;
    }
    return nullptr;
}

// Ownership moves to the list only on false. A null entry also gives true, which suits a caller
// that deletes on true.
bool ServerList::addIfAcceptable(ServerMeta* entry) {
    if (!entry || findServer(entry->address, entry->port)) return true;
    if (!PersistedBlacklist::instance().isAllowed(entry->address)) return true;
    add(entry);
    return false;
}

Meta* ExServerList::newElement() { return new ExServer; }

bool ExServerList::saveFile(const char* path, bool safe) {
    if (!path) return false;
    if (!safe) return MetaList::saveFile(path, false);
    zu_safe_file file(path, ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE, 0600);
    if (!file.file()) return false;
    // A failed write is discarded, so a half-written list is never committed.
    if (!toDisk(file.file())) {
        file.discard();
        return false;
    }
    return file.commit();
}

ServerListSettings& ServerListSettings::instance() {
    static ServerListSettings settings;
    return settings;
}

namespace {

void readSwitch(AppOptions* options, const char* key, std::atomic<int>& value, int fallback) {
    // Starting from the fallback gives the switch a defined value even without options.
    int v = fallback;
    if (options) options->getInt(key, &v);
    value.store(v);
}

} // namespace

void ServerListSettings::load() {
    AppOptions* options = AppOptions::current();
    // These fallbacks repeat the initial values in the class; change both together.
    readSwitch(options, ServerListKeys::kAuto, autoConnect, 0);
    readSwitch(options, ServerListKeys::kRecon, recon, 1);
    readSwitch(options, ServerListKeys::kServRemove, servRemove, 1);
    readSwitch(options, ServerListKeys::kIgnoreIncServerLists, ignoreIncServerLists, 0);
}

void ServerListSettings::save() {
    AppOptions* options = AppOptions::current();
    if (!options) return;
    options->setInt(ServerListKeys::kAuto, autoConnect.load());
    options->setInt(ServerListKeys::kRecon, recon.load());
    options->setInt(ServerListKeys::kServRemove, servRemove.load());
    options->setInt(ServerListKeys::kIgnoreIncServerLists, ignoreIncServerLists.load());
}

zu_str ServerListSettings::path() const {
    AppOptions* options = AppOptions::current();
    zu_str path;
    if (options && options->dataFolder().length() > 0)
        path.format("%s/%s", options->dataFolder().c_str(), ServerListKeys::kFileName);
    else
        path = ServerListKeys::kFileName;
    return path;
}
