#include "app/publishgateway.h"

#include <atomic>

namespace {

std::atomic<PublishGateway*> currentGateway{nullptr};

} // namespace

PublishGateway::PublishGateway() = default;

PublishGateway::~PublishGateway() {
    PublishGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

void PublishGateway::publishAll() {}

PublishGateway* PublishGateway::current() { return currentGateway.load(); }

void PublishGateway::setCurrent(PublishGateway* gateway) { currentGateway.store(gateway); }
