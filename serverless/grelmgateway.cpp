/*
 * Keeps one gateway as the process-wide current one and builds the link to the own node from the
 * stored IPv4 and the service's door port. Searching and publishing do no network work here:
 * startSearch() reports the end within the call. init() builds the text that ownLink() returns,
 * and init() and save() each run the base class's step first.
 */
#include "serverless/grelmgateway.h"

#include "app/uicallbacks.h"
#include "net/connectionservice.h"
#include "net/ipaddress.h"
#include "serverless/grelmdownloadsources.h"
#include "serverless/grelmsettings.h"
#include "serverless/servicesearch.h"

namespace {

GrelmGateway* currentGateway = nullptr;

} // namespace

PublishCallback::~PublishCallback() = default;

GrelmGateway* GrelmGateway::current() { return currentGateway; }

GrelmGateway::GrelmGateway(ConnectionService* service, GrelmUI* ui) : service_(service) {
    // A null ui leaves the current one in place.
    if (ui) GrelmUI::setCurrent(ui);
    currentGateway = this;
}

GrelmGateway::~GrelmGateway() {
    // A gateway created later may have taken over the pointer, which must then survive this one's
    // end.
    if (currentGateway == this) currentGateway = nullptr;
}

void GrelmGateway::search(Search*) {}

DownloadSources* GrelmGateway::newDownloadSources(Download*) { return new GrelmDownloadSources(); }

void GrelmGateway::publishFile(FileMeta*) {}

void GrelmGateway::publishAll() {}

bool GrelmGateway::reachUser(UserMeta*) { return false; }

void GrelmGateway::addServer(uint32_t, uint16_t) {}

bool GrelmGateway::currentServer(uint32_t&, uint16_t&) { return false; }

void GrelmGateway::save() {
    PublishGateway::save();
    GrelmSettings::instance().save();
}

void GrelmGateway::init() {
    PublishGateway::init();
    refreshLink();
    GrelmSettings::instance().load();
}

const char* GrelmGateway::ownLink() { return ownLink_.c_str(); }

void GrelmGateway::publishKeywords(Service*, int, int) {}

void GrelmGateway::start() {}

void GrelmGateway::stop() {}

// searchDone() runs before this returns, so the caller must be ready for it beforehand.
int GrelmGateway::startSearch(ServiceSearch* search, ResultCallback* callback, int) {
    // No contact table: the search ends at once.
    if (search && callback) callback->searchDone(search->searchId);
    return 0;
}

int GrelmGateway::publish(Service*, bool, double, PublishCallback*, int) { return 1; }

void GrelmGateway::unpublish(Service*) {}

// Rewrites the cached text, so pointers obtained from ownLink() should not be kept across it.
void GrelmGateway::refreshLink() { ownLinkText(&ownLink_); }

const char* GrelmGateway::ownLinkText(zu_str* out) {
    zu_str address;
    out->format("bcp://%s:%d", ipToText(GrelmSettings::instance().ownNode().ipv4, address),
                service_ ? service_->doorPort() : 0);
    return out->c_str();
}
