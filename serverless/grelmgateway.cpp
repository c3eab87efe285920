#include "serverless/grelmgateway.h"

#include "net/connectionservice.h"
#include "net/ipaddress.h"
#include "serverless/grelmsettings.h"

namespace {

GrelmGateway* currentGateway = nullptr;

} // namespace

PublishCallback::~PublishCallback() = default;

GrelmGateway* GrelmGateway::current() { return currentGateway; }

GrelmGateway::GrelmGateway(ConnectionService* service, GrelmUI*) : service_(service) {
    currentGateway = this;
}

GrelmGateway::~GrelmGateway() {
    if (currentGateway == this) currentGateway = nullptr;
}

void GrelmGateway::save() { GrelmSettings::instance().save(); }

void GrelmGateway::init() {
    refreshLink();
    GrelmSettings::instance().load();
}

const char* GrelmGateway::ownLink() { return ownLink_.c_str(); }

void GrelmGateway::publishKeywords(Service*, int, int) {}

void GrelmGateway::start() {}

void GrelmGateway::stop() {}

int GrelmGateway::startSearch(ServiceSearch*, ResultCallback*, int) { return 0; }

int GrelmGateway::publish(Service*, bool, double, PublishCallback*, int) { return 1; }

void GrelmGateway::unpublish(Service*) {}

void GrelmGateway::refreshLink() { ownLinkText(&ownLink_); }

const char* GrelmGateway::ownLinkText(zu_str* out) {
    zu_str address;
    out->format("bcp://%s:%d", ipToText(GrelmSettings::instance().ownNode().ipv4, address),
                service_ ? service_->doorPort() : 0);
    return out->c_str();
}
