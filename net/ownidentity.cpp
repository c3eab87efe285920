#include "net/ownidentity.h"

#include <cmath>

#include "app/publishgateway.h"
#include "base/xml.h"
#include "meta/tag.h"
#include "serverless/grelmsettings.h"
#include "zumin/random.h"

namespace {

constexpr unsigned kPortTagId = 15;
constexpr int kNewNameLength = 5;

// Built before main, so start-up finds it.
const bool kIdentityBuilt = (OwnIdentity::instance(), true);

// f(up) of the ratio rule; 0 where no rule applies.
double ratioFactor(double up) {
    if (up > 0 && up < 5) return 3;
    if (up >= 5 && up < 10) return 4;
    if (up >= 10 && up < 20) return 5;
    return 0;
}

// A limit a budget can be made from: finite and not negative.
bool usableLimit(double v) { return std::isfinite(v) && v >= 0; }

// A stored limit, or 0 (as when absent) for one that is not usable: a
// negative stored limit would silence the client.
double storedLimit(const XMLNode* options, const char* key) {
    float v = 0;
    if (!options->getFloat(key, &v) || !usableLimit(v)) return 0;
    return v;
}

void setLimitText(XMLNode* options, const char* key, double v) {
    zu_str text;
    text.format("%.20f", v);
    options->setText(key, text.c_str());
}

// A gateway's public address becomes the own identity's second address
// and port, where the messages that carry the call-back address read them.
void setPublicAddress(uint32_t ipv4, uint16_t port) {
    UserMeta& own = OwnIdentity::instance().identity();
    own.setSecondAddress(ipv4);
    own.setSecondPort(port);
}

const bool kPublicAddressInstalled = (PublishGateway::setPublicAddressSetter(&setPublicAddress), true);

} // namespace

OwnIdentity& OwnIdentity::instance() {
    static OwnIdentity identity;
    return identity;
}

OwnIdentity::OwnIdentity() : upCell_(new double(0 + kUpOffset)) {}

void OwnIdentity::load(const XMLNode* options) {
    // Read into a record of its own, so that one that does not read whole
    // leaves nothing of itself behind.
    UserMeta stored;
    if (options && options->getText(ConnectionKeys::kConSvcOptYou) &&
        options->getBlob(ConnectionKeys::kConSvcOptYou, &stored))
        identity_.assign(&stored);
    const bool kept = *identity_.name() && !identity_.userHash().isZero();

    // The address and port are this run's, learnt again.
    identity_.setAddress(0);
    setIp(0);
    identity_.removeTag(TagIdTable::rawName(kPortTagId));
    int32_t one = 1;
    identity_.setOrAddTag(kInMemoryTag, &one, MetaTag::kInt);

    if (!kept) {
        Hash128 hash;
        hash.randomize();  // strong source: the hash identifies this client to friends
        identity_.setUserHash(hash);
        if (!*identity_.name()) {
            char name[kNewNameLength + 1];
            for (int i = 0; i < kNewNameLength; ++i) name[i] = static_cast<char>('a' + zu_random(25));
            name[kNewNameLength] = 0;
            identity_.setName(name);
        }
    }

    if (!options) return;
    int stored_max = 0;
    if (options->getInt(ConnectionKeys::kMaxCon, &stored_max) && stored_max >= 1) maxCon = stored_max;
    setMaxDown(storedLimit(options, ConnectionKeys::kMaxDown));
    setMaxUp(storedLimit(options, ConnectionKeys::kMaxUp));
    lineDown = storedLimit(options, ConnectionKeys::kLineDown);
}

void OwnIdentity::save(XMLNode* options) {
    if (!options) return;
    identity_.removeTag(kInMemoryTag);
    options->setBlob(ConnectionKeys::kConSvcOptYou, &identity_);
    int32_t one = 1;
    identity_.setOrAddTag(kInMemoryTag, &one, MetaTag::kInt);
    options->setInt(ConnectionKeys::kMaxCon, maxCon);
    setLimitText(options, ConnectionKeys::kMaxDown, maxDown_);
    setLimitText(options, ConnectionKeys::kMaxUp, maxUp());
    setLimitText(options, ConnectionKeys::kLineDown, lineDown);
}

void OwnIdentity::setIp(uint32_t ipv4) {
    if (ipv4 == 0 && identity_.address() != 0) return;
    identity_.setAddress(ipv4);
    GrelmSettings::instance().setOwnIp(ipv4);
}

bool OwnIdentity::setMaxDown(double limit) {
    if (!usableLimit(limit)) return false;
    const double u = maxUp();
    const double f = ratioFactor(u);
    if (f != 0 && (limit == 0 || limit > f * u))
        maxDown_ = f * u;
    else
        maxDown_ = limit;
    return true;
}

bool OwnIdentity::setMaxUp(double limit) {
    if (!usableLimit(limit)) return false;
    if (limit > kMaxLimit) limit = 0;
    const double f = ratioFactor(limit);
    if (f != 0 && (maxDown_ == 0 || maxDown_ > f * limit)) maxDown_ = f * limit;
    *upCell_ = limit + kUpOffset;
    return true;
}
