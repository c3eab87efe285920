/*
 * Keeps each server's numbers in step with the tags that carry them to disk, and ranks servers by
 * a weight computed from priority and ping. Reading runs through readBody, which fills address and
 * port, lets Meta read the tags and then rebuilds the fields from them. Setters write field and
 * tag together and end in updateWeight where the rank depends on them. ExServer adds the ageing
 * step that sends status queries and tells its caller when an entry should go.
 */
#include "servernet/servermeta.h"

#include <algorithm>
#include <climits>

#include "meta/serializable.h"
#include "net/ipaddress.h"
#include "servernet/exserverannex.h"
#include "servernet/serverlist.h"
#include "meta/tag.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Special ids of the server record's mirrored fields.
constexpr unsigned kPingTag = 12;
constexpr unsigned kHistoryTag = 13;
constexpr unsigned kPrefTag = 14;

// The tag name is a one-character string whose character is the id itself, so id 14 becomes the
// byte 14 and a terminating zero.
int32_t specialInt(const Meta& record, unsigned id) {
    const char name[2] = {static_cast<char>(id), 0};
    return record.intTag(name);
}

void setSpecialInt(Meta& record, unsigned id, int32_t value) {
    const char name[2] = {static_cast<char>(id), 0};
    record.setOrAddTag(name, &value, MetaTag::kInt);
}

} // namespace

ServerMeta::ServerMeta() = default;

ServerMeta::ServerMeta(const ServerMeta& other) : Meta(other) { copyFields(other); }

ServerMeta& ServerMeta::operator=(const ServerMeta& other) {
    if (this != &other) {
        Meta::operator=(other);
        copyFields(other);
    }
    return *this;
}

ServerMeta::~ServerMeta() = default;

void ServerMeta::copyFields(const ServerMeta& other) {
    address = other.address;
    port = other.port;
    ping = other.ping;
    failCount = other.failCount;
    priority = other.priority;
    weight = other.weight;
    pingTimer = other.pingTimer;
}

bool ServerMeta::toNetwork(zu_file* f) {
    if (!f) return false;
    // The password is removed from a copy, so the record itself keeps it for logins and for the
    // disk form.
    Meta shown(*this);
    shown.removeTag(kPasswordTag);
    try {
        return f->write_fill(0, 16) && writeU32(f, address) &&
               writeU16(f, static_cast<uint16_t>(port)) && shown.Meta::toNetwork(f);
    } catch (zu_err&) {
        return false;
    }
}

bool ServerMeta::fromNetwork(zu_file* f) { return readBody(f, true); }

bool ServerMeta::toDisk(zu_file* f) {
    if (!f) return false;
    // failCount can change without its tag, so the tag is refreshed before the tags are written.
    setSpecialInt(*this, kHistoryTag, failCount);
    try {
        return writeU32(f, address) && writeU16(f, static_cast<uint16_t>(port)) && Meta::toDisk(f);
    } catch (zu_err&) {
        return false;
    }
}

bool ServerMeta::fromDisk(zu_file* f) { return readBody(f, false); }

bool ServerMeta::readBody(zu_file* f, bool network) {
    if (!f) return false;
    bool ok;
    try {
        if (network) {
            char reserved[16];
            f->readAll(reserved, sizeof reserved);
        }
        address = f->read_32();
        port = f->read_16();
        ok = network ? Meta::fromNetwork(f) : Meta::fromDisk(f);
    } catch (zu_err&) {
        return false;
    }
    // The order matters: deriving first would take priority and fail count from the sender's tags.
    if (ok && network) dropLocalTags();
    if (ok) deriveFromTags();
    return ok;
}

int ServerMeta::byteSize() {
    Meta shown(*this);
    shown.removeTag(kPasswordTag);
    // 22 is 16 reserved bytes, 4 of address and 2 of port.
    return shown.Meta::byteSize() + 22;
}

