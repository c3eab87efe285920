/*
 * Reads, writes, copies and converts named, typed values, each stored as a type byte, a name or
 * one-byte id, and the value. readTag builds an object from the type byte through makeTag and lets
 * its fromBytes read the rest; toBytes goes the other way and starts with writeHeader. The compact
 * flag shortens the written form, and compact may hand back a tag of another width to use instead.
 * Two static tables, one by id and one by raw name, supply texts for displayName; the one by name
 * stays empty until fill runs.
 */
#include "meta/tag.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "app/stringtable.h"
#include "base/texthelpers.h"
#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/memory/memory.h"
#include "zumin/printf.h"

namespace {

// Names longer than this are read whole and cut.
constexpr unsigned kMaxNameLength = 100;

// These codes carry the text's length in the type byte: the code minus kShortString is the number
// of bytes.
bool isShortStringCode(int code) {
    return code >= MetaTag::kShortString && code <= MetaTag::kShortStringLast;
}

// Bounded copy of a text into a caller's buffer; null for no buffer.
char* copyText(char* buffer, int length, const char* text, int textLength) {
    // A text that does not fit is cut to leave room for the terminator: with length 4, "Audio"
    // becomes "Aud", and with length 1 only the terminator is written.
    if (!buffer || length < 1) return nullptr;
    int n = textLength < length - 1 ? textLength : length - 1;
    if (n > 0) memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = 0;
    return buffer;
}

// strtoll over the whole decimal text; the C library's reading of a number.
long long decimalValue(const char* text) { return strtoll(text, nullptr, 10); }

} // namespace

// ---- MetaTag ----

MetaTag::MetaTag(const char* name, int type) : name_(name), type_(type) {}

MetaTag::~MetaTag() = default;

bool MetaTag::toNetwork(zu_file* f) { return toBytes(f); }

bool MetaTag::fromNetwork(zu_file* f) { return fromBytes(f); }

bool MetaTag::toDisk(zu_file* f) { return toBytes(f); }

bool MetaTag::fromDisk(zu_file* f) { return fromBytes(f); }

bool MetaTag::toBytes(zu_file* f) { return writeHeader(f, type_); }

// The type is a parameter because MetaTagString passes a code that depends on its current length.
// With the compact flag and a nonzero id, the header is two bytes: the type with its high bit set,
// then the id. Otherwise it is the plain type and the length-prefixed name. The high bit is what
// tells makeTag, on reading, to expect an id instead of a name.
bool MetaTag::writeHeader(zu_file* f, int type) {
    if (!f) return false;
    int id = specialId_;
    // Names that start with one of these bytes have that byte as their id.
    uint8_t first = static_cast<uint8_t>(name_.char_at(0));
    if (!name_.is_empty() && (first == 0x30 || first == 0xD3 || first == 0xD4 || first == 0xD5))
        id = first;
    bool ok = false;
    try {
        if (compact_ && id != 0) {
            ok = writeU8(f, static_cast<uint8_t>(type | 0x80)) &&
                 writeU8(f, static_cast<uint8_t>(id));
        } else {
            ok = writeU8(f, static_cast<uint8_t>(type));
            if (ok) zustrwrite(name_.c_str(), f);
        }
    } catch (zu_err&) {
        ok = false;
    }
    if (!ok) META_PRINT_VERBOSE("**Zu error in MetaTag::toBytes()\n");
    return ok;
}

bool MetaTag::fromBytes(zu_file* f) {
    if (!f) return false;
    specialId_ = 0;
    try {
        // makeTag set idName_ from the high bit of the type byte. The id byte also becomes a
        // one-character raw name, so id 2 gives the same name and id as a tag whose name was
        // written out as that single byte.
        if (idName_) {
            uint8_t id = f->read_8();
            specialId_ = id;
            name_ = zu_str(static_cast<char>(id));
        } else {
            zu_str name(kMaxNameLength, f);
            if (name.equals_cstr("n")) {
                name = "";
            } else if (name.length() == 1) {
                // A one-byte name within the table's range is an id written in the long form; a
                // longer name leaves the id at 0.
                uint8_t b = static_cast<uint8_t>(name.char_at(0));
                if (b >= 1 && b <= TagIdTable::kLastId) specialId_ = b;
            }
            name_ = name;
        }
    } catch (zu_err&) {
        // The value would be read from the wrong bytes: the tag fails whole.
        return false;
    }
    return true;
}

bool MetaTag::fromText(const char*) { return false; }

// Null means that the caller keeps this tag. Subclasses that change width answer a new tag to use
// in its place, and do not delete the old one.
MetaTag* MetaTag::compact(bool flag) {
    compact_ = flag;
    return nullptr;
}

