#include "transfer/transfergatewayimp.h"

#include "transfer/transferprefs.h"

TransferGatewayImp::TransferGatewayImp(BCPAccessGateway* store, PublishGateway* gateway,
                                       ConnectionService* service, int flags)
    : TransferGateway(*store, gateway, service), flags_(flags) {
    (void)flags_;
}

TransferGatewayImp::~TransferGatewayImp() = default;

void TransferGatewayImp::savePrefs() { TransferPrefs::instance().save(); }

void TransferGatewayImp::load() {
    TransferPrefs& prefs = TransferPrefs::instance();
    prefs.load();
    // Now that this gateway exists, setting the folder shares it.
    prefs.setIncomingFolder(prefs.incomingFolder().c_str());
}

void TransferGatewayImp::start() {}

void TransferGatewayImp::shutdown() {}
