/*
 * Prints records on the console, as a table or as one block of lines. The table takes its columns
 * from the first record alone: printMetaListHeader collects the raw tag names, and
 * printMetaListRow looks each of them up in the record it prints, so a tag that the first record
 * lacks gets no column.
 */
#include "meta/metaprint.h"

#include "app/stringtable.h"
#include "base/list.h"
#include "base/printabletext.h"
#include "meta/meta.h"
#include "meta/metalist.h"
#include "meta/report.h"
#include "meta/tag.h"

namespace {

void printNone() { META_PRINT("%s", uiText("STRINGS_NONE").c_str()); }

} // namespace

void printMetaListHeader(const Meta* record, std::vector<zu_str>* names) {
    if (!record || !names) return;
    zu_str line;
    LLIterator it(const_cast<LL*>(record->tags()));
    for (int column = 0; column < kMaxColumns; ++column) {
        // next answers null past the last tag, so a record with fewer than kMaxColumns tags ends
        // the header early.
        auto* tag = static_cast<MetaTag*>(it.next());
        if (!tag) break;
        names->push_back(tag->name());
        line.append(printableText(tag->displayName()).c_str());
        line.append_char('\t');
    }
    META_PRINT("%s", line.c_str());
}

void printMetaListRow(const Meta* record, const std::vector<zu_str>& names, int index) {
    if (!record) return;
    zu_str line;
    line.format("(%d) ", index + 1);
    for (const zu_str& name : names) {
        char text[kTextBuffer];
        // A record without the tag gives an empty text, and the tab still goes in, so later
        // columns keep their places.
        record->tagText(name.c_str(), text, sizeof text);
        line.append(printableText(text).c_str());
        line.append_char('\t');
    }
    META_PRINT("%s", line.c_str());
}

void printMetaListTable(MetaList* list) {
    if (!list) return;
    if (list->count() == 0) {
        printNone();
        return;
    }
    std::vector<zu_str> names;
    printMetaListHeader(list->get(0), &names);
    int index = 0;
    LLIterator it(list->elements());
    while (void* item = it.next()) printMetaListRow(static_cast<Meta*>(item), names, index++);
}

void printMetaInfo(const Meta* record) {
    if (!record) {
        printNone();
        return;
    }
    META_PRINT("%s", uiText("metaInfo").c_str());
    LLIterator it(const_cast<LL*>(record->tags()));
    while (auto* tag = static_cast<MetaTag*>(it.next())) {
        char text[kTextBuffer];
        record->tagText(tag->name().c_str(), text, sizeof text);
        META_PRINT("%s:\t\t%s", printableText(tag->displayName()).c_str(), printableText(text).c_str());
    }
}
