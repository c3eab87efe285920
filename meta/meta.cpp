/*
 * Keeps a record's tags as a list of owned pointers and reads, writes, searches, edits and copies
 * that list. Lookups compare names byte by byte and take the first match in list order, so the
 * order of tags decides which duplicate is seen. Disk and network reading share one routine, which
 * replaces the old contents. Typed access compares base types before a value is handed out or
 * written. A tag leaving the list is deleted here, and copies between records are clones, so no
 * two records share a tag.
 */
#include "meta/meta.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

MetaTag* asTag(void* item) { return static_cast<MetaTag*>(item); }

// A null name is compared as the empty one.
bool sameName(const MetaTag* tag, const char* name) {
    return strcmp(tag->name().c_str(), name ? name : "") == 0;
}

// The value of an integer tag widened to 32 bits; false for other types.
bool intValue(const MetaTag* tag, int32_t* out) {
    if (!tag) return false;
    switch (tag->type()) {
    case MetaTag::kInt:
        *out = *static_cast<const int32_t*>(tag->value());
        return true;
    // The narrow types are read unsigned: a stored byte of 200 gives 200, not -56.
    case MetaTag::kU16:
        *out = *static_cast<const uint16_t*>(tag->value());
        return true;
    case MetaTag::kU8:
        *out = *static_cast<const uint8_t*>(tag->value());
        return true;
    default:
        return false;
    }
}

} // namespace

Meta::Meta() = default;

Meta::Meta(const Meta& other) : Serializable() { Meta::copyFrom(&other); }

// The call is virtual, so a derived record assigned through a Meta reference runs its own
// copyFrom; the copy constructor names Meta's version and copies tags alone.
Meta& Meta::operator=(const Meta& other) {
    copyFrom(&other);
    return *this;
}

Meta::~Meta() { clearTags(); }

bool Meta::toNetwork(zu_file* f) {
    if (!f) return false;
    try {
        return saveListNetwork(f, &tags_);
    } catch (zu_err&) {
        return false;
    }
}

bool Meta::toDisk(zu_file* f) {
    if (!f) return false;
    try {
        return saveList(f, &tags_);
    } catch (zu_err&) {
        return false;
    }
}

// The old tags go first, so even a null stream leaves the record empty. When a later tag fails,
// those read before it stay in the record although the result is false.
bool Meta::readTags(zu_file* f, bool network) {
    clearTags();
    if (!f) return false;
    uint32_t count;
    try {
        count = f->read_32();
    } catch (zu_err&) {
        return false;
    }
    // A count the bytes left cannot hold (each tag takes at least
    // kMinTagBytes), or one of 2^31 and more, is refused before any tag is
    // read: it is damage, never an empty record.
    const unsigned size = f->size();
    const unsigned at = f->tell();
    // Guards the unsigned subtraction: size 100 at position 40 leaves 60, while a position past
    // the end leaves 0 instead of a huge number. A count of 0 still passes with nothing left.
    const uint64_t left = size > at ? size - at : 0;
    // The product is formed in 64 bits so that a large count cannot wrap round to a small one and
    // pass.
    bool ok = count <= uint32_t(INT32_MAX) && uint64_t(count) * kMinTagBytes <= left;
    for (uint32_t i = 0; ok && i < count; ++i) {
        MetaTag* tag = MetaTag::readTag(f);
        if (!tag) ok = false;
        else addTag(tag);
    }
    if (!ok) {
        if (network)
            META_PRINT_VERBOSE("ERROR: Meta::fromNetwork()\n");
        else
            META_PRINT_ERROR("ERROR: Meta::fromDisk()\n");
    }
    return ok;
}

bool Meta::fromNetwork(zu_file* f) { return readTags(f, true); }

bool Meta::fromDisk(zu_file* f) { return readTags(f, false); }

int Meta::byteSize() { return listByteSize(&tags_); }

void Meta::copyFrom(const Meta* other) {
    // Copying from itself must stop here, since clearing would delete the very tags to be cloned.
    if (!other || other == this) return;
    clearTags();
    LLIterator it(const_cast<LL*>(&other->tags_));
    while (void* item = it.next()) addTag(asTag(item)->clone());
}

void Meta::compactTags() {
    LLIterator it(&tags_);
    while (void* item = it.next()) {
        // A null result means the tag stays as it is; otherwise the new tag takes its place in the
        // list before the old one is deleted.
        if (MetaTag* replacement = asTag(item)->compact(true)) {
            it.replaceCurrent(replacement);
            delete asTag(item);
        }
    }
}

void Meta::uncompactTags() {
    LLIterator it(&tags_);
    while (void* item = it.next()) {
        if (MetaTag* replacement = asTag(item)->compact(false)) {
            it.replaceCurrent(replacement);
            delete asTag(item);
        }
    }
}

MetaTag* Meta::findTag(const char* name) const {
    LLIterator it(const_cast<LL*>(&tags_));
    while (void* item = it.next())
        if (sameName(asTag(item), name)) return asTag(item);
    return nullptr;
}

MetaTag* Meta::tagAt(int index) const { return asTag(tags_.get(index)); }

