/*
 * Links the rest of the program to the server network. Searches and added servers leave as posted
 * messages, while publishing, call-backs and status queries go straight to the pool or its current
 * connection. Answers come back through the got... methods, which hand them to the ServerUI or
 * delete them. init makes the pool, so it must run before start can load the server list.
 * publishFile and offerSharedFiles share offered_, so a file offered by one is skipped by the
 * other until resetOffered.
 */
#include "servernet/vandrelgateway.h"

#include <atomic>

#include "app/application.h"
#include "app/uicallbacks.h"
#include "library/accessgateway.h"
#include "library/filtermaster.h"
#include "library/hashthread.h"
#include "library/localstore.h"
#include "meta/search.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "servernet/hybridclient.h"
#include "servernet/mainserver.h"
#include "servernet/serverlist.h"
#include "servernet/serverpool.h"
#include "servernet/sourcefinders.h"
#include "servernet/vandrelmessages.h"

namespace {

std::atomic<VandrelGateway*> currentGateway{nullptr};
constexpr char kSharedGroup[] = "*kelvane*";

} // namespace

VandrelGateway::VandrelGateway(ConnectionService* service) : service_(service) {
    currentGateway.store(this);
}

VandrelGateway::~VandrelGateway() {
    if (search_) search_->release();
    search_ = nullptr;
    // The pool must leave the task list before it is deleted, or the task thread could still call
    // its doTask.
    if (pool_ && poolThread_) poolThread_->removeTask(pool_);
    delete pool_;
    pool_ = nullptr;
    offered_.deleteAll();
    // The pointer is cleared only while it still names this gateway, so a newer gateway's
    // registration survives.
    VandrelGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

VandrelGateway* VandrelGateway::current() { return currentGateway.load(); }

void VandrelGateway::search(Search* search) {
    // The new search is retained before the old one is released, so passing the same search again
    // cannot free it in between. Null just drops the kept search.
    if (search) search->retain();
    if (search_) search_->release();
    search_ = search;
    if (!search) return;
    // User searches leave the busy flag alone; only file searches are gated by it.
    if (search->isUserSearch()) {
        postVandrelMessage(new VandrelSearchUserMessage(search), 0);
    } else {
        setBusy(true);
        postVandrelMessage(new VandrelSearchMessage(search), 0);
    }
}

DownloadSources* VandrelGateway::newDownloadSources(Download*) { return new VandrelDownloadSources; }

void VandrelGateway::publishFile(FileMeta* meta) {
    MainServer* server = pool_ ? pool_->currentServer() : nullptr;
    if (!meta || !server || !server->offersStarted()) return;
    // Single files are not offered while the hash thread is in another state than Stopped.
    if (HashThread::instance().state() != Thread::Stopped) return;
    if (offered_.findByHash(meta->fileHash())) return;
    // Two copies are made: the stripped one goes to the server, the full one stays in offered_ for
    // the hash test.
    auto* copy = new FileMeta(*meta);
    Meta::stripForPublish(copy);
    FileList scratch;
    scratch.add(copy);
    offered_.add(new FileMeta(*meta));
    server->queueOffers(&scratch);
}

void VandrelGateway::publishAll() { offerSharedFiles(); }

bool VandrelGateway::reachUser(UserMeta* peer) {
    if (!peer || !pool_) return false;
    // The peer's second address and port name its server, and its own address is passed as the low
    // id.
    return pool_->askCallback(peer->secondAddress(), peer->secondPort(), peer->address());
}

void VandrelGateway::addServer(uint32_t ipv4, uint16_t port) {
    postVandrelMessage(new VandrelAddServerMQM(ipv4, port), 0);
}

bool VandrelGateway::currentServer(uint32_t& ipv4, uint16_t& port) {
    MainServer* server = pool_ ? pool_->currentServer() : nullptr;
    if (!server) return false;
    ipv4 = server->server().address;
    port = static_cast<uint16_t>(server->server().port);
    return true;
}

void VandrelGateway::save() {
    ServerListSettings& settings = ServerListSettings::instance();
    // The settings are written even when there is no pool; the server list needs one.
    settings.save();
    if (!pool_) return;
    pool_->knownServers().saveFile(settings.path().c_str(), true);
}

void VandrelGateway::init() {
    // A second call keeps the existing pool and its list.
    if (!pool_) pool_ = new ServerPool(service_ ? service_->socketPool() : nullptr);
    HybridClient* app = HybridClient::current();
    if (app && app->vandrelEnabled()) setPoolListed(true);
    ServerListSettings::instance().load();
}

void VandrelGateway::setPoolListed(bool listed) {
    if (!pool_) return;
    // poolThread_ doubles as the listed mark: repeating a call changes nothing, and removal goes
    // to the same thread the pool was added to.
    if (listed && !poolThread_) {
        // Listed only in the client's own application.
        Application* app = HybridClient::current() ? Application::current() : nullptr;
        if (!app) return;
        poolThread_ = &app->taskThread();
        poolThread_->addTask(pool_);
    } else if (!listed && poolThread_) {
        poolThread_->removeTask(pool_);
        poolThread_ = nullptr;
    }
}

void VandrelGateway::start() {
    if (pool_) pool_->loadServerList(ServerListSettings::instance().path().c_str());
}

bool VandrelGateway::isConnected() const { return pool_ && pool_->currentServer(); }

uint32_t VandrelGateway::clientId() const {
    MainServer* server = pool_ ? pool_->currentServer() : nullptr;
    return server ? server->clientId() : 0;
}

void VandrelGateway::setBusy(bool busy) {
    busy_ = busy;
    // Clearing leaves the counter as it is, because the resets already posted will still arrive
    // and each lowers it by one.
    if (!busy) return;
    ++busyCounter_;
    // For example, searches at 0 and 3000 ms raise the counter to 2. The reset at 5000 lowers it
    // to 1 and the flag stays; the one at 8000 reaches 0 and clears it.
    postVandrelMessage(new VandrelResetBusyFlag, kBusyResetMs);
}

void VandrelGateway::busyReset() {
    if (busyCounter_ > 0) --busyCounter_;
    if (busyCounter_ == 0) busy_ = false;
}

void VandrelGateway::gotResults(FileList* results, bool more) {
    if (!results) return;
    FilterMaster::instance().filterList(*results);
    setBusy(false);
    // Without a UI to take the list over, the records and then the list itself are deleted here.
    if (ServerUI* ui = ServerUI::current()) {
        ui->gotResults(results, more ? 1 : 0);
    } else {
        results->deleteAll();
        delete results;
    }
}

void VandrelGateway::gotUserList(UserList* users) {
    if (!users) return;
    if (ServerUI* ui = ServerUI::current()) {
        ui->gotUserList(users);
    } else {
        users->deleteAll();
        delete users;
    }
}

void VandrelGateway::gotExResult(FileMeta* result) {
    if (!result) return;
    ServerUI* ui = ServerUI::current();
    // The result is deleted here both when no UI exists and when the filter matches; otherwise it
    // passes to the UI.
    if (!ui || FilterMaster::instance().matches(result)) {
        delete result;
        return;
    }
    ui->gotExResult(result);
}

void VandrelGateway::offerSharedFiles() {
    MainServer* server = pool_ ? pool_->currentServer() : nullptr;
    // Nothing is offered until all files are hashed, since offers are told apart by file hash.
    if (!server || !HashThread::instance().allHashed()) return;
    // Set before the group lookup, so publishFile may offer single files from now on even when no
    // group is found.
    server->setOffersStarted();
    HybridClient* app = HybridClient::current();
    AccessInterface* group = app && app->store() ? app->store()->findGroup(kSharedGroup) : nullptr;
    if (!group) return;
    FileList copies;
    group->listSharedFiles(2, &copies);
    FileList scratch;
    // Each pass takes the first record off the list, so every one is either deleted as already
    // offered or moved to scratch.
    while (copies.count() > 0) {
        auto* file = static_cast<FileMeta*>(copies.elements()->removeAt(0));
        if (!file) continue;
        if (offered_.findByHash(file->fileHash())) {
            delete file;
            continue;
        }
        // Copied before the strip, so offered_ keeps the full record.
        offered_.add(new FileMeta(*file));
        Meta::stripForPublish(file);
        scratch.add(file);
    }
    server->queueOffers(&scratch);
}

void VandrelGateway::resetOffered() {
    users_ = 0;
    files_ = 0;
    // With the list empty, the same files can be offered again on the next connection.
    offered_.deleteAll();
}

// Repeats the busy handling of search() for the kept search; false means that no search is kept.
bool VandrelGateway::extendSearch() {
    if (!search_) return false;
    if (search_->isUserSearch()) {
        postVandrelMessage(new VandrelExSearchUserMessage(search_), 0);
    } else {
        setBusy(true);
        postVandrelMessage(new VandrelExSearchMessage(search_), 0);
    }
    return true;
}

// 2 means not connected, 1 a low id as own address, 0 another address.
int VandrelGateway::firewallState() const {
    if (!isConnected()) return 2;
    return isLowId(OwnIdentity::instance().identity().address()) ? 1 : 0;
}

void VandrelGateway::removeServer(uint32_t address, int port) {
    // The server UI gets a fresh copy of the list, unlike after a priority change.
    if (pool_) pool_->removeServer(address, port, true);
}

void VandrelGateway::setServerPriority(uint32_t address, int port, int32_t priority) {
    if (pool_) pool_->setPriority(address, port, priority);
}
