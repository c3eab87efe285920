// TransferGatewayImp: the transfer subsystem as the application builds it,
// over the local file store, the network gateway and the connection
// service (none owned). The application owns it and runs its life steps:
// load (transfer settings, incoming folder, the partial downloads of the
// temp folder), start (the pools' tasks and connection listeners),
// savePrefs and shutdown (hash thread, downloads, uploads). The transfer
// opcodes are registered with the connection service as it is built.
//
// Threads: built, loaded, started, saved and shut down on the main thread
// while the task thread is not running.
#pragma once

#include "base/list.h"
#include "transfer/transferconmessagehandler.h"
#include "transfer/transfergateway.h"

class BCPAccessGateway;
class ConnectionService;
class PublishGateway;

class TransferGatewayImp : public TransferGateway {
public:
    // flags: kept for the transfers; 0 from the application.
    TransferGatewayImp(BCPAccessGateway* store, PublishGateway* gateway,
                       ConnectionService* service, int flags);
    // Deletes the listeners.
    ~TransferGatewayImp() override;

    void addListener(TransferGatewayListener* listener) override;
    // Writes the transfer settings into the options tree.
    void savePrefs() override;
    // The transfer settings read again (the folders made), the incoming
    // folder shared in the store's group, the partial downloads loaded.
    void load() override;
    // The download pool, the upload pool and the protocol manager join
    // the task thread; both pools listen to the connection service.
    void start() override;
    // The hash thread stopped and awaited, every download stopped and
    // saved, the upload pool shut down.
    void shutdown() override;

    PublishGateway* gateway() const { return publishGateway(); }
    TransferConMessageHandler& messageHandler() { return handler_; }

private:
    LL listeners_;  // TransferGatewayListener*, owned
    TransferConMessageHandler handler_;
    int flags_;
};