void ServerMeta::dropLocalTags() {
    for (unsigned id : {kPingTag, kHistoryTag, kPrefTag}) {
        const char name[2] = {static_cast<char>(id), 0};
        removeTag(name);
    }
    removeTag(kPasswordTag);
}

void ServerMeta::deriveFromTags() {
    priority = specialInt(*this, kPrefTag);
    failCount = specialInt(*this, kHistoryTag);
    int32_t zero = 0;
    // The ping field is left alone, and updateWeight below ranks by that field, not by this tag.
    setSpecialInt(*this, kPingTag, 0);
    setOrAddTag("users", &zero, MetaTag::kInt);
    setOrAddTag("files", &zero, MetaTag::kInt);
    updateWeight();
}

void ServerMeta::setPriority(int32_t value) {
    priority = value;
    setSpecialInt(*this, kPrefTag, value);
    updateWeight();
}

// With a ping of 80, priority 0 gives 2000000 - 80 + 100000 = 2099920, priority -2 gives 1099920
// and priority 2 gives 6099920. For ordinary pings the priority therefore decides first and the
// ping only orders servers within it.
void ServerMeta::updateWeight() {
    int64_t base;
    if (priority == 0)
        base = kNormalBase;
    else if (priority == -2)
        base = kLowBase;
    else
        base = static_cast<int64_t>(priority) * kPriorityStep;
    weight = ping < 2 ? 0 : static_cast<int32_t>(base - ping + 100000);
}

void ServerMeta::setPing(int32_t ms) {
    // Zero marks a query going out, not an answer, so it must leave the fail count that pingOrDrop
    // has just raised.
    if (ms != 0) {
        failCount = 0;
        setSpecialInt(*this, kHistoryTag, 0);
    }
    ping = ms;
    setSpecialInt(*this, kPingTag, ms);
    updateWeight();
}

void ServerMeta::setUsersFiles(uint32_t users, uint32_t files) {
    int32_t u = static_cast<int32_t>(users), n = static_cast<int32_t>(files);
    setOrAddTag("users", &u, MetaTag::kInt);
    setOrAddTag("files", &n, MetaTag::kInt);
}

bool ServerMeta::setAddress(const char* dotted, int tcpPort) {
    const uint32_t ipv4 = textToIp(dotted);
    if (ipv4 == 0) return false;
    address = ipv4;
    port = tcpPort;
    return true;
}

bool ServerMeta::sameAddress(const ServerMeta& other) const {
    // Two records without an address are never the same server.
    return address != 0 && address == other.address && port == other.port;
}

bool ServerMeta::outranks(const ServerMeta& other) const { return other.weight < weight; }

zu_str ServerMeta::displayName() const {
    char name[256];
    // An empty name tag counts as no name.
    if (specialTagText(1, name, sizeof name) && name[0]) return zu_str(name);
    return ipToText(address);
}

bool ExServer::doTask(int elapsedMs, ExServerAnnex* annex) {
    credit = static_cast<int32_t>(std::min<int64_t>(int64_t(credit) + elapsedMs, kMaxCredit));
    // The sum is made in 64 bits and capped, so a long wait cannot wrap the timer to a negative
    // value and stop the queries.
    pingTimer = static_cast<int32_t>(std::min<int64_t>(int64_t(pingTimer) + elapsedMs, INT32_MAX));
    if (pingTimer <= kPingInterval) return true;
    return pingOrDrop(annex);
}

bool ExServer::pingOrDrop(ExServerAnnex* annex) {
    // The test comes before the count is raised: six queries must go unanswered, and the entry is
    // dropped when the seventh falls due. Priority 2 entries stay whatever their count.
    if (ServerListSettings::instance().servRemove.load() && failCount > kMostFails && priority != 2) return false;
    pingTimer = 0;
    ++failCount;
    setSpecialInt(*this, kHistoryTag, failCount);
    // Ping 0 sets the weight to 0, so a server ranks behind the measured ones until it answers.
    setPing(0);
    setUsersFiles(0, 0);
    if (annex) annex->sendPing(this);
    return true;
}
