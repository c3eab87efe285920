// A record as the hex text of its network form (two upper-case digits a
// byte), the form in which records are kept in XML elements: the core of
// XMLNode::getBlob and XMLNode::setBlob, for every place that keeps a
// record in an element's text. No state, no lock.
#pragma once

class Serializable;
class zu_str;

// The record's reader run over the bytes of text: false, with the record
// untouched, unless the text is whole pairs of hex digits (either case);
// else the reader's result (a raised error is false). The reader sees
// exactly those bytes, so a form cut short fails.
bool recordFromHex(const char* text, Serializable* record);
// The hex of the record's network form into out; false, with out
// untouched, when the record cannot write its form.
bool hexOfRecord(Serializable* record, zu_str* out);
