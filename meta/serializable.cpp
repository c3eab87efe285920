/*
 * Turns fields and lists of records into little-endian bytes on a stream. The number writers split
 * a value into bytes and end in writeBytes, which turns a short write into false. The public list
 * writers pick the disk or the network form and share two walks, one without a lock and one under
 * the list's mutex; both put the item count before the items.
 */
#include "meta/serializable.h"

#include <cstring>

#include "meta/report.h"
#include "base/list.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

Serializable::~Serializable() = default;

namespace {

// The count goes out ahead of the items, so the list is walked once just for counting.
int countItems(LL* list) {
    int n = 0;
    LLIterator it(list);
    while (it.next()) ++n;
    return n;
}

// Walks the list without a lock; network picks the form.
bool saveItems(zu_file* f, LL* list, bool network) {
    if (!f || !list) return false;
    if (!writeU32(f, static_cast<uint32_t>(countItems(list)))) return false;
    LLIterator it(list);
    while (void* item = it.next()) {
        auto* s = static_cast<Serializable*>(item);
        if (!(network ? s->toNetwork(f) : s->toDisk(f))) {
            META_PRINT_ERROR("ERROR: Serializable::saveList()3\n");
            return false;
        }
    }
    return true;
}

bool saveItemsLocked(zu_file* f, LLsafe* list, bool network) {
    if (!f || !list) return false;
    // The lock covers the count as well as the walk: an item added between the two would make the
    // written count wrong.
    zu_mutex_guard lock(list->mutex);
    bool ok = true;
    try {
        if (!writeU32(f, static_cast<uint32_t>(countItems(list)))) return false;
        LLIterator it(list);
        while (void* item = it.next()) {
            auto* s = static_cast<Serializable*>(item);
            if (!(network ? s->toNetwork(f) : s->toDisk(f))) {
                if (network)
                    META_PRINT_ERROR("ERROR: Serializable::saveList()2\n");
                else
                    META_PRINT_ERROR("ERROR: Serializable::saveList()\n");
                ok = false;
            }
        }
    } catch (zu_err&) {
        // A raised error ends the walk, unlike an item that answers false, and becomes a false
        // result here; in saveItems it passes on to the caller.
        ok = false;
    }
    return ok;
}

} // namespace

bool Serializable::saveList(zu_file* f, LL* list) { return saveItems(f, list, false); }

bool Serializable::saveListNetwork(zu_file* f, LL* list) { return saveItems(f, list, true); }

bool Serializable::saveListLocked(zu_file* f, LLsafe* list) {
    return saveItemsLocked(f, list, false);
}

bool Serializable::saveListNetworkLocked(zu_file* f, LLsafe* list) {
    return saveItemsLocked(f, list, true);
}

int Serializable::listByteSize(LL* list) {
    int size = 4;
    if (!list) return size;
    LLIterator it(list);
    while (void* item = it.next()) size += static_cast<Serializable*>(item)->byteSize();
    return size;
}

bool writeBytes(zu_file* f, const void* bytes, unsigned n) {
    if (!f) return false;
    // An empty value may therefore come with a null pointer.
    if (n == 0) return true;
    return f->write(bytes, n) == static_cast<int>(n);
}

bool writeU8(zu_file* f, uint8_t v) { return writeBytes(f, &v, 1); }

bool writeU16(zu_file* f, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return writeBytes(f, b, 2);
}

bool writeU32(zu_file* f, uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return writeBytes(f, b, 4);
}

bool writeU64(zu_file* f, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return writeBytes(f, b, 8);
}

bool writeFloat(zu_file* f, float v) {
    uint32_t bits;
    // Copies the bit pattern, where a cast would convert the number: 1.0 is 0x3F800000 and goes
    // out as 00 00 80 3F.
    memcpy(&bits, &v, sizeof bits);
    return writeU32(f, bits);
}
