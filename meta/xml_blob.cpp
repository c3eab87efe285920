// A record kept in an XML tree as the hex text of its network form: the two
// blob accessors of XMLNode. They live with the records rather than with
// the tree, so that the tree itself needs nothing above the base library.
#include <vector>

#include "base/texthelpers.h"
#include "base/xml.h"
#include "meta/serializable.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

bool XMLNode::getBlob(const char* name, Serializable* obj) const {
    if (!name) return false;
    const char* text = getText(name);
    if (!text) return true;  // nothing stored: the record keeps its values
    if (!obj) return false;
    // Only whole pairs of hex digits are a stored form; anything else was
    // not written by setBlob and must not reach the record's reader.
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
        return obj->fromNetwork(&ram);
    } catch (zu_err&) {
        return false;
    }
}

void XMLNode::setBlob(const char* name, Serializable* obj) {
    if (!name || !obj) return;
    zuSelfCleaningRamFile ram(0, 1024);
    bool ok;
    try {
        ok = obj->toNetwork(&ram);
    } catch (zu_err&) {
        ok = false;
    }
    // A form that could not be written whole would not read back: the
    // stored value stays as it was.
    if (!ok) return;
    zu_str hex;
    bytesToHex(ram.memory_at(0), ram.tell(), &hex);
    setText(name, hex.c_str());
}
