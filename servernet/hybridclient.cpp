/*
 * Keeps the registered client in one atomic pointer; clearing is a compare-and-exchange, so a late
 * clear cannot wipe out a newer registration.
 */
#include "servernet/hybridclient.h"

#include <atomic>

namespace {

std::atomic<HybridClient*> currentClient{nullptr};

} // namespace

HybridClient* HybridClient::current() { return currentClient.load(); }

void HybridClient::setCurrent(HybridClient* client) { currentClient.store(client); }

void HybridClient::clearCurrent(HybridClient* client) {
    currentClient.compare_exchange_strong(client, nullptr);
}