// Clones are built with a null name and get both name and id here. The compact flag is not copied.
void MetaTag::copyIdentity(MetaTag* to, const MetaTag& from) {
    to->name_ = from.name_;
    to->specialId_ = from.specialId_;
}

int MetaTag::baseType(int type) { return isShortStringCode(type) ? kString : type; }

// value must point to the C++ type that belongs to the code, since the casts check nothing: kInt
// needs an int32_t, for example. The high bit is masked off for the choice and kept in idName_ for
// a later fromBytes. readTag passes null for name and value and lets fromBytes fill both.
MetaTag* MetaTag::makeTag(int type, const char* name, const void* value) {
    int code = type & 0x7F;
    MetaTag* tag = nullptr;
    switch (code) {
    case kHash:
        tag = new MetaTag128(name, static_cast<const Hash128*>(value));
        break;
    case kString:
        tag = new MetaTagString(name, static_cast<const char*>(value), code);
        break;
    case kInt:
        tag = new MetaTagInt(name, static_cast<const int32_t*>(value));
        break;
    case kFloat:
        tag = new MetaTagFloat(name, static_cast<const float*>(value));
        break;
    case kBool:
        tag = new MetaTagBool(name, static_cast<const uint8_t*>(value));
        break;
    case kBoolArray:
        tag = new MetaTagBoolArray(name, static_cast<const BoolArray*>(value));
        break;
    case kBlob:
        tag = new MetaTagBlob(name, static_cast<const BlobValue*>(value));
        break;
    case kU16:
        tag = new MetaTagU16(name, static_cast<const uint16_t*>(value));
        break;
    case kU8:
        tag = new MetaTagU8(name, static_cast<const uint8_t*>(value));
        break;
    case kInt64:
        tag = new MetaTag64(name, static_cast<const int64_t*>(value));
        break;
    case kTime:
        tag = new MetaTagTime(name, static_cast<const zu_time*>(value));
        break;
    default:
        if (isShortStringCode(code)) {
            tag = new MetaTagString(name, static_cast<const char*>(value), code);
            break;
        }
        META_PRINT_ERROR("ERROR: unknown type MetaTag::makeTag() %d\n", code);
        return nullptr;
    }
    if (type & 0x80) tag->idName_ = true;
    return tag;
}

MetaTag* MetaTag::makeSpecialTag(unsigned id, const void* value) {
    const TagIdEntry* entry = TagIdTable::get(id);
    if (!entry) return nullptr;
    MetaTag* tag = makeTag(entry->type, entry->rawName.c_str(), value);
    if (tag) tag->specialId_ = static_cast<int32_t>(id);
    return tag;
}

MetaTag* MetaTag::readTag(zu_file* f) {
    if (!f) {
        META_PRINT_ERROR("error in tag from bytes\n");
        return nullptr;
    }
    // Declared outside the try so that the handler can delete a tag whose value was cut short; it
    // is still null when the type byte itself cannot be read. The caller owns the tag that is
    // returned.
    MetaTag* tag = nullptr;
    try {
        uint8_t type = f->read_8();
        tag = makeTag(type, nullptr, nullptr);
        if (!tag || !tag->fromBytes(f)) {
            META_PRINT_ERROR("error in tag from bytes\n");
            delete tag;
            return nullptr;
        }
    } catch (zu_err&) {
        delete tag;
        return nullptr;
    }
    return tag;
}

// The first source that applies wins: the id table, the name map, the name without its marker, the
// raw name. An id in range wins even when its text is empty, as it is by default for id 25. The
// pointer leads into a table or into name_, so it must not be kept across a change of the name, a
// setDisplayName or a MetaTagNameMap::fill.
const char* MetaTag::displayName() const {
    if (specialId_ >= 1 && specialId_ <= static_cast<int>(TagIdTable::kLastId))
        return TagIdTable::get(static_cast<unsigned>(specialId_))->displayName.c_str();
    if (MetaTagNameMap::contains(name_.c_str())) return MetaTagNameMap::lookup(name_.c_str());
    if (hasNameMarker()) return name_.c_str() + 1;
    return name_.c_str();
}

bool MetaTag::isPublishable() const {
    uint8_t first = static_cast<uint8_t>(name_.char_at(0));
    return first != kMarkerPrivate && first != kMarkerNotPublished;
}

bool MetaTag::firstMarkerFlag() const {
    uint8_t first = static_cast<uint8_t>(name_.char_at(0));
    return first != kMarkerPrivate && first != kMarkerSigned;
}

bool MetaTag::hasNameMarker() const {
    uint8_t first = static_cast<uint8_t>(name_.char_at(0));
    return first == kMarkerNotPublished || first == kMarkerSigned || first == kMarkerPrivate;
}

