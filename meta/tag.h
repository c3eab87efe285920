// MetaTag: one named, typed value of a record (a file's name or size, a
// peer's nickname, a server's user count), with the one byte form used on
// disk and on the wire:
//
//   u8 type byte    bits 0..6 the type code; bit 7: the name is one id byte
//   name            with bit 7 one byte (0 = the empty name), else string16
//   value           by type code (see the classes below)
//
// A record owns its tags; a tag is never shared (copying a record clones
// them). Compaction (compact(true)) makes a tag write its short forms: a
// one-byte id in place of the name, strings of at most 16 bytes with the
// length in the type byte (codes 16..32), and, through the replacement tag
// it answers, 32-bit integers as one or two bytes.
//
// TagIdTable holds the 33 special ids: the tag whose name is the single
// byte n (1..32) is special tag n. MetaTagNameMap gives the texts shown for
// raw tag names. Both are filled on the main thread during start-up and
// only read afterwards; tags themselves have no lock (one thread uses a
// record at a time).
#pragma once

#include <cstdint>

#include "base/boolarray.h"
#include "base/hash128.h"
#include "meta/serializable.h"
#include "zumin/string/zustring.h"
#include "zumin/time.h"

// The value of a blob tag. The tag owns the bytes (null when length is 0).
struct BlobValue {
    int32_t length;
    uint8_t* bytes;
};

class MetaTag : public Serializable {
public:
    // Type codes; a string tag reads and holds 2, its short wire form is
    // written with 16 + the value's length.
    enum : int {
        kHash = 1,
        kString = 2,
        kInt = 3,
        kFloat = 4,
        kBool = 5,
        kBoolArray = 6,
        kBlob = 7,
        kU16 = 8,
        kU8 = 9,
        kInt64 = 10,
        kTime = 11,
        kShortString = 16,  // 16..32: 0 to 16 bytes, no length field
        kShortStringLast = 32,
    };
    // First bytes of a name that keep a tag private (see isPublishable).
    enum : uint8_t { kMarkerNotPublished = 0xFC, kMarkerSigned = 0xFD, kMarkerPrivate = 0xFE };

    ~MetaTag() override;
    MetaTag(const MetaTag&) = delete;
    MetaTag& operator=(const MetaTag&) = delete;

    // Virtual operations in the system's order. The wire form is the byte
    // form; toDisk / fromDisk are toBytes / fromBytes.
    bool toNetwork(zu_file* f) override;
    bool fromNetwork(zu_file* f) override;
    bool toDisk(zu_file* f) final;
    bool fromDisk(zu_file* f) final;
    // Writes the type byte and the name; every class writes its value after.
    virtual bool toBytes(zu_file* f);
    // Reads the name (the type byte has been read by readTag); every class
    // reads its value after. False, with nothing more read, when the name
    // cannot be read.
    virtual bool fromBytes(zu_file* f);
    // The full (not compact-name) form: an upper bound of what toBytes writes.
    int byteSize() override = 0;
    // Same class, name, value and special id; the id-name flag is clear.
    virtual MetaTag* clone() const = 0;
    virtual bool valueEquals(const void* value) const = 0;
    // Points at the value held (see each class).
    virtual const void* value() const = 0;
    // Copies the value from a pointer to the class's value type.
    virtual void setValue(const void* value) = 0;
    // The value as text in the buffer (at most length - 1 characters, always
    // terminated); answers the buffer, null for a null buffer or length < 1.
    virtual char* toText(char* buffer, int length) const = 0;
    virtual bool fromText(const char* text);
    // Stores the flag; answers a replacement tag that takes this one's place
    // in its record (the record deletes this one), or null.
    virtual MetaTag* compact(bool flag);

