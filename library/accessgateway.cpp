/*
 * Loads and saves the list of known files under one mutex, at a path built from the options' data
 * folder. Loading ends with either the whole list or an empty one: an old-format list and a failed
 * read are both reported through the current AppUI and then cleared. Grouping and sharing are left
 * to derived classes.
 */
#include "library/accessgateway.h"

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "meta/filemeta.h"
#include "transfer/transferprefs.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"

namespace {

constexpr char kKnownFile[] = "known.met";

// List items are Meta pointers stored as void, so the cast goes back through Meta before stepping
// down to FileMeta.
FileMeta* asFile(void* item) { return static_cast<FileMeta*>(static_cast<Meta*>(item)); }

// A list from before crumb hashes: its first record of more than one crumb
// has none. A list without such a record is never old.
bool isOldFormat(FileList& list) {
    LLIterator it(list.elements());
    while (void* item = it.next()) {
        FileMeta* file = asFile(item);
        // A file of exactly kCrumbSize bytes is still one crumb and decides nothing; one byte more
        // and it settles the answer.
        if (file->size() <= kCrumbSize) continue;
        return !file->hasCrumbHashes();
    }
    return false;
}

} // namespace

// ---- AccessGateway ----

AccessGateway::AccessGateway() = default;

AccessGateway::~AccessGateway() {
    zu_mutex_guard hold(knownMutex_);
    known_.deleteAll();
}

zu_str AccessGateway::reserved19(int* out) {
    if (out) *out = 0;
    return zu_str();
}

void AccessGateway::setIncomingFolder(const zu_str& path) {
    TransferPrefs::instance().setIncomingFolder(path.c_str());
}

zu_str AccessGateway::settingsPath(const char* name) {
    zu_str folder;
    if (AppOptions* options = AppOptions::current()) folder = options->dataFolder();
    // Also covers an options object whose folder is empty: "known.met" then gives "./known.met".
    if (folder.is_empty()) folder = ".";
    zu_str path;
    path.format("%s%c%s", folder.c_str(), zu_path_separator, name);
    return path;
}

void AccessGateway::load() {
    zu_str path = settingsPath(kKnownFile);
    zu_mutex_guard hold(knownMutex_);
    try {
        known_.loadFile(path.c_str());
        if (isOldFormat(known_)) {
            zu_str text("Old known.met");
            XMLStringTable::instance().assignIfPresent("oldKnownMet", text);
            // Passed as an argument, so a percent sign in the string table's text is not read as a
            // format.
            if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
            // Every shared file is hashed again; the next save writes the
            // current form.
            known_.deleteAll();
        }
    } catch (zu_err&) {
        if (AppUI* ui = AppUI::current()) ui->printError("Error loading: %s", path.c_str());
        // Drops any records read before the failure, so no partial list remains.
        known_.deleteAll();
    }
}

bool AccessGateway::save() {
    zu_str path = settingsPath(kKnownFile);
    zu_mutex_guard hold(knownMutex_);
    return known_.saveFile(path.c_str(), true);
}

// ---- AccessInterface ----

AccessInterface::AccessInterface(const char* name) : name_(name) {}

AccessInterface::~AccessInterface() = default;

void AccessInterface::folderHashed(const zu_str&) {}