// Two flags share one leading byte. Both true means no marker at all; only the first flag true
// gives kMarkerNotPublished, only publishable true gives kMarkerSigned, and both false give
// kMarkerPrivate.
void MetaTag::setMarker(bool publishable, bool firstFlag) {
    if (publishable && firstFlag) {
        if (hasNameMarker()) name_ = zu_str(name_.c_str() + 1);
        return;
    }
    // The space only makes room and is overwritten below; a name that already has a marker changes
    // just that byte.
    if (!hasNameMarker()) name_ = zu_concat(' ', name_);
    uint8_t marker = !publishable && firstFlag ? kMarkerNotPublished
                     : publishable             ? kMarkerSigned
                                               : kMarkerPrivate;
    name_.buffer()[0] = static_cast<char>(marker);
}

// The other flag is read back from the name and passed along, so that changing one keeps the
// other. An empty name is left alone, as it has no first byte to judge.
void MetaTag::setPublishable(bool value) {
    if (value == isPublishable() || name_.is_empty()) return;
    setMarker(value, firstMarkerFlag());
}

void MetaTag::setFirstMarkerFlag(bool value) {
    if (value == firstMarkerFlag() || name_.is_empty()) return;
    setMarker(isPublishable(), value);
}

int MetaTag::tableFlag1() const {
    if (specialId_ < 1 || specialId_ > static_cast<int>(TagIdTable::kLastId)) return 1;
    return TagIdTable::get(static_cast<unsigned>(specialId_))->flag1;
}

int MetaTag::tableFlag2() const {
    if (specialId_ < 1 || specialId_ > static_cast<int>(TagIdTable::kLastId)) return 1;
    return TagIdTable::get(static_cast<unsigned>(specialId_))->flag2;
}

zu_str makeMarkedTagName(uint8_t marker, const char* name) {
    return zu_concat(static_cast<char>(marker), zu_str(name));
}

namespace {

// One type byte, two length bytes and the name: "Size" gives 7, so an integer tag of that name
// gives 11. The compact header takes only 2 bytes, which makes this an upper bound for compact
// tags.
int headerSize(const zu_str& name) { return 1 + 2 + name.length(); }

} // namespace

// ---- MetaTag128 ----

MetaTag128::MetaTag128(const char* name, const Hash128* value) : MetaTag(name, kHash) {
    if (value) value_.copyFrom(*value);
}

bool MetaTag128::toBytes(zu_file* f) {
    return writeHeader(f, type_) && writeBytes(f, value_.data, sizeof value_.data);
}

bool MetaTag128::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    // A zu_err raised by this read leaves the method instead of becoming false; readTag catches it
    // and deletes the tag.
    f->readAll(value_.data, sizeof value_.data);
    return true;
}

int MetaTag128::byteSize() { return headerSize(name_) + 16; }

MetaTag* MetaTag128::clone() const {
    auto* copy = new MetaTag128(nullptr, &value_);
    copyIdentity(copy, *this);
    return copy;
}

bool MetaTag128::valueEquals(const void*) const { return false; }

void MetaTag128::setValue(const void* value) {
    if (value) value_.copyFrom(*static_cast<const Hash128*>(value));
}

char* MetaTag128::toText(char* buffer, int length) const {
    zu_str hex;
    value_.toHex(&hex);
    return copyText(buffer, length, hex.c_str(), hex.length());
}

bool MetaTag128::fromText(const char* text) { return text && value_.parseHex(text); }

// ---- MetaTagString ----

MetaTagString::MetaTagString(const char* name, const char* value, int type)
    : MetaTag(name, type) {
    MetaTagString::setValue(value);
}

// The limit is the width of the code range, so kShortString + n in toBytes cannot pass
// kShortStringLast. It is judged from the current value at each call, so a text that grows too
// long goes back to the long form by itself.
bool MetaTagString::shortForm() const {
    return compact_ && value_.length() <= kShortStringLast - kShortString;
}

bool MetaTagString::toBytes(zu_file* f) {
    if (!f) return false;
    if (shortForm()) {
        // A compact "mp3" goes out with the type kShortString + 3 and three bytes of text, without
        // the two length bytes of the long form.
        int n = value_.length();
        if (!writeHeader(f, kShortString + n)) return false;
        if (!writeBytes(f, value_.c_str(), static_cast<unsigned>(n))) {
            META_PRINT_VERBOSE("**Zu error in MetaTag::toBytes()\n");
            return false;
        }
        return true;
    }
    if (!writeHeader(f, kString)) return false;
    try {
        zustrwrite(value_.c_str(), f);
    } catch (zu_err&) {
        META_PRINT_VERBOSE("**Zu error in MetaTagString::toBytes()\n");
        return false;
    }
    return true;
}

