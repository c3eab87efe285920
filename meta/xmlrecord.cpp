#include "meta/xmlrecord.h"

#include "base/texthelpers.h"
#include "base/xml.h"
#include "meta/serializable.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

bool saveToXmlNode(Serializable* record, XMLNode* node) {
    if (!record || !node) return false;
    // Empty at first: the hex covers exactly what the record wrote.
    zuSelfCleaningRamFile bytes(0, 1024);
    try {
        if (!record->toNetwork(&bytes)) return false;
        bytes.seek(0);
        node->readHex(&bytes);
    } catch (zu_err&) {
        return false;
    }
    return true;
}

bool loadFromXmlNode(Serializable* record, XMLNode* node) {
    if (!record || !node) return false;
    // Only whole pairs of hex digits are a stored form: anything else was
    // not written here and must not reach the record's reader.
    const char* text = node->ownText().c_str();
    unsigned length = static_cast<unsigned>(zu_strlen(text));
    if (length % 2) return false;
    for (unsigned i = 0; i < length; ++i)
        if (hexValue(text[i]) < 0) return false;
    zuSelfCleaningRamFile bytes(0, static_cast<int>(length / 2 + 1));
    try {
        node->writeHex(&bytes);
        bytes.seek(0);
        return record->fromNetwork(&bytes);
    } catch (zu_err&) {
        return false;
    }
}
