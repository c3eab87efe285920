/*
 * Brings the transfer subsystem up and down around the shared download and upload pools. The
 * constructor registers the message handler; load restores the preferences, the temp folder and
 * the upload queue; start ties both pools to connection events and the task thread; shutdown stops
 * hashing, then the pools, then their event listening. load must run before the task thread
 * starts, because it executes the loading message directly.
 */
#include "transfer/transfergatewayimp.h"

#include "app/application.h"
#include "library/hashthread.h"
#include "net/connectionservice.h"
#include "transfer/dlpool.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"

TransferGatewayImp::TransferGatewayImp(BCPAccessGateway* store, PublishGateway* gateway,
                                       ConnectionService* service, int flags)
    : TransferGateway(*store, gateway, service), flags_(flags) {
    (void)flags_;
    handler_.registerWith(service);
}

// Runs before the base destructor clears the global pointer, so a listener being deleted still
// finds this gateway through current().
TransferGatewayImp::~TransferGatewayImp() {
    while (listeners_.count() > 0) delete static_cast<TransferGatewayListener*>(listeners_.removeAt(0));
}

void TransferGatewayImp::addListener(TransferGatewayListener* listener) {
    if (listener) listeners_.append(listener);
}

void TransferGatewayImp::savePrefs() { TransferPrefs::instance().save(); }

void TransferGatewayImp::load() {
    TransferPrefs& prefs = TransferPrefs::instance();
    prefs.load();
    // Now that this gateway exists, setting the folder shares it.
    prefs.setIncomingFolder(prefs.incomingFolder().c_str());
    // Run at once, before the task thread starts.
    LoadTempsMQM loading(prefs.tempFolder().c_str());
    loading.execute();
    UploadPool::instance().queue().load(prefs.uploadQueuePath().c_str());
}

void TransferGatewayImp::start() {
    if (ConnectionService* service = connectionService()) {
        service->listeners().append(static_cast<ConnectionEventHandler*>(&DLPool::instance()));
        service->listeners().append(static_cast<ConnectionEventHandler*>(&UploadPool::instance()));
    }
    Application* app = Application::current();
    if (!app) return;
    TaskThread& tasks = app->taskThread();
    // Held over all three addTask calls, so no other holder of the mutex sees only some of them
    // added.
    zu_mutex_guard hold(tasks.pendingMutex());
    tasks.addTask(&DLPool::instance());
    tasks.addTask(&UploadPool::instance());
    tasks.addTask(&protocolManager());
}

void TransferGatewayImp::shutdown() {
    // No verification may run into a download being let go.
    HashThread::instance().stopAndWait();
    DLPool::instance().shutdown();
    UploadPool::instance().shutdown();
    if (ConnectionService* service = connectionService()) {
        // Cast as in start, so remove is given the same base-class address that append was.
        service->listeners().remove(static_cast<ConnectionEventHandler*>(&DLPool::instance()));
        service->listeners().remove(static_cast<ConnectionEventHandler*>(&UploadPool::instance()));
    }
}
