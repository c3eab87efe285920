/*
 * Moves records between their network form and the hex text of an XML element. Single records go
 * through the shared hex helpers, and a list is saved the same way but decodes the element itself
 * when loading.
 */
#include "meta/xmlrecord.h"

#include "base/xml.h"
#include "meta/metalist.h"
#include "meta/xml_blob.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

bool saveToXmlNode(Serializable* record, XMLNode* node) {
    if (!record || !node) return false;
    zu_str hex;
    if (!hexOfRecord(record, &hex)) return false;
    node->setOwnText(hex.c_str());
    return true;
}

bool loadFromXmlNode(Serializable* record, XMLNode* node) {
    if (!record || !node) return false;
    return recordFromHex(node->ownText().c_str(), record);
}

bool saveListToXmlNode(MetaList* list, XMLNode* node) { return saveToXmlNode(list, node); }

bool MetaList::loadFromXmlNode(XMLNode* node) {
    // Emptied before any check, so a null node or an element without bytes still leaves the list
    // empty.
    deleteAll();
    if (!node) return false;
    zuSelfCleaningRamFile bytes(0, 1024);
    node->writeHex(&bytes);
    const unsigned n = bytes.tell();
    if (n == 0) return false;
    // The reader sees exactly the decoded bytes, not the buffer's padding.
    zu_ram_file_class in(bytes.memory_at(0), n, 0);
    try {
        return fromNetwork(&in);
    } catch (zu_err&) {
        return false;
    }
}
