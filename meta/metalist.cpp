/*
 * Moves lists of records between memory, streams and files. Both read directions go through
 * readElements, which makes each record with newElement and hands it over with add, so an override
 * of either takes part in reading. loadFile adds a rollback and a second try on the backup file to
 * the disk reader; saveFile writes either directly or through the crash-safe file. Elements are
 * shared by pointer, so deleting one that another list still holds leaves that list with a
 * dangling pointer.
 */
#include "meta/metalist.h"

#include "library/safe_file.h"
#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

Meta* asMeta(void* item) { return static_cast<Meta*>(item); }

// The smallest element form: a record's u32 tag count.
constexpr unsigned kSmallestElement = 4;

// The bytes after the read position; false when the stream cannot say (a
// socket answers size 0).
bool bytesLeft(zu_file* f, unsigned* left) {
    unsigned size = f->size(), at = f->tell();
    if (size == 0 && !f->is_memory()) return false;
    *left = size > at ? size - at : 0;
    return true;
}

// Reads a whole list file through memory (a disk file read one field at a
// time costs a system call per field). Bytes after the last element fail
// the read: the file is not what was saved.
bool fromDiskInMemory(MetaList* list, zu_file* f) {
    unsigned n = f->size();
    // The memory file takes an int size, so a size of 0 or one above 2^31 - 1 is read straight
    // from the stream, with the same demand that the read ends where the file ends.
    if (n == 0 || n > 0x7FFFFFFF) return list->fromDisk(f) && f->tell() == f->size();
    zuSelfCleaningRamFile bytes(static_cast<int>(n), 0);
    try {
        f->seek(0);
        f->readAll(bytes.memory_at(0), n);
    } catch (zu_err&) {
        // readAll may have moved the position before it failed, so the direct read must start
        // again at the first byte.
        f->seek(0);
        return list->fromDisk(f);  // reports the failure as a read does
    }
    if (!list->fromDisk(&bytes)) return false;
    if (bytes.tell() != n) {
        META_PRINT_ERROR("ERROR: MetaList::fromDisk()\n");
        return false;
    }
    return true;
}

// Unlinks and deletes the elements after the first before.
void dropAfter(MetaList* list, int before) {
    MetaList added;
    LLIterator it(list->elements());
    it.skip(before);
    while (void* item = it.next()) added.add(asMeta(item));
    // Unlinking comes before deleting: removeAll finds the elements by pointer, and the list must
    // not be left holding deleted ones.
    list->removeAll(&added);
    added.deleteAll();
}

} // namespace

MetaList::MetaList() = default;

MetaList::~MetaList() { list_.clear(); }

bool MetaList::toNetwork(zu_file* f) {
    if (!f) return false;
    try {
        return saveListNetwork(f, &list_);
    } catch (zu_err&) {
        return false;
    }
}

bool MetaList::toDisk(zu_file* f) {
    if (!f) return false;
    try {
        return writeU8(f, kFileFormat) && saveList(f, &list_);
    } catch (zu_err&) {
        return false;
    }
}

bool MetaList::readElements(zu_file* f, bool network) {
    if (!f) return false;
    uint32_t count;
    try {
        // The format byte exists only on disk, so the network reader must start at the count. A
        // wrong byte, or a stream that ends here, fails without a message.
        if (!network && f->read_8() != kFileFormat) return false;
        count = f->read_32();
    } catch (zu_err&) {
        return false;
    }
    // A count the bytes left cannot hold (a flipped top bit, a cut file) is
    // refused before anything is made.
    unsigned left = 0;
    // With 10 bytes left, at most 10 / 4 = 2 elements can follow, so a count of 3 is refused.
    // Dividing avoids the 32-bit overflow that count * 4 could have.
    if (count > 0x7FFFFFFFu || (bytesLeft(f, &left) && count > left / kSmallestElement)) {
        META_PRINT_VERBOSE("meta #:%u, n=%d\n", count, 0);
        if (network)
            META_PRINT_VERBOSE("ERROR: MetaList::fromNetwork()\n");
        else
            META_PRINT_ERROR("ERROR: MetaList::fromDisk()\n");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Meta* element = newElement();
        bool ok;
        try {
            ok = network ? element->fromNetwork(f) : element->fromDisk(f);
        } catch (zu_err&) {
            ok = false;
        }
        if (!ok) {
            // This element is not in the list yet, so nothing else would delete it; those added
            // earlier stay for the caller to keep or drop.
            delete element;
            META_PRINT_VERBOSE("meta #:%u, n=%u\n", count, i);
            if (network)
                META_PRINT_VERBOSE("ERROR: MetaList::fromNetwork()\n");
            else
                META_PRINT_ERROR("ERROR: MetaList::fromDisk()\n");
            return false;
        }
        add(element);
    }
    return true;
}