bool MetaTagString::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    try {
        if (isShortStringCode(type_))
            value_ = zu_str(f, type_ - kShortString);
        else
            value_ = zu_str(kMaxLength, f);
    } catch (zu_err&) {
        return false;
    }
    // The code from the stream has done its work once the text is read. Left here, it would
    // describe a length that a later setValue can change; toBytes picks a new code from the value.
    type_ = kString;
    return true;
}

int MetaTagString::byteSize() {
    return headerSize(name_) + value_.length() + (shortForm() ? 0 : 2);
}

MetaTag* MetaTagString::clone() const {
    auto* copy = new MetaTagString(nullptr, value_.c_str(), kString);
    copyIdentity(copy, *this);
    copy->compact_ = compact_;
    return copy;
}

bool MetaTagString::valueEquals(const void* value) const {
    const char* other = value ? static_cast<const char*>(value) : "";
    return strcmp(value_.c_str(), other) == 0;
}

void MetaTagString::setValue(const void* value) {
    value_ = static_cast<const char*>(value);
    if (value_.length() > kMaxLength) value_.truncate(kMaxLength);
}

char* MetaTagString::toText(char* buffer, int length) const {
    return copyText(buffer, length, value_.c_str(), value_.length());
}

bool MetaTagString::fromText(const char* text) {
    if (!text) return false;
    value_ = text;
    return true;
}

// ---- The fixed-width numbers ----

namespace {

// Overloads chosen by the value's type let one template serve several widths. Signed values keep
// their bits: an int32_t of -1 is written as FF FF FF FF.
bool writeValue(zu_file* f, uint8_t v) { return writeU8(f, v); }
bool writeValue(zu_file* f, uint16_t v) { return writeU16(f, v); }
bool writeValue(zu_file* f, int32_t v) { return writeU32(f, static_cast<uint32_t>(v)); }
bool writeValue(zu_file* f, int64_t v) { return writeU64(f, static_cast<uint64_t>(v)); }
bool writeValue(zu_file* f, float v) { return writeFloat(f, v); }

// Raise on a short read, as the stream's readers do.
void readValue(zu_file* f, uint8_t* v) { *v = f->read_8(); }
void readValue(zu_file* f, uint16_t* v) { *v = f->read_16(); }
void readValue(zu_file* f, int32_t* v) { *v = static_cast<int32_t>(f->read_32()); }
void readValue(zu_file* f, int64_t* v) { *v = static_cast<int64_t>(f->read_64()); }
void readValue(zu_file* f, float* v) { *v = f->read_float(); }

} // namespace

template <typename Derived, typename T, int Code>
bool MetaTagNumber<Derived, T, Code>::toBytes(zu_file* f) {
    return writeHeader(f, type_) && writeValue(f, value_);
}

template <typename Derived, typename T, int Code>
bool MetaTagNumber<Derived, T, Code>::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    readValue(f, &value_);
    return true;
}

template <typename Derived, typename T, int Code>
int MetaTagNumber<Derived, T, Code>::byteSize() {
    return headerSize(name_) + static_cast<int>(sizeof(T));
}

template <typename Derived, typename T, int Code>
MetaTag* MetaTagNumber<Derived, T, Code>::clone() const {
    auto* copy = new Derived(nullptr, &value_);
    copyIdentity(copy, *this);
    return copy;
}

// value must point to the tag's own type, not merely to some integer: a MetaTagU16 compares two
// bytes, so after compact has changed a tag's width the caller must pass the new width.
template <typename Derived, typename T, int Code>
bool MetaTagNumber<Derived, T, Code>::valueEquals(const void* value) const {
    if (!value) return false;
    T other;
    memcpy(&other, value, sizeof other);  // the caller's value may be unaligned
    return other == value_;
}

template <typename Derived, typename T, int Code>
void MetaTagNumber<Derived, T, Code>::setValue(const void* value) {
    if (value) memcpy(&value_, value, sizeof value_);
}

// The template bodies are in this source file, so other sources can link only to the versions
// instantiated here; a new number tag needs its own line.
template class MetaTagNumber<MetaTagInt, int32_t, MetaTag::kInt>;
template class MetaTagNumber<MetaTagFloat, float, MetaTag::kFloat>;
template class MetaTagNumber<MetaTagBool, uint8_t, MetaTag::kBool>;
template class MetaTagNumber<MetaTagU16, uint16_t, MetaTag::kU16>;
template class MetaTagNumber<MetaTagU8, uint8_t, MetaTag::kU8>;
template class MetaTagNumber<MetaTag64, int64_t, MetaTag::kInt64>;

// ---- MetaTagInt ----

char* MetaTagInt::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    return zu_snprintf(buffer, length, "%d", value_);
}

