// A record kept in an XML element: the element's text is the record's
// network form as hex (two upper-case digits a byte). Works for any
// Serializable. No lock: one thread uses a record and a tree at a time.
#pragma once

class MetaList;
class Serializable;
class XMLNode;

// Sets the element's text to the hex of the record's network form; false,
// with the element untouched, when the record cannot be written.
bool saveToXmlNode(Serializable* record, XMLNode* node);
// Reads the record's network form back from the element's hex text; the
// reader's result.
bool loadFromXmlNode(Serializable* record, XMLNode* node);

// The same for a whole list: the element's text becomes the hex of the
// list's network form; false, with the element untouched, when the list
// cannot be written. MetaList::loadFromXmlNode reads it back.
bool saveListToXmlNode(MetaList* list, XMLNode* node);
