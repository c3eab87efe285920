#include "library/filtermaster.h"

#include <string>

#include "app/options.h"
#include "app/publishgateway.h"
#include "base/textfile.h"
#include "meta/filelist.h"
#include "meta/metalist.h"
#include "meta/search.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/replace.h"

namespace {

constexpr char kFilterFile[] = "filters.txt";

// Built before main, as every caller expects the filter to exist.
const bool kFilterBuilt = (FilterMaster::instance(), true);

void reloadFilter() { FilterMaster::instance().load(); }

// The gateways' init reloads the filter through the core.
const bool kLoaderInstalled = (PublishGateway::setFilterLoader(&reloadFilter), true);

} // namespace

FilterMaster::FilterMaster() : expression_(new Search) { expression_->retain(); }

FilterMaster::~FilterMaster() {
    zu_mutex_guard hold(mutex_);
    words_.clear();
    expression_->release();
    expression_ = nullptr;
}

FilterMaster& FilterMaster::instance() {
    static FilterMaster filter;
    return filter;
}

bool FilterMaster::load() {
    zu_mutex_guard hold(mutex_);
    clear();
    AppOptions* options = AppOptions::current();
    if (!options) return false;
    path_.format("%s%c%s", options->dataFolder().c_str(), zu_path_separator, kFilterFile);

    std::string text;
    if (!readWholeFile(path_.c_str(), &text)) return false;
    // c_str() ends the text at its first NUL byte.
    const char* all = text.c_str();
    char line[kMaxWord + 1];
    int pos = 0;
    // zu_next_line keeps the first kMaxWord characters of a longer line and
    // moves past the whole of it.
    while (zu_next_line(line, sizeof line, all, &pos) > 0) addWord(line);
    return true;
}

bool FilterMaster::matches(const Meta* record) {
    zu_mutex_guard hold(mutex_);
    if (words_.empty() || !record || !expression_->root()) return false;
    return expression_->root()->matches(record);
}

void FilterMaster::filterList(FileList& list) {
    zu_mutex_guard hold(mutex_);
    if (words_.empty()) return;
    FileList matched;
    list.collectMatches(expression_, &matched, 0);
    list.removeAll(&matched);
    matched.deleteAll();
}

void FilterMaster::addWord(const char* text) {
    if (!text || !*text) return;
    zu_mutex_guard hold(mutex_);
    words_.emplace_back(text);
    expression_->addNode(new SN_FindStr(text), SN_Compound::kOr);
}

void FilterMaster::clear() {
    zu_mutex_guard hold(mutex_);
    words_.clear();
    // A fresh expression: empty keyword, no root. Searches that hold a
    // reference to the old one keep it.
    Search* fresh = new Search;
    fresh->retain();
    expression_->release();
    expression_ = fresh;
}

bool FilterMaster::saveText(const char* text) {
    zu_mutex_guard hold(mutex_);
    // A failed write leaves the old file whole (the user's own list).
    return zu_replace_file(path_.c_str(), text ? text : "", static_cast<unsigned>(zu_strlen(text)));
}

void FilterMaster::getText(zu_str& out) {
    zu_mutex_guard hold(mutex_);
    zu_str joined;
    for (const zu_str& word : words_) {
        joined.append(word.c_str());
        joined.append("\r\n");
    }
    out = joined;
}