bool MetaTagInt::fromText(const char* text) {
    if (!text) return false;
    value_ = static_cast<int32_t>(strtol(text, nullptr, 10));
    return true;
}

// The value decides the width: 200 becomes a MetaTagU8 and 300 a MetaTagU16, while 70,000 and
// negative values answer null and stay as they are, because the small tags are unsigned. This tag
// is not deleted; the caller swaps it for the answer.
MetaTag* MetaTagInt::compact(bool flag) {
    compact_ = flag;
    if (!flag || value_ < 0 || value_ > 0xFFFF) return nullptr;
    MetaTag* small;
    if (value_ <= 0xFF) {
        uint8_t v = static_cast<uint8_t>(value_);
        small = new MetaTagU8(nullptr, &v);
    } else {
        uint16_t v = static_cast<uint16_t>(value_);
        small = new MetaTagU16(nullptr, &v);
    }
    // The flag is set separately because copyIdentity leaves it out.
    copyIdentity(small, *this);
    small->compact(true);
    return small;
}

// ---- MetaTagFloat ----

char* MetaTagFloat::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    return zu_snprintf(buffer, length, "%f", static_cast<double>(value_));
}

bool MetaTagFloat::fromText(const char* text) {
    if (!text) return false;
    value_ = static_cast<float>(strtod(text, nullptr));
    return true;
}

// ---- MetaTagBool ----

bool MetaTagBool::fromBytes(zu_file* f) {
    if (!MetaTagNumber::fromBytes(f)) return false;
    // Any nonzero byte becomes 1, so that valueEquals, which compares the stored numbers, treats
    // all true values read from a stream alike.
    value_ = value_ ? 1 : 0;
    return true;
}

char* MetaTagBool::toText(char* buffer, int length) const {
    const char* text = value_ ? "true" : "false";
    return copyText(buffer, length, text, static_cast<int>(strlen(text)));
}

bool MetaTagBool::fromText(const char* text) {
    value_ = text && text[0] != '0' && strcmp(text, "false") != 0 ? 1 : 0;
    return true;
}

// ---- MetaTagBoolArray ----

MetaTagBoolArray::MetaTagBoolArray(const char* name, const BoolArray* value)
    : MetaTag(name, kBoolArray) {
    if (value) value_.copyFrom(value);
}

bool MetaTagBoolArray::toBytes(zu_file* f) {
    // Counts of 65,536 bits and more have no stored form.
    if (value_.count() > 0xFFFF) return false;
    return writeHeader(f, type_) && value_.write(f);
}

bool MetaTagBoolArray::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    // The whole stored form is read first, so that a cut array fails
    // instead of reading as zero bits.
    uint16_t count = f->read_16();
    // A count of 0 has no bit bytes; any other has one more than its whole eights, so 7 bits take
    // 1 byte and both 8 and 9 take 2. The buffer fits the largest count, 65,535, which takes 8,192
    // bytes after the two count bytes.
    unsigned bytes = count ? count / 8u + 1u : 0u;
    char stored[2 + 65535 / 8 + 1];
    stored[0] = static_cast<char>(count & 0xFF);
    stored[1] = static_cast<char>(count >> 8);
    if (bytes) f->readAll(stored + 2, bytes);
    // The count was put back in front of the bits, low byte first, so BoolArray::read finds the
    // complete stored form in memory. value_ is untouched until the stream has delivered all of
    // it.
    zu_ram_file_class form(stored, 2 + bytes, 0);
    value_.read(&form);
    return true;
}

int MetaTagBoolArray::byteSize() { return headerSize(name_) + static_cast<int>(value_.byteSize()); }

MetaTag* MetaTagBoolArray::clone() const {
    auto* copy = new MetaTagBoolArray(nullptr, &value_);
    copyIdentity(copy, *this);
    return copy;
}

bool MetaTagBoolArray::valueEquals(const void*) const { return false; }

void MetaTagBoolArray::setValue(const void* value) {
    if (value) value_.copyFrom(static_cast<const BoolArray*>(value));
}

char* MetaTagBoolArray::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    value_.toText(buffer, static_cast<unsigned>(length - 1));
    return buffer;
}

// One character per bit: "101" gives set, clear, set, and any character other than '1' is a clear
// bit. Texts over 65,535 characters are refused because toBytes could not write the array.
bool MetaTagBoolArray::fromText(const char* text) {
    if (!text || !text[0]) return false;
    size_t n = strlen(text);
    if (n > 0xFFFF) return false;
    value_.resize(static_cast<unsigned>(n));
    for (size_t i = 0; i < n; ++i) value_.set(static_cast<unsigned>(i), text[i] == '1');
    return true;
}

// ---- MetaTagBlob ----

