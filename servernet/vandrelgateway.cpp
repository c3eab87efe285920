#include "servernet/vandrelgateway.h"

#include <atomic>

#include "app/application.h"
#include "meta/search.h"
#include "net/connectionservice.h"
#include "net/socketpool.h"
#include "servernet/hybridclient.h"
#include "servernet/serverlist.h"
#include "servernet/serverpool.h"

namespace {

std::atomic<VandrelGateway*> currentGateway{nullptr};

} // namespace

VandrelGateway::VandrelGateway(ConnectionService* service) : service_(service) {
    currentGateway.store(this);
}

VandrelGateway::~VandrelGateway() {
    if (search_) search_->release();
    search_ = nullptr;
    if (pool_ && poolThread_) poolThread_->removeTask(pool_);
    delete pool_;
    pool_ = nullptr;
    VandrelGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

VandrelGateway* VandrelGateway::current() { return currentGateway.load(); }

void VandrelGateway::search(Search* search) {
    if (search) search->retain();
    if (search_) search_->release();
    search_ = search;
}

DownloadSources* VandrelGateway::newDownloadSources(Download*) { return nullptr; }

void VandrelGateway::publishFile(FileMeta*) {}

bool VandrelGateway::reachUser(UserMeta*) { return false; }

bool VandrelGateway::currentServer(uint32_t&, uint16_t&) { return false; }

void VandrelGateway::save() {
    ServerListSettings& settings = ServerListSettings::instance();
    settings.save();
    if (pool_) pool_->knownServers().saveFile(settings.path().c_str(), true);
}

void VandrelGateway::init() {
    if (!pool_) pool_ = new ServerPool(service_ ? service_->socketPool() : nullptr);
    HybridClient* app = HybridClient::current();
    if (app && app->vandrelEnabled()) setPoolListed(true);
    ServerListSettings::instance().load();
}

void VandrelGateway::setPoolListed(bool listed) {
    if (!pool_) return;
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