// Takes ownership, and does not look for an existing tag of that name. Null is ignored, so a
// factory result can be passed straight in.
void Meta::addTag(MetaTag* tag) {
    if (tag) tags_.append(tag);
}

// Removes the first match only; later duplicates stay.
void Meta::removeTag(const char* name) {
    LLIterator it(&tags_);
    while (void* item = it.next()) {
        if (sameName(asTag(item), name)) {
            it.removeCurrent();
            delete asTag(item);
            return;
        }
    }
}

// Removes every match. Neither name nor value may point into a tag of this record, because the
// loop goes on comparing after a delete.
void Meta::removeTagsWithValue(const char* name, const void* value, int type) {
    LLIterator it(&tags_);
    while (void* item = it.next()) {
        MetaTag* tag = asTag(item);
        // The types are compared first, so valueEquals never reads the value as another type.
        if (sameName(tag, name) && MetaTag::baseType(tag->type()) == MetaTag::baseType(type) &&
            tag->valueEquals(value)) {
            it.removeCurrent();
            delete tag;
        }
    }
}

void Meta::clearTags() {
    LLIterator it(&tags_);
    while (void* item = it.next()) delete asTag(item);
    tags_.clear();
}

// Changes the first tag of that name only; false means nothing was changed.
bool Meta::setTagValue(const char* name, const void* value, int type) {
    LLIterator it(&tags_);
    while (void* item = it.next()) {
        MetaTag* tag = asTag(item);
        if (!sameName(tag, name)) continue;
        if (MetaTag::baseType(tag->type()) == MetaTag::baseType(type)) {
            tag->setValue(value);
            return true;
        }
        // Another type under this name (a peer's or an old file's): the
        // value is never written through the wrong class.
        MetaTag* fresh = MetaTag::makeTag(type, tag->name().c_str(), value);
        if (!fresh) return false;
        // The replacement is built from the old tag's name and takes over its special id, so the
        // old tag must live until both are copied.
        fresh->setSpecialId(tag->specialId());
        it.replaceCurrent(fresh);
        delete tag;
        return true;
    }
    return false;
}

void Meta::setOrAddTag(const char* name, const void* value, int type) {
    if (!setTagValue(name, value, type)) addTag(MetaTag::makeTag(type, name, value));
}

void Meta::setSpecialTag(unsigned id, const void* value) {
    const TagIdEntry* entry = TagIdTable::get(id);
    if (!entry) return;
    // An id without a type goes to the factory, which reports it.
    if (entry->type == 0 || !setTagValue(entry->rawName.c_str(), value, entry->type))
        addTag(MetaTag::makeSpecialTag(id, value));
}

// The pointer leads into the tag itself and lasts no longer than the tag does.
const void* Meta::tagValue(const char* name, int type) const {
    const MetaTag* tag = findTag(name);
    if (!tag || MetaTag::baseType(tag->type()) != MetaTag::baseType(type)) return nullptr;
    return tag->value();
}

// On failure out is left untouched; a null out just asks whether an integer is there.
bool Meta::getIntTag(const char* name, int32_t* out) const {
    const MetaTag* tag = findTag(name);
    int32_t v;
    if (!tag || !intValue(tag, &v)) return false;
    if (out) *out = v;
    return true;
}

bool Meta::intValueOf(const MetaTag* tag, int32_t* out) {
    int32_t v;
    if (!intValue(tag, &v)) return false;
    if (out) *out = v;
    return true;
}

// A missing tag, a non-integer tag and a stored 0 all give 0; getIntTag tells them apart.
int32_t Meta::intTag(const char* name) const {
    int32_t v = 0;
    return getIntTag(name, &v) ? v : 0;
}

float Meta::floatTag(const char* name) const {
    const MetaTag* tag = findTag(name);
    if (!tag || tag->type() != MetaTag::kFloat) return 0.0f;
    return *static_cast<const float*>(tag->value());
}

char* Meta::tagText(const char* name, char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    if (const MetaTag* tag = findTag(name)) return tag->toText(buffer, length);
    buffer[0] = 0;
    return buffer;
}

char* Meta::specialTagText(unsigned id, char* buffer, int length) const {
    return tagText(TagIdTable::rawName(id), buffer, length);
}

void Meta::printTags() const {
    LLIterator it(const_cast<LL*>(&tags_));
    while (void* item = it.next()) {
        char text[255];
        MetaTag* tag = asTag(item);
        tag->toText(text, sizeof text);
        META_PRINT("%s: %s\n", tag->displayName(), text);
    }
}

// The other record's tags win and move to the end. If it holds x=1 and then x=2, the second pass
// removes the x=1 just added, and x=2 remains.
void Meta::mergeTags(const Meta* other) {
    if (!other || other == this) return;
    LLIterator it(const_cast<LL*>(&other->tags_));
    while (void* item = it.next()) {
        MetaTag* tag = asTag(item);
        removeTag(tag->name().c_str());
        addTag(tag->clone());
    }
}

// An existing tag of that name, whatever its type, is kept and gives false.
bool Meta::createTag(const char* name, int type) {
    if (findTag(name)) return false;
    MetaTag* tag = MetaTag::makeTag(type, name, nullptr);
    if (!tag) return false;
    addTag(tag);
    return true;
}
