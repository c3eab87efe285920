// Meta: a record made of an owned list of tags, in insertion order; the
// base of file, peer, server and serverless index records.
//
// Byte form, the same on disk and on the wire: u32 tag count, then the
// tags (meta/tag.h). Every operation that removes a tag deletes it; the
// destructor deletes them all.
//
// Readers of values check the tag's type: a tag of the name with another
// type counts as absent (a peer or a damaged file decides the types, and a
// value is never read through the wrong class). The integer readers take
// the 32-bit integer tag and widen the one- and two-byte tags compaction
// makes. The setters that take a type code replace a same-named tag of
// another type instead of writing through it.
//
// No lock: one thread uses a record at a time.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "meta/serializable.h"
#include "meta/tag.h"

class Meta : public Serializable {
public:
    // The shortest byte form of a tag: a type byte with the id-name bit and
    // one id byte (an empty short string carries no value bytes).
    static constexpr unsigned kMinTagBytes = 2;

    Meta();
    // An empty record, then copyFrom(&other).
    Meta(const Meta& other);
    Meta& operator=(const Meta& other);
    ~Meta() override;

    // Virtual operations in the system's order.
    bool toNetwork(zu_file* f) override;
    // False on the first tag that cannot be read, keeping the tags before
    // it; "ERROR: Meta::fromNetwork()\n" on the verbose output. A tag count
    // of 2^31 or more, or one that the bytes left cannot hold, is refused
    // the same way before any tag is read.
    bool fromNetwork(zu_file* f) override;
    bool toDisk(zu_file* f) override;
    // As fromNetwork, with "ERROR: Meta::fromDisk()\n" on the error output.
    bool fromDisk(zu_file* f) override;
    // 4 + the tags' byteSize.
    int byteSize() override;
    // Replaces the tags by clones of other's; nothing for null or itself.
    virtual void copyFrom(const Meta* other);
    // compact(true) / compact(false) on every tag; a replacement takes the
    // old tag's place.
    virtual void compactTags();
    virtual void uncompactTags();
    // Removes the tags that must not leave this client before a record is
    // published or offered (the rule is in filemeta.cpp, beside the special
    // ids it names).
    static void stripForPublish(Meta* record);

    // The first tag whose raw name equals name bytewise, or null.
    MetaTag* findTag(const char* name) const;
    // Appends; the record owns the tag from now on. Null is ignored.
    void addTag(MetaTag* tag);
    // Deletes the first tag of the name; nothing when there is none.
    void removeTag(const char* name);
    // Deletes every tag of the name and type code whose valueEquals holds.
    void removeTagsWithValue(const char* name, const void* value, int type);
    void clearTags();

    // Sets the first tag of the name to the value, a pointer to the type's
    // value; a tag of the name with another type is replaced in its place
    // by a new tag of the type. False when no tag has the name.
    bool setTagValue(const char* name, const void* value, int type);
    // setTagValue, or appends MetaTag::makeTag(type, name, value).
    void setOrAddTag(const char* name, const void* value, int type);
    // The same for special id 1..32, of the table's type.
    void setSpecialTag(unsigned id, const void* value);

    // The value pointer of the first tag of the name when it has the type
    // (any string code counts as 2); null otherwise.
    const void* tagValue(const char* name, int type) const;
    // The first tag of the name as a 32-bit integer (8- and 16-bit tags
    // widened); false, out untouched, when it is absent or not an integer.
    bool getIntTag(const char* name, int32_t* out) const;
    // The same for one tag (null: false).
    static bool intValueOf(const MetaTag* tag, int32_t* out);
    int32_t intTag(const char* name) const;  // 0 when absent
    float floatTag(const char* name) const;  // 0 unless a float tag
    // The first tag's toText; an empty text when there is no such tag.
    char* tagText(const char* name, char* buffer, int length) const;
    char* specialTagText(unsigned id, char* buffer, int length) const;
    // "%s: %s\n" with the display name and text of every tag, on the console.
    void printTags() const;
    // For every tag of other: deletes the first tag of its name here, then
    // appends a clone. Nothing for null or itself.
    void mergeTags(const Meta* other);
    // False when a tag of the name exists; else appends a new one (class
    // default value) and answers true.
    bool createTag(const char* name, int type);

    // The tags, for walking in order (items are MetaTag*).
    LL* tags() { return &tags_; }
    const LL* tags() const { return &tags_; }
    int tagCount() const { return tags_.count(); }
    MetaTag* tagAt(int index) const;

private:
    bool readTags(zu_file* f, bool network);

    LL tags_;
};