    // A new tag of the class chosen by the low 7 bits of the code; bit 7
    // sets the id-name flag. Null, with "ERROR: unknown type
    // MetaTag::makeTag() %d\n" on the error output, for an unknown code.
    static MetaTag* makeTag(int type, const char* name, const void* value);
    // The class and raw name of the special id (TagIdTable); null for an id
    // above 32 and (through makeTag's error) for the ids without a type.
    static MetaTag* makeSpecialTag(unsigned id, const void* value);
    // One whole tag from the stream, or null (the partly read tag deleted).
    static MetaTag* readTag(zu_file* f);
    // 2 for every string code (16..32 included), else the code.
    static int baseType(int type);

    const zu_str& name() const { return name_; }
    int type() const { return type_; }
    int specialId() const { return specialId_; }
    void setSpecialId(int id) { specialId_ = id; }
    bool isCompact() const { return compact_; }
    bool hasIdName() const { return idName_; }

    // The text shown for the tag: the special id's display name, else the
    // name map's text for the raw name, else the name without its marker
    // byte, else the raw name. Points into the table, the map or the name.
    const char* displayName() const;

    // Properties carried by the first byte of the name (0xFC, 0xFD, 0xFE).
    bool isPublishable() const;
    bool firstMarkerFlag() const;
    bool hasNameMarker() const;
    void setPublishable(bool value);
    void setFirstMarkerFlag(bool value);
    // Flags of the tag's TagIdTable entry; 1 when it has no special id.
    int tableFlag1() const;
    int tableFlag2() const;

protected:
    MetaTag(const char* name, int type);
    // The header with a given type code (strings pick theirs by form).
    bool writeHeader(zu_file* f, int type);
    // The name and special id of from, for clones and replacement tags.
    static void copyIdentity(MetaTag* to, const MetaTag& from);
    // Rewrites the marker byte for the two properties.
    void setMarker(bool publishable, bool firstFlag);

    bool compact_ = false;
    bool idName_ = false;
    int32_t specialId_ = 0;
    zu_str name_;
    int32_t type_;
};

// The marker byte followed by the name.
zu_str makeMarkedTagName(uint8_t marker, const char* name);

// Type 1: 16 raw bytes. value(): the Hash128.
class MetaTag128 : public MetaTag {
public:
    MetaTag128(const char* name, const Hash128* value);
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return &value_; }
    void setValue(const void* value) override;
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;

private:
    Hash128 value_;
};

// Type 2: string16 (u16 length, bytes), or in the compact form of at most
// 16 bytes the raw bytes with type code 16 + length. The value keeps at
// most 256 characters. value(): the characters, a C string.
class MetaTagString : public MetaTag {
public:
    enum : int { kMaxLength = 256 };
    MetaTagString(const char* name, const char* value, int type = kString);
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return value_.c_str(); }
    void setValue(const void* value) override;
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;

private:
    bool shortForm() const;
    zu_str value_;
};

// The classes whose value is one fixed-width number, written little-endian
// after the header: the value's read, write, size, copy and comparison.
template <typename Derived, typename T, int Code>
class MetaTagNumber : public MetaTag {
public:
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return &value_; }
    void setValue(const void* value) override;

protected:
    MetaTagNumber(const char* name, const T* value) : MetaTag(name, Code), value_(value ? *value : T()) {}
    T value_;
};

// Type 3: 4 bytes, signed. value(): the int32_t. compact(true) answers a
// MetaTagU8 for 0..255 and a MetaTagU16 for 256..65535.
class MetaTagInt : public MetaTagNumber<MetaTagInt, int32_t, MetaTag::kInt> {
public:
    MetaTagInt(const char* name, const int32_t* value) : MetaTagNumber(name, value) {}
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;
    MetaTag* compact(bool flag) override;
};

// Type 4: an IEEE-754 single. value(): the float.
class MetaTagFloat : public MetaTagNumber<MetaTagFloat, float, MetaTag::kFloat> {
public:
    MetaTagFloat(const char* name, const float* value) : MetaTagNumber(name, value) {}
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;
};

