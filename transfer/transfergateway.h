// TransferGateway: the facade of the transfer subsystem, through whose one
// global pointer the rest of the system reaches the shared-file store. So
// far only that pointer and the store; the protocol manager, the network
// gateway, the connection service and the life steps come with the
// transfers.
//
// The pointer is set by the constructor and cleared by the destructor; code
// that may run before the gateway exists (the transfer settings) tests it
// for null. Built and destroyed on the main thread.
#pragma once

#include "transfer/protocolmanager.h"

class BCPAccessGateway;

class TransferGateway {
public:
    // Becomes the current gateway. The store is not owned.
    explicit TransferGateway(BCPAccessGateway& accessGateway);
    // Stops being the current gateway.
    virtual ~TransferGateway();
    TransferGateway(const TransferGateway&) = delete;
    TransferGateway& operator=(const TransferGateway&) = delete;

    BCPAccessGateway& accessGateway() const { return accessGateway_; }
    // The embedded protocol-handler manager.
    ProtocolManager& protocolManager() { return protocolManager_; }

    // The current gateway; null before one is built and after it has gone.
    static TransferGateway* current();

private:
    BCPAccessGateway& accessGateway_;
    ProtocolManager protocolManager_;
};
