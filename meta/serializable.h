// Serializable: the byte form of every stored or sent record, list and tag.
//
// Integers are little-endian at their own width, written field by field;
// nothing is padded or aligned. Readers answer false on bad or short data
// and never raise; writers answer false when the stream did not take every
// byte. The list writers walk an LL of Serializable items (stored in the
// list as the Serializable subclass pointers; single inheritance keeps the
// address). No state, no lock: one thread uses a record at a time.
#pragma once

#include <cstdint>

class LL;
class LLsafe;
class zu_file;

class Serializable {
public:
    virtual ~Serializable();

    // Virtual operations in the system's order.
    virtual bool toNetwork(zu_file* f) = 0;
    virtual bool fromNetwork(zu_file* f) = 0;
    virtual bool toDisk(zu_file* f) = 0;
    virtual bool fromDisk(zu_file* f) = 0;
    // Bytes of the form (an upper bound where a form can come out shorter).
    virtual int byteSize() = 0;

    // u32 item count, then every item's disk / network form. Stops at the
    // first item that fails, with "ERROR: Serializable::saveList()3\n" on
    // the error output. Base-library errors reach the caller.
    static bool saveList(zu_file* f, LL* list);
    static bool saveListNetwork(zu_file* f, LL* list);
    // The same under the list's own mutex, held for the whole write; a
    // failing item makes the result false but the rest are still written.
    static bool saveListLocked(zu_file* f, LLsafe* list);
    static bool saveListNetworkLocked(zu_file* f, LLsafe* list);
    // 4 + the items' byteSize.
    static int listByteSize(LL* list);
};

// Little-endian writers of one field: true when the stream took every byte.
bool writeU8(zu_file* f, uint8_t v);
bool writeU16(zu_file* f, uint16_t v);
bool writeU32(zu_file* f, uint32_t v);
bool writeU64(zu_file* f, uint64_t v);
bool writeFloat(zu_file* f, float v);
bool writeBytes(zu_file* f, const void* bytes, unsigned n);
