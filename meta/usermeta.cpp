/*
 * Turns peer records into bytes and back, copies and merges them, and decides when two of them
 * mean the same peer. Both readers fill the fixed fields first and then hand the file to Meta for
 * the tags, so each must mirror the field order of its writer. Assignment and merging share one
 * field copier and differ in how they treat tags and names. The list searches, except the one by
 * hash, rest on sameUser, so a change to that rule also changes what is added and removed.
 */
#include "meta/usermeta.h"

#include "meta/report.h"
#include "meta/tag.h"
#include "net/ipaddress.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

constexpr unsigned kNameId = 1;
const char* const kDisplayNameTag = "displayName";
const char* const kAppVersionTag = "AppVersion";

// A void pointer may only be cast back to the type it came from, hence the stop at Meta before the
// step down. Nothing checks the type: every item must really be a UserMeta.
UserMeta* asUser(void* item) { return static_cast<UserMeta*>(static_cast<Meta*>(item)); }

// The text of a string tag; null when the tag is absent, "" when it is of
// another type (its value is no text).
const char* stringTagText(const Meta& record, const char* name) {
    const MetaTag* tag = record.findTag(name);
    if (!tag) return nullptr;
    if (MetaTag::baseType(tag->type()) != MetaTag::kString) return "";
    return static_cast<const char*>(tag->value());
}

} // namespace

UserMeta::UserMeta() = default;

UserMeta::UserMeta(uint32_t address, uint16_t port) : address_(address), port_(port) {}

UserMeta::UserMeta(uint32_t address, uint32_t innerAddress, uint16_t port)
    : innerAddress_(innerAddress), address_(address), port_(port) {}

// The hash starts at zero here, so a zero hash in other stays zero in the copy, whereas assignment
// keeps the hash already held.
UserMeta::UserMeta(const UserMeta& other) : Meta() { assign(&other); }

UserMeta& UserMeta::operator=(const UserMeta& other) {
    assign(&other);
    return *this;
}

UserMeta::~UserMeta() = default;

bool UserMeta::toNetwork(zu_file* f) {
    if (!f) return false;
    try {
        return writeBytes(f, userHash_.data, sizeof userHash_.data) && writeU32(f, address_) &&
               writeU16(f, port_) && Meta::toNetwork(f);
    } catch (zu_err&) {
        return false;
    }
}

bool UserMeta::fromNetwork(zu_file* f) {
    if (!f) return false;
    bool ok;
    try {
        // Reads go straight into the members: if reading the port raises, the hash and both
        // addresses are already replaced.
        f->readAll(userHash_.data, sizeof userHash_.data);
        address_ = f->read_32();
        claimedAddress_ = address_;
        port_ = f->read_16();
        ok = Meta::fromNetwork(f);
    } catch (zu_err&) {
        return false;
    }
    // One- and two-byte integers sent compact become 32-bit tags again, also
    // in what a failed read kept.
    uncompactTags();
    return ok;
}

bool UserMeta::toDisk(zu_file* f) {
    if (!f) return false;
    // A low id means nothing once the session with its server has ended.
    const bool low = isLowId(address_);
    try {
        // Only the written values are zeroed; the record in memory keeps its low id and port.
        return writeU32(f, low ? 0 : address_) && writeU16(f, low ? 0 : port_) &&
               writeBytes(f, userHash_.data, sizeof userHash_.data) && Meta::toDisk(f);
    } catch (zu_err&) {
        return false;
    }
}

bool UserMeta::fromDisk(zu_file* f) {
    if (!f) return false;
    try {
        address_ = f->read_32();
        port_ = f->read_16();
        f->readAll(userHash_.data, sizeof userHash_.data);
        return Meta::fromDisk(f);
    } catch (zu_err&) {
        return false;
    }
}

// 16 bytes of hash, 4 of address and 2 of port, the same in both forms.
int UserMeta::byteSize() { return Meta::byteSize() + kFixedSize; }

// Zeros are copied too, except for the hash. A new field must be added here or copies will lose
// it.
void UserMeta::copyFields(const UserMeta& other) {
    innerAddress_ = other.innerAddress_;
    address_ = other.address_;
    secondAddress_ = other.secondAddress_;
    port_ = other.port_;
    secondPort_ = other.secondPort_;
    // A record that does not know the hash never wipes one that does.
    if (!other.userHash_.isZero()) userHash_ = other.userHash_;
    clientFlag_ = other.clientFlag_;
    spare_ = other.spare_;
    claimedAddress_ = other.claimedAddress_;
}

