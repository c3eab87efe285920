/*
 * Keeps the serverless UDP port in the options tree and fills the own node's record from it and
 * the own identity. load clears the address, so setOwnIp has to follow it.
 */
#include "serverless/grelmsettings.h"

#include "app/options.h"
#include "net/ownidentity.h"
#include "serverless/grelmgateway.h"
#include "zumin/random.h"

GrelmSettings& GrelmSettings::instance() {
    static GrelmSettings settings;
    return settings;
}

namespace {

int drawPort() { return zu_random(10000) + 3000; }

} // namespace

void GrelmSettings::load() {
    AppOptions* options = AppOptions::current();
    if (options) contactFilePath_.format("%s%ccontact.dat", options->dataFolder().c_str(), '/');
    int port = 0;
    // A drawn port is not stored here: until save runs, another load draws again.
    if (!options || !options->getInt(GrelmKeys::kAnnexPort, &port)) port = drawPort();
    if (port == kAvoidedPort) port = drawPort();
    ownNode_.port = port;
    ownNode_.type = 1;
    ownNode_.id = OwnIdentity::instance().identity().userHash();
    ownNode_.ipv4 = 0;
}

void GrelmSettings::save() {
    if (AppOptions* options = AppOptions::current()) options->setInt(GrelmKeys::kAnnexPort, ownNode_.port);
}

void GrelmSettings::setOwnIp(uint32_t ipv4) {
    ownNode_.ipv4 = ipv4;
    if (GrelmGateway* gateway = GrelmGateway::current()) gateway->refreshLink();
}
