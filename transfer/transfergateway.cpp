#include "transfer/transfergateway.h"

#include <atomic>

#include "base/hash128.h"
#include "transfer/dlpool.h"

namespace {

// Read by the store's incoming-folder setter on the task thread.
std::atomic<TransferGateway*> currentGateway{nullptr};

} // namespace

TransferGateway::TransferGateway(BCPAccessGateway& accessGateway, PublishGateway* gateway,
                                 ConnectionService* service)
    : accessGateway_(accessGateway), publishGateway_(gateway), connectionService_(service) {
    currentGateway = this;
}

TransferGateway::~TransferGateway() {
    TransferGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

TransferGateway* TransferGateway::current() { return currentGateway; }

void TransferGateway::addSourceLocation(const Hash128& hash, const char* location) {
    DLPool::instance().addSourceText(hash, location);  // null for a zero hash
}