void UserMeta::assign(const UserMeta* other) {
    if (!other || other == this) return;
    Meta::copyFrom(other);
    copyFields(*other);
}

void UserMeta::mergeFrom(const UserMeta* other) {
    if (!other || other == this) return;
    // Copied before the merge, since name() points into a tag that merging may replace.
    zu_str ownName(name());
    // The tag is read directly because displayName() would fall back to the name, which would then
    // be stored as a display name.
    const char* display = stringTagText(*this, kDisplayNameTag);
    zu_str ownDisplay(display ? display : "");
    mergeTags(other);
    copyFields(*other);
    if (!*other->name() && !ownName.is_empty()) setName(ownName.c_str());
    // The other's displayName() may answer its name: if it is named "Bob" and has no display tag,
    // the own display name is not put back.
    if (!*other->displayName() && !ownDisplay.is_empty()) setDisplayName(ownDisplay.c_str());
}

bool UserMeta::sameUser(const UserMeta* other) const {
    if (!other) return false;
    // A user hash is the peer's identity; two known hashes decide alone, so
    // a second peer behind the same address and port is not taken for the
    // first one.
    if (!userHash_.isZero() && !other->userHash_.isZero()) return userHash_.equals(other->userHash_);
    // A record with no hash and a low id therefore matches nothing, not even itself.
    if (isLowId(address_) || address_ != other->address_) return false;
    // Zero means unknown here, so inner addresses separate two peers only when both are set.
    if (innerAddress_ && other->innerAddress_ && innerAddress_ != other->innerAddress_) return false;
    return port_ == other->port_;
}

const char* UserMeta::name() const {
    const char* text = stringTagText(*this, TagIdTable::rawName(kNameId));
    return text ? text : "";
}

void UserMeta::setName(const char* text) { setSpecialTag(kNameId, text); }

const char* UserMeta::displayName() const {
    const char* text = stringTagText(*this, kDisplayNameTag);
    // Only a missing tag leads to the name; a display tag holding empty text is answered as "".
    return text ? text : name();
}

void UserMeta::setDisplayName(const char* text) { setOrAddTag(kDisplayNameTag, text, MetaTag::kString); }

const char* UserMeta::appVersion() const {
    return static_cast<const char*>(tagValue(kAppVersionTag, MetaTag::kString));
}

const char* UserMeta::toUrl(zu_str* out) const {
    if (!out) return "";
    if (isLowId(address_)) {
        out->format("bcp://%s", userHash_.toHexString().c_str());
    } else {
        zu_str dotted;
        out->format("bcp://%s:%d", ipToText(address_, dotted), port_);
    }
    return out->c_str();
}

void UserMeta::print() const {
    zu_str text;
    META_PRINT("IP: %s : %d", ipToText(address_, text), port_);
    META_PRINT("BIP: %s : %d", ipToText(secondAddress_, text), secondPort_);
    META_PRINT("ID: %s", userHash_.toHexString().c_str());
    printTags();
}

bool userHashNotBefore(const UserMeta* a, const UserMeta* b) {
    if (a == b || !a) return false;
    if (!b) return true;
    // Two distinct records with equal hashes give true both ways round, so this is not the strict
    // order std::sort requires.
    return !a->userHash().lessThan(b->userHash());
}

// ---- UserList ----

Meta* UserList::newElement() { return new UserMeta(); }

// List order can matter: a record without a hash matches every listed peer at its address and
// port, and the first one wins.
UserMeta* UserList::find(const UserMeta* user) {
    if (!user) return nullptr;
    LLIterator it(elements());
    while (void* item = it.next())
        if (asUser(item)->sameUser(user)) return asUser(item);
    return nullptr;
}

// A zero hash finds the first record whose hash is unknown.
UserMeta* UserList::findByHash(const Hash128& hash) {
    LLIterator it(elements());
    while (void* item = it.next())
        if (asUser(item)->userHash().equals(hash)) return asUser(item);
    return nullptr;
}

// A non-null answer means user was not added and remains the caller's to dispose of.
UserMeta* UserList::addIfNew(UserMeta* user) {
    if (!user) return nullptr;
    if (UserMeta* listed = find(user)) return listed;
    add(user);
    return nullptr;
}

bool UserList::removeUser(const UserMeta* user) {
    if (!user) return false;
    LLIterator it(elements());
    while (void* item = it.next()) {
        if (asUser(item)->sameUser(user)) {
            // The unlinked record may be a different object from user.
            it.removeCurrent();
            return true;
        }
    }
    return false;
}