MetaTagBlob::MetaTagBlob(const char* name, const BlobValue* value) : MetaTag(name, kBlob) {
    if (value) assign(value->bytes, value->length);
}

MetaTagBlob::~MetaTagBlob() { zu_free(value_.bytes); }

// The tag keeps its own copy. The new buffer is filled before the old one is freed, so bytes may
// even point into the current value. A null pointer or a length of 0 or less leaves an empty blob,
// with null bytes and length 0.
void MetaTagBlob::assign(const uint8_t* bytes, int32_t length) {
    uint8_t* fresh = nullptr;
    if (length > 0 && bytes) {
        fresh = static_cast<uint8_t*>(zu_malloc(length));
        memcpy(fresh, bytes, static_cast<size_t>(length));
    } else {
        length = 0;
    }
    zu_free(value_.bytes);
    value_.bytes = fresh;
    value_.length = length;
}

// An empty blob is just the four-byte length 0 after the header; writeBytes answers true for a
// count of 0 before it looks at the null pointer.
bool MetaTagBlob::toBytes(zu_file* f) {
    return writeHeader(f, type_) && writeU32(f, static_cast<uint32_t>(value_.length)) &&
           writeBytes(f, value_.bytes, static_cast<unsigned>(value_.length));
}

bool MetaTagBlob::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    uint32_t length = f->read_32();
    // Never allocate more than the stream still holds.
    unsigned size = f->size();
    unsigned at = f->tell();
    unsigned left = size > at ? size - at : 0;
    // The first test keeps the length within the int32_t that stores it. The second refuses a
    // false length before any memory is taken: 1,000 claimed bytes with 12 left in the stream fail
    // here.
    if (length > 0x7FFFFFFF || length > left) return false;
    uint8_t* bytes = nullptr;
    if (length > 0) {
        bytes = static_cast<uint8_t*>(zu_malloc(static_cast<int>(length)));
        // Until it is stored in value_, the buffer belongs to this method alone, so it is freed
        // before the error travels on. The old value is still whole at that point.
        try {
            f->readAll(bytes, length);
        } catch (...) {
            zu_free(bytes);
            throw;
        }
    }
    zu_free(value_.bytes);
    value_.bytes = bytes;
    value_.length = static_cast<int32_t>(length);
    return true;
}

int MetaTagBlob::byteSize() { return headerSize(name_) + 4 + value_.length; }

MetaTag* MetaTagBlob::clone() const {
    auto* copy = new MetaTagBlob(nullptr, &value_);
    copyIdentity(copy, *this);
    return copy;
}

bool MetaTagBlob::valueEquals(const void*) const { return false; }

// Null empties the blob, unlike the hash and number tags, which ignore it. Setting the tag to its
// own value returns early, as it would only copy the bytes into a new buffer.
void MetaTagBlob::setValue(const void* value) {
    if (value == &value_) return;
    const auto* blob = static_cast<const BlobValue*>(value);
    if (blob)
        assign(blob->bytes, blob->length);
    else
        assign(nullptr, 0);
}

char* MetaTagBlob::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    int at = 0;
    for (int i = 0; i < value_.length && at < length - 1; ++i) {
        buffer[at++] = static_cast<char>(hexDigit(value_.bytes[i] >> 4));
        // Tested again because the buffer can end in the middle of a byte: with length 4, two
        // bytes give three digits, the second byte keeping only its high one.
        if (at < length - 1) buffer[at++] = static_cast<char>(hexDigit(value_.bytes[i] & 15));
    }
    buffer[at] = 0;
    return buffer;
}

// ---- MetaTagU16 and MetaTagU8 ----

template <typename Derived, typename T, int Code>
char* MetaTagSmall<Derived, T, Code>::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    return zu_snprintf(buffer, length, "%u", static_cast<unsigned>(this->value_));
}

template <typename Derived, typename T, int Code>
bool MetaTagSmall<Derived, T, Code>::fromText(const char* text) {
    if (!text) return false;
    // Read at 64 bits so that the range test sees the real number: 256 is refused for an 8-bit tag
    // instead of wrapping to 0.
    long long v = decimalValue(text);
    if (v < 0 || v > static_cast<long long>(std::numeric_limits<T>::max())) return false;
    this->value_ = static_cast<T>(v);
    return true;
}

// The counterpart of MetaTagInt::compact. Clearing the flag answers a 32-bit tag with the same
// value, name and id, which the caller puts in place of this one; setting it keeps this tag.
template <typename Derived, typename T, int Code>
MetaTag* MetaTagSmall<Derived, T, Code>::compact(bool flag) {
    this->compact_ = flag;
    if (flag) return nullptr;
    const int32_t v = this->value_;
    MetaTag* wide = new MetaTagInt(nullptr, &v);
    MetaTag::copyIdentity(wide, *this);
    return wide;
}

