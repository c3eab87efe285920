#include "app/publishgateway.h"

#include <atomic>

#include "library/filtermaster.h"
#include "net/ownidentity.h"

namespace {

std::atomic<PublishGateway*> currentGateway{nullptr};

} // namespace

PublishGateway::~PublishGateway() {
    PublishGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

int PublishGateway::reserved2() { return 0; }

int PublishGateway::reserved3() { return 0; }

void PublishGateway::publishAll() {}

void PublishGateway::setPublicAddress(uint32_t ipv4, uint16_t port) {
    UserMeta& own = OwnIdentity::instance().identity();
    own.setSecondAddress(ipv4);
    own.setSecondPort(port);
}

void PublishGateway::addServer(uint32_t, uint16_t) {}

bool PublishGateway::currentServer(uint32_t&, uint16_t&) { return false; }

void PublishGateway::save() {}

void PublishGateway::init() { FilterMaster::instance().load(); }

const char* PublishGateway::ownLink() { return nullptr; }

PublishGateway* PublishGateway::current() { return currentGateway.load(); }

void PublishGateway::setCurrent(PublishGateway* gateway) { currentGateway.store(gateway); }