bool MetaList::fromNetwork(zu_file* f) { return readElements(f, true); }

bool MetaList::fromDisk(zu_file* f) { return readElements(f, false); }

int MetaList::byteSize() { return listByteSize(&list_); }

Meta* MetaList::newElement() { return new Meta(); }

bool MetaList::loadFile(const char* path) {
    if (!path) return false;
    int before = count();
    zu_safe_file safe(path, ZU_OPEN_READ);
    bool readMain = false;
    if (zu_file* f = safe.file()) readMain = fromDiskInMemory(this, f);
    bool result = readMain;
    if (!readMain) {
        // What a failed read added goes; what the list held stays.
        dropAfter(this, before);
        if (zu_unix_file_class* backup = zu_open(safe.backupPath().c_str(), ZU_OPEN_READ)) {
            result = fromDiskInMemory(this, backup);
            delete backup;
        }
    }
    if (readMain)
        safe.commit();
    else
        safe.discard();
    return result;
}

bool MetaList::saveFile(const char* path, bool safe) {
    if (!path) return false;
    if (!safe) {
        zu_unix_file_class* f = zu_open(path, ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
        if (!f) return false;
        bool ok = toDisk(f);
        delete f;
        return ok;
    }
    zu_safe_file file(path, ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
    if (!file.file()) return false;
    if (!toDisk(file.file())) {
        file.discard();
        return false;
    }
    return file.commit();
}

void MetaList::copyFrom(const MetaList* other) {
    if (!other || other == this) return;
    list_.clear();
    noteChanged();
    LLIterator it(const_cast<LL*>(&other->list_));
    while (void* item = it.next()) {
        // newElement gives the record class of this list, not of other, and the virtual copyFrom
        // fills it, so the two lists share no records.
        Meta* copy = newElement();
        copy->copyFrom(asMeta(item));
        add(copy);
    }
}

void MetaList::appendAll(MetaList* other) {
    // Counted even when other is null: an extra count only makes the list look changed, while a
    // missed one would hide a change from an index.
    noteChanged();
    if (other) list_.appendAll(&other->list_);
}

void MetaList::add(Meta* element) {
    noteChanged();
    if (element) list_.append(element);
}

void MetaList::appendFromList(LL* list) {
    noteChanged();
    if (list) list_.appendAll(list);
}

void MetaList::removeAll(MetaList* other) {
    noteChanged();
    if (other) list_.removeAll(&other->list_);
}

void MetaList::clear() {
    noteChanged();
    list_.clear();
}

void MetaList::compactAll() {
    LLIterator it(&list_);
    while (void* item = it.next()) asMeta(item)->compactTags();
}

void MetaList::uncompactAll() {
    LLIterator it(&list_);
    while (void* item = it.next()) asMeta(item)->uncompactTags();
}

void MetaList::deleteAll() {
    // The walk follows the list's own links, which stay in place until clear, so the records can
    // be deleted on the way.
    LLIterator it(&list_);
    while (void* item = it.next()) delete asMeta(item);
    list_.clear();
    noteChanged();
}

void MetaList::printAll() {
    int i = 0;
    LLIterator it(&list_);
    while (void* item = it.next()) {
        META_PRINT("\nMeta (%d)", i++);
        asMeta(item)->printTags();
    }
}
