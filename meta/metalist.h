// MetaList: a list of records with one file form and one network form, and
// the crash-safe load and save of list files ("known.met", "server.met",
// "friend.met").
//
//   disk     u8 0x0E, u32 element count, the elements' disk forms
//   network  u32 element count, the elements' network forms
//
// The list does not own its elements: clear, removeAll and the destructor
// only unlink them, deleteAll deletes them. Subclasses override newElement
// so that reading and copying build their record class.
//
// A list file is written to name + ".tmp", flushed to disk and renamed over
// the name, the previous file kept as name + ".bak" (library/safe_file.h);
// a load that cannot read the file reads the ".bak" copy. A failed load or
// save leaves both files as they were.
//
// No lock: one thread uses a list at a time.
#pragma once

#include "base/list.h"
#include "meta/meta.h"
#include "meta/serializable.h"

class XMLNode;

class MetaList : public Serializable {
public:
    enum : uint8_t { kFileFormat = 0x0E };

    MetaList();
    ~MetaList() override;  // unlinks only
    MetaList(const MetaList&) = delete;
    MetaList& operator=(const MetaList&) = delete;

    // Virtual operations in the system's order.
    bool toNetwork(zu_file* f) override;
    // False at the first element that cannot be read (it is deleted; those
    // before it stay), with "meta #:%d, n=%d\n" and
    // "ERROR: MetaList::fromNetwork()\n" on the verbose output.
    bool fromNetwork(zu_file* f) override;
    bool toDisk(zu_file* f) override;
    // False without a message when the first byte is not 0x0E; else as
    // fromNetwork, with "ERROR: MetaList::fromDisk()\n" on the error output.
    // Both refuse, before reading an element, a count of 2^31 or more and
    // one the bytes left in a sized stream cannot hold (4 bytes at least
    // per element).
    bool fromDisk(zu_file* f) override;
    // 4 + the elements' byteSize: the network form (the disk form is one
    // byte longer).
    int byteSize() override;
    // A new empty element of the list's record class.
    virtual Meta* newElement();
    // Reads path, or path + ".bak" when path cannot be read whole; true
    // when one of them was. A count the bytes left cannot hold, a damaged
    // element or bytes after the last element fail a read. The
    // elements a failed read of path added are deleted: the list keeps what
    // it held before. Only a whole read of path refreshes the ".bak". Never
    // raises.
    virtual bool loadFile(const char* path);
    // Writes the disk form; with safe through the crash-safe file, else
    // straight into path. True only once the data is in place.
    virtual bool saveFile(const char* path, bool safe);
    // Unlinks its own elements, then appends a newElement copy of each of
    // other's. Nothing for null or itself.
    virtual void copyFrom(const MetaList* other);
    // Appends other's element pointers (shared, not copied).
    virtual void appendAll(MetaList* other);
    virtual void add(Meta* element);  // null ignored
    virtual void appendFromList(LL* list);
    // Unlinks every element other holds (by pointer). Nothing for null.
    virtual void removeAll(MetaList* other);
    virtual void clear();
    virtual void compactAll();
    virtual void uncompactAll();

    void deleteAll();
    // Deletes every element, then reads the list's network form from the
    // element's hex text, decoded up to the first pair that is not two
    // upper-case hex digits; true when a list was read. An element without
    // such text leaves the list empty. (With the XML helpers in
    // meta/xmlrecord.cpp.)
    bool loadFromXmlNode(XMLNode* node);
    // "\nMeta (%d)" and the element's tags, for every element.
    void printAll();

    int count() const { return list_.count(); }
    Meta* get(int index) const { return static_cast<Meta*>(list_.get(index)); }
    // The elements, for walking in order (items are Meta*). Whoever adds
    // or removes through it calls noteChanged() after.
    LL* elements() { return &list_; }
    // Counts changes of the elements (every operation above that adds or
    // removes one counts), so that a subclass's index knows it is behind.
    void noteChanged() { ++changes_; }
    uint64_t changes() const { return changes_; }

private:
    bool readElements(zu_file* f, bool network);

    LL list_;
    uint64_t changes_ = 0;
};
