// TransferGatewayImp: the transfer subsystem as the application builds it,
// over the local file store, the network gateway and the connection
// service (none owned). The application owns it and runs its life steps:
// load (transfer settings, incoming folder), start, savePrefs, shutdown.
//
// So far the least those steps need: the settings and the incoming folder.
// The partial downloads, "uploadq.dat", the transfer handlers and tasks
// come with the downloads and uploads.
//
// Threads: built, loaded, started, saved and shut down on the main thread
// while the task thread is not running.
#pragma once

#include "transfer/transfergateway.h"

class BCPAccessGateway;
class ConnectionService;
class PublishGateway;

class TransferGatewayImp : public TransferGateway {
public:
    // flags: kept for the transfers; 0 from the application.
    TransferGatewayImp(BCPAccessGateway* store, PublishGateway* gateway,
                       ConnectionService* service, int flags);
    ~TransferGatewayImp() override;

    // Writes the transfer settings into the options tree.
    void savePrefs() override;
    // The transfer settings read again (the folders made), then the
    // incoming folder shared in the store's group.
    void load() override;
    void start() override;
    void shutdown() override;

    PublishGateway* gateway() const { return publishGateway(); }

private:
    int flags_;
};
