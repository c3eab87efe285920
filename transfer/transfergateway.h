// TransferGateway: the facade of the transfer subsystem, through whose one
// global pointer the rest of the system reaches the transfers'
// collaborators: the shared-file store, the network gateway, the
// connection service and the embedded protocol-handler manager (none but
// the manager owned). TransferGatewayImp is the application's; the base
// steps do nothing.
//
// The pointer is set by the constructor and cleared by the destructor; code
// that may run before the gateway exists (the transfer settings) tests it
// for null. Built and destroyed on the main thread.
#pragma once

#include "transfer/protocolmanager.h"

class BCPAccessGateway;
class ConnectionService;
class FileMeta;
class Hash128;
class PublishGateway;

// An object handed to the gateway to keep until it goes.
class TransferGatewayListener {
public:
    virtual ~TransferGatewayListener() = default;
};

class TransferGateway {
public:
    // Becomes the current gateway. The network gateway and the connection
    // service may be null where a caller needs only the store.
    explicit TransferGateway(BCPAccessGateway& accessGateway, PublishGateway* gateway = nullptr,
                             ConnectionService* service = nullptr);
    // Stops being the current gateway.
    virtual ~TransferGateway();
    TransferGateway(const TransferGateway&) = delete;
    TransferGateway& operator=(const TransferGateway&) = delete;

    // Virtual operations in the system's order (after the destructor).
    // Kept, and deleted with the gateway (the base deletes it at once).
    // Nothing in the system calls it.
    virtual void addListener(TransferGatewayListener* listener) { delete listener; }
    // The running download of the file gets the location as a source;
    // nothing for an all-zero hash or a file not being downloaded.
    virtual void addSourceLocation(const Hash128& hash, const char* location);
    // The transfer settings into the options tree.
    virtual void savePrefs() {}
    virtual void load() {}
    virtual void start() {}
    virtual void shutdown() {}

    BCPAccessGateway& accessGateway() const { return accessGateway_; }
    PublishGateway* publishGateway() const { return publishGateway_; }
    ConnectionService* connectionService() const { return connectionService_; }
    // The embedded protocol-handler manager.
    ProtocolManager& protocolManager() { return protocolManager_; }

    // The current gateway; null before one is built and after it has gone.
    static TransferGateway* current();
    // The current gateway's shared file of the hash; null without either.
    static FileMeta* sharedFile(const Hash128& hash);

private:
    BCPAccessGateway& accessGateway_;
    PublishGateway* publishGateway_;
    ConnectionService* connectionService_;
    ProtocolManager protocolManager_;
};
