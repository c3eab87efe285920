#include "transfer/transfergateway.h"

#include <atomic>

namespace {

// Read by the store's incoming-folder setter on the task thread.
std::atomic<TransferGateway*> currentGateway{nullptr};

} // namespace

TransferGateway::TransferGateway(BCPAccessGateway& accessGateway) : accessGateway_(accessGateway) {
    currentGateway = this;
}

TransferGateway::~TransferGateway() {
    TransferGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

TransferGateway* TransferGateway::current() { return currentGateway; }
