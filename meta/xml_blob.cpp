// A record kept in an XML tree as the hex text of its network form, and the
// two blob accessors of XMLNode built on it. They live with the records
// rather than with the tree, so that the tree itself needs nothing above
// the base library.
#include "meta/xml_blob.h"

#include <vector>

#include "base/texthelpers.h"
#include "base/xml.h"
#include "meta/serializable.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

bool recordFromHex(const char* text, Serializable* record) {
    if (!text || !record) return false;
    // Only whole pairs of hex digits are a stored form; anything else was
    // not written by hexOfRecord and must not reach the record's reader.
    const unsigned length = static_cast<unsigned>(zu_strlen(text));
    if (length % 2) return false;
    for (unsigned i = 0; i < length; ++i)
        if (hexValue(text[i]) < 0) return false;
    // The reader sees exactly the stored bytes: a form cut short fails
    // rather than reading a padding byte. Zero-filled, so no byte of the
    // buffer is ever uninitialised.
    std::vector<char> bytes(length / 2 + 1, 0);
    hexToBytes(text, reinterpret_cast<uint8_t*>(bytes.data()));
    zu_ram_file_class ram(bytes.data(), length / 2, 0);
    try {
        return record->fromNetwork(&ram);
    } catch (zu_err&) {
        return false;
    }
}

bool hexOfRecord(Serializable* record, zu_str* out) {
    if (!record || !out) return false;
    zuSelfCleaningRamFile ram(0, 1024);
    try {
        if (!record->toNetwork(&ram)) return false;
    } catch (zu_err&) {
        return false;
    }
    // The bytes written, not the buffer's initial length.
    bytesToHex(ram.memory_at(0), ram.tell(), out);
    return true;
}

bool XMLNode::getBlob(const char* name, Serializable* obj) const {
    if (!name) return false;
    const char* text = getText(name);
    if (!text) return true;  // nothing stored: the record keeps its values
    return recordFromHex(text, obj);
}

void XMLNode::setBlob(const char* name, Serializable* obj) {
    if (!name) return;
    // A form that could not be written whole would not read back: the
    // stored value stays as it was.
    zu_str hex;
    if (hexOfRecord(obj, &hex)) setText(name, hex.c_str());
}
