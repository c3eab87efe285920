// The console printers of records: a list of records as a table (the
// result, shared-file and friend listings) and one record as a block of
// lines. Every line goes through the console's print (meta/report.h), which
// ends it; a line built of tag names and texts (which come from peers and
// servers) is only ever the argument of "%s", and every name and text goes
// through the filter of outside text (base/printabletext.h) on its own, so
// that the tabs the printers put between them stay.
//
// Table: a header of the first record's tags, at most kMaxColumns, each
// display name followed by a tab; then per record "(n) " (n from 1) and the
// text of its first tag of each column's raw name followed by a tab (empty
// when it has none). Texts are cut to kTextBuffer - 1 characters.
//
// Runs on the thread that runs the listing command (the task thread).
#pragma once

#include <vector>

#include "zumin/string/zustring.h"

class Meta;
class MetaList;

// Columns of a table; bytes of the buffer a tag's text is put in.
constexpr int kMaxColumns = 254;
constexpr int kTextBuffer = 128;

// Nothing for null; "None." (STRINGS_NONE) for an empty list.
void printMetaListTable(MetaList* list);
// "None." for null; else "Meta Information:" (metaInfo) and one line
// "<display name>:\t\t<text>" per tag, the text that of the record's first
// tag of that tag's name.
void printMetaInfo(const Meta* record);
// The header line; the raw names of its columns go into names.
void printMetaListHeader(const Meta* record, std::vector<zu_str>* names);
// The row of the record at 0-based index in its list, laid out by names.
void printMetaListRow(const Meta* record, const std::vector<zu_str>& names, int index);
