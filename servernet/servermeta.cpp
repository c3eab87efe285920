#include "servernet/servermeta.h"

#include "meta/serializable.h"
#include "meta/tag.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Special ids of the server record's mirrored fields.
constexpr unsigned kPingTag = 12;
constexpr unsigned kHistoryTag = 13;
constexpr unsigned kPrefTag = 14;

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
    try {
        return f->write_fill(0, 16) && writeU32(f, address) &&
               writeU16(f, static_cast<uint16_t>(port)) && Meta::toNetwork(f);
    } catch (zu_err&) {
        return false;
    }
}

bool ServerMeta::fromNetwork(zu_file* f) { return readBody(f, true); }

bool ServerMeta::toDisk(zu_file* f) {
    if (!f) return false;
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
    if (ok) deriveFromTags();
    return ok;
}

int ServerMeta::byteSize() { return Meta::byteSize() + 22; }

void ServerMeta::deriveFromTags() {
    priority = specialInt(*this, kPrefTag);
    failCount = specialInt(*this, kHistoryTag);
    int32_t zero = 0;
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
