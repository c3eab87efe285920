#include "servernet/serverpool.h"

#include "app/uicallbacks.h"
#include "servernet/servermeta.h"
#include "servernet/vandrelmessages.h"

bool compareServerWeight(void* a, void* b) {
    return static_cast<uint32_t>(static_cast<ServerMeta*>(a)->weight) >
           static_cast<uint32_t>(static_cast<ServerMeta*>(b)->weight);
}

ServerPool::ServerPool(SocketPool* pool) : socketPool_(pool) {}

ServerPool::~ServerPool() { known_.deleteAll(); }

int ServerPool::doTask(int) { return 0; }

void ServerPool::loadServerList(const char* path) {
    if (!path) return;
    known_.loadFile(path);
    LLIterator it(known_.elements());
    while (it.hasNext()) static_cast<ServerMeta*>(it.next())->pingTimer = kPingInterval;
    notifyUI();
}

int ServerPool::addServer(uint32_t address, int port, bool notify) {
    if (address == 0 || port == 0) return 0;
    if (known_.findServer(address, port)) return 1;
    auto* entry = new ExServer;
    entry->address = address;
    entry->port = port;
    entry->pingTimer = kPingInterval;
    known_.add(entry);
    if (notify) notifyUI();
    return 1;
}

void ServerPool::removeServer(uint32_t address, int port, bool notify) {
    ServerMeta* entry = known_.findServer(address, port);
    if (!entry) return;
    known_.elements()->remove(entry);
    delete entry;
    if (notify) notifyUI();
}

void ServerPool::setPriority(uint32_t address, int port, int32_t priority) {
    if (ServerMeta* entry = known_.findServer(address, port)) entry->setPriority(priority);
}

void ServerPool::copyServerList(MetaList* target, int n) {
    if (!target) return;
    known_.elements()->sortBy(compareServerWeight);
    LLIterator it(known_.elements());
    for (int copied = 0; copied < n && it.hasNext(); ++copied)
        target->add(new ServerMeta(*static_cast<ServerMeta*>(it.next())));
}

void ServerPool::connect(ServerAddress* server) { delete server; }

void ServerPool::disconnect() {}

void ServerPool::notifyUI() {
    ServerUI* ui = ServerUI::current();
    if (!ui) return;
    auto* copy = new ServerList;
    copyServerList(copy, kUICopyLimit);
    ui->serverListChanged(copy);
}