// Type 5: one byte, 0 false; any other byte reads as 1. value(): the byte.
class MetaTagBool : public MetaTagNumber<MetaTagBool, uint8_t, MetaTag::kBool> {
public:
    MetaTagBool(const char* name, const uint8_t* value) : MetaTagNumber(name, value) {}
    bool fromBytes(zu_file* f) override;
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;
};

// Type 6: the BoolArray stored form (u16 bit count n, then n / 8 + 1 bytes
// when n > 0). value(): the BoolArray.
class MetaTagBoolArray : public MetaTag {
public:
    MetaTagBoolArray(const char* name, const BoolArray* value);
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return &value_; }
    void setValue(const void* value) override;
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;

private:
    BoolArray value_;
};

// Type 7: u32 length L, then L bytes. value(): the BlobValue.
class MetaTagBlob : public MetaTag {
public:
    MetaTagBlob(const char* name, const BlobValue* value);
    ~MetaTagBlob() override;
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return &value_; }
    void setValue(const void* value) override;
    char* toText(char* buffer, int length) const override;

private:
    void assign(const uint8_t* bytes, int32_t length);
    BlobValue value_{0, nullptr};
};

// The one- and two-byte unsigned integers that compaction makes of small
// 32-bit ones: decimal text, and compact(false) answers the MetaTagInt.
template <typename Derived, typename T, int Code>
class MetaTagSmall : public MetaTagNumber<Derived, T, Code> {
public:
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;
    MetaTag* compact(bool flag) override;

protected:
    using MetaTagNumber<Derived, T, Code>::MetaTagNumber;
};

// Type 8: 2 bytes, unsigned. value(): the uint16_t.
class MetaTagU16 : public MetaTagSmall<MetaTagU16, uint16_t, MetaTag::kU16> {
public:
    MetaTagU16(const char* name, const uint16_t* value) : MetaTagSmall(name, value) {}
};

// Type 9: 1 byte, unsigned. value(): the uint8_t.
class MetaTagU8 : public MetaTagSmall<MetaTagU8, uint8_t, MetaTag::kU8> {
public:
    MetaTagU8(const char* name, const uint8_t* value) : MetaTagSmall(name, value) {}
};

// Type 10: 8 bytes, signed. value(): the int64_t.
class MetaTag64 : public MetaTagNumber<MetaTag64, int64_t, MetaTag::kInt64> {
public:
    MetaTag64(const char* name, const int64_t* value) : MetaTagNumber(name, value) {}
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;
};

// Type 11: a duration, i32 seconds then i32 microseconds; its text is in
// milliseconds. A null initial value takes the current clock reading.
// value(): the zu_time.
class MetaTagTime : public MetaTag {
public:
    MetaTagTime(const char* name, const zu_time* value);
    bool toBytes(zu_file* f) override;
    bool fromBytes(zu_file* f) override;
    int byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    const void* value() const override { return &value_; }
    void setValue(const void* value) override;
    char* toText(char* buffer, int length) const override;
    bool fromText(const char* text) override;

private:
    zu_time value_;
};

// One special id: the class makeSpecialTag builds, two flags and the names.
struct TagIdEntry {
    int32_t type = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    zu_str displayName;
    zu_str rawName;  // the id byte as a one-character text; "" for id 0
};

class TagIdTable {
public:
    enum : unsigned { kCount = 33, kLastId = 32 };
    // Sets every entry to its built-in contents (display names included).
    // The table builds itself on first use as well.
    static void build();
    // The entry of id 0..32; null above.
    static TagIdEntry* get(unsigned id);
    // The raw name of id 0..32; "" above.
    static const char* rawName(unsigned id);
    // Replaces the display name of id 0..32 (the UI string table's refresh).
    static void setDisplayName(unsigned id, const char* text);
};

// Raw tag name -> text shown for it, ordered bytewise.
class MetaTagNameMap {
public:
    // The text for the name, or "" when the map has none. Never adds.
    static const char* lookup(const char* rawName);
    static bool contains(const char* rawName);
    // Empties the map and adds its 21 entries, each the UI string table's
    // text for its key or the built-in text.
    static void fill();
    static int count();
};
