#include "meta/xmlrecord.h"

#include "base/xml.h"
#include "meta/xml_blob.h"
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
