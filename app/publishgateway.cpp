/*
 * Keeps the current gateway and two replaceable hooks in process-wide atomics; the base operations
 * either forward to a hook or give a neutral answer.
 */
#include "app/publishgateway.h"

#include <atomic>

namespace {

std::atomic<PublishGateway*> currentGateway{nullptr};
// Constant initialised: empty until their subsystems install them.
std::atomic<PublishGateway::PublicAddressSetter> publicAddressSetter{nullptr};
std::atomic<PublishGateway::FilterLoader> filterLoader{nullptr};

} // namespace

PublishGateway::~PublishGateway() {
    // A failed exchange writes the pointer it found into its first argument, so a local copy is
    // needed; a successor already set stays current.
    PublishGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

int PublishGateway::reserved2() { return 0; }

int PublishGateway::reserved3() { return 0; }

void PublishGateway::publishAll() {}

void PublishGateway::setPublicAddress(uint32_t ipv4, uint16_t port) {
    // One load serves both test and call, so a concurrent change to null cannot slip between them.
    if (PublicAddressSetter set = publicAddressSetter.load()) set(ipv4, port);
}

void PublishGateway::addServer(uint32_t, uint16_t) {}

bool PublishGateway::currentServer(uint32_t&, uint16_t&) { return false; }

void PublishGateway::save() {}

void PublishGateway::init() {
    if (FilterLoader load = filterLoader.load()) load();
}

const char* PublishGateway::ownLink() { return nullptr; }

// The atomic protects only the pointer, not the gateway's lifetime.
PublishGateway* PublishGateway::current() { return currentGateway.load(); }

void PublishGateway::setCurrent(PublishGateway* gateway) { currentGateway.store(gateway); }

void PublishGateway::setPublicAddressSetter(PublicAddressSetter setter) {
    publicAddressSetter.store(setter);
}

void PublishGateway::setFilterLoader(FilterLoader loader) { filterLoader.store(loader); }