template class MetaTagSmall<MetaTagU16, uint16_t, MetaTag::kU16>;
template class MetaTagSmall<MetaTagU8, uint8_t, MetaTag::kU8>;

// ---- MetaTag64 ----

char* MetaTag64::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    return zu_snprintf(buffer, length, "%lld", static_cast<long long>(value_));
}

bool MetaTag64::fromText(const char* text) {
    if (!text) return false;
    value_ = zu_atoi64(text);
    return true;
}

// ---- MetaTagTime ----

MetaTagTime::MetaTagTime(const char* name, const zu_time* value) : MetaTag(name, kTime) {
    if (value)
        value_ = *value;
    else
        value_.now();
}

bool MetaTagTime::toBytes(zu_file* f) {
    if (!f) return false;
    bool ok = false;
    try {
        ok = writeHeader(f, type_) &&
             writeU32(f, static_cast<uint32_t>(static_cast<int32_t>(value_.sec))) &&
             writeU32(f, static_cast<uint32_t>(value_.usec));
    } catch (zu_err&) {
        ok = false;
    }
    if (!ok) META_PRINT_VERBOSE("**Zu error in MetaTagTime::toBytes()\n");
    return ok;
}

bool MetaTagTime::fromBytes(zu_file* f) {
    if (!MetaTag::fromBytes(f)) return false;
    try {
        // Both numbers are read before either is stored, so a tag cut short cannot mix new seconds
        // with old microseconds. The signed cast keeps negative seconds negative.
        int32_t sec = static_cast<int32_t>(f->read_32());
        int32_t usec = static_cast<int32_t>(f->read_32());
        value_.sec = sec;
        value_.usec = usec;
    } catch (zu_err&) {
        return false;
    }
    return true;
}

int MetaTagTime::byteSize() { return headerSize(name_) + 8; }

MetaTag* MetaTagTime::clone() const {
    auto* copy = new MetaTagTime(nullptr, &value_);
    copyIdentity(copy, *this);
    return copy;
}

bool MetaTagTime::valueEquals(const void*) const { return false; }

void MetaTagTime::setValue(const void* value) {
    if (value) value_ = *static_cast<const zu_time*>(value);
}

char* MetaTagTime::toText(char* buffer, int length) const {
    if (!buffer || length < 1) return nullptr;
    // 64 bits: seconds x 1000 leaves 32 bits after 24.8 days.
    long long ms = static_cast<long long>(value_.sec) * 1000 + value_.usec / 1000;
    return zu_snprintf(buffer, length, "%lld", ms);
}

bool MetaTagTime::fromText(const char* text) {
    if (!text) return false;
    long long ms = decimalValue(text);
    // 5,250 gives 5 seconds and 250,000 microseconds. For a negative time both parts carry the
    // sign: -1,500 gives -1 and -500,000, which toText adds up to -1,500 again.
    value_.sec = ms / 1000;
    value_.usec = static_cast<int32_t>((ms % 1000) * 1000);
    return true;
}

// ---- TagIdTable ----

namespace {

struct TagIdDefault {
    unsigned id;
    int32_t type;
    uint8_t flag1;
    const char* displayName;
};

// The id is used directly as an index, so it must stay below TagIdTable::kCount. Ids without a
// row, such as 25 to 31, keep type 0 and an empty text. The type given here decides which class
// makeSpecialTag creates.
const TagIdDefault kTagIds[] = {
    {1, MetaTag::kString, 1, "Name"},
    {2, MetaTag::kInt, 0, "Size"},
    {3, MetaTag::kString, 0, "Type"},
    {4, MetaTag::kString, 0, "Format"},
    {5, MetaTag::kString, 1, "Collection Type"},
    {6, MetaTag::kString, 0, "Part path"},
    {7, MetaTag::kHash, 0, "Part Hash"},
    {8, MetaTag::kInt, 0, "part trans"},
    {9, MetaTag::kInt, 0, "gap start"},
    {10, MetaTag::kInt, 0, "gap end"},
    {11, MetaTag::kString, 1, "Description"},
    {12, MetaTag::kInt, 0, "ping"},
    {13, MetaTag::kInt, 0, "history"},
    {14, MetaTag::kInt, 0, "pref"},
    {15, MetaTag::kInt, 0, "Port"},
    {16, MetaTag::kInt, 0, "IP"},
    {17, MetaTag::kInt, 0, "Version"},
    {18, MetaTag::kString, 0, "tempFileName"},
    {19, MetaTag::kInt, 0, "Priority"},
    {20, MetaTag::kInt, 0, "state"},
    {21, MetaTag::kInt, 0, "Availability"},
    {22, MetaTag::kInt, 0, "QTime"},
    {23, MetaTag::kInt, 0, "parts"},
    {24, MetaTag::kInt, 0, "Priority"},
    {32, MetaTag::kInt, 0, "flags"},
};

struct TagIds {
    TagIdEntry entries[TagIdTable::kCount];
    bool built = false;
};

TagIds& tagIds() {
    static TagIds table;
    return table;
}

void fillTagIds(TagIds& table) {
    // Every entry is reset before the defaults go in, so calling build again also undoes earlier
    // setDisplayName calls. The raw name is the id as a single character, the same name that
    // MetaTag::fromBytes recognises as an id.
    for (unsigned id = 0; id < TagIdTable::kCount; ++id) {
        TagIdEntry& e = table.entries[id];
        e.type = 0;
        e.flag1 = 0;
        e.flag2 = 0;
        e.displayName = "";
        e.rawName = zu_str(static_cast<char>(id));
    }
    for (const TagIdDefault& d : kTagIds) {
        TagIdEntry& e = table.entries[d.id];
        e.type = d.type;
        e.flag1 = d.flag1;
        e.displayName = d.displayName;
    }
    table.built = true;
}

} // namespace

