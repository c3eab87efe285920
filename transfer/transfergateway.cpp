#include "transfer/transfergateway.h"

#include <atomic>

#include "app/uicallbacks.h"
#include "base/hash128.h"
#include "library/localstore.h"
#include "transfer/dlpool.h"
#include "transfer/httpprotocol.h"
#include "transfer/protocolmanager.h"

namespace {

// Read by the store's incoming-folder setter on the task thread.
std::atomic<TransferGateway*> currentGateway{nullptr};

// The transfer UI's built-in HTTP handler, registered with the current
// gateway's protocol manager; the UI keeps it and deletes it through the
// second.
HttpProtocol* makeHttpProtocol() {
    TransferGateway* gateway = TransferGateway::current();
    if (!gateway) return nullptr;
    auto* http = new HttpProtocol;
    gateway->protocolManager().registerHandler(http);
    return http;
}

void deleteHttpProtocol(HttpProtocol* http) { delete http; }

const bool kHttpInstalled = (TransferUI::setHttpProtocolHooks(&makeHttpProtocol, &deleteHttpProtocol), true);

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

FileMeta* TransferGateway::sharedFile(const Hash128& hash) {
    TransferGateway* gateway = current();
    return gateway ? gateway->accessGateway().findSharedFile(hash) : nullptr;
}

void TransferGateway::addSourceLocation(const Hash128& hash, const char* location) {
    DLPool::instance().addSourceText(hash, location);  // null for a zero hash
}