void TagIdTable::build() { fillTagIds(tagIds()); }

TagIdEntry* TagIdTable::get(unsigned id) {
    if (id > kLastId) return nullptr;
    TagIds& table = tagIds();
    // The table fills itself on first use, so build is needed only to restore the defaults. The
    // entry returned is the shared one: a change made through it shows in later lookups.
    if (!table.built) fillTagIds(table);
    return &table.entries[id];
}

const char* TagIdTable::rawName(unsigned id) {
    TagIdEntry* e = get(id);
    return e ? e->rawName.c_str() : "";
}

void TagIdTable::setDisplayName(unsigned id, const char* text) {
    if (TagIdEntry* e = get(id)) e->displayName = text;
}

// ---- MetaTagNameMap ----

namespace {

// Case matters: "Title" and "title" are different keys, so kNameMap needs a row for each spelling
// that is to be found.
struct ByteOrder {
    bool operator()(const zu_str& a, const zu_str& b) const {
        return strcmp(a.c_str(), b.c_str()) < 0;  // strcmp compares unsigned bytes
    }
};

using NameMap = std::map<zu_str, zu_str, ByteOrder>;

NameMap& nameMap() {
    static NameMap map;
    return map;
}

struct NameMapDefault {
    const char* rawName;
    const char* key;
    const char* text;
};

const NameMapDefault kNameMap[] = {
    {"0", "complete", "Complete"},
    {"Publisher", "publisher", "Publisher"},
    {"Date", "date", "Date"},
    {"Length", "length", "Length"},
    {"length", "length", "Length"},
    {"MD5 Hash", "rawAudioMD5", "Raw Audio MD5"},
    {"Artist", "artist", "Artist"},
    {"Album", "album", "Album"},
    {"title", "title", "Title"},
    {"Title", "title", "Title"},
    {"Vendor", "vendor", "Vendor"},
    {"Num Channels", "numChannels", "Num Channels"},
    {"Sample Rate", "sampleRate", "Sample Rate"},
    {"Bits per Sample", "bitsPerSample", "Bits per Sample"},
    {"Codec", "codec", "Codec"},
    {"codec", "codec", "Codec"},
    {"Bitrate", "bitrate", "Bitrate"},
    {"bitrate", "bitrate", "Bitrate"},
    {"Width", "width", "Width"},
    {"Height", "height", "Height"},
    {"Framerate", "framerate", "Framerate"},
};

} // namespace

// An unknown name gives an empty text and not null, so contains is the way to tell it from a known
// name with an empty text. The pointer is good only until the next fill.
const char* MetaTagNameMap::lookup(const char* rawName) {
    const NameMap& map = nameMap();
    auto it = map.find(zu_str(rawName));
    return it == map.end() ? "" : it->second.c_str();
}

bool MetaTagNameMap::contains(const char* rawName) {
    const NameMap& map = nameMap();
    return map.find(zu_str(rawName)) != map.end();
}

// Emptying the map first lets a later call replace the texts, for instance after the string table
// has changed. Before the first call no name is known, and displayName falls back to the raw name
// for tags without an id.
void MetaTagNameMap::fill() {
    NameMap& map = nameMap();
    map.clear();
    XMLStringTable& texts = XMLStringTable::instance();
    for (const NameMapDefault& d : kNameMap) map[zu_str(d.rawName)] = zu_str(texts.lookup(d.key, d.text));
}

int MetaTagNameMap::count() { return static_cast<int>(nameMap().size()); }
