/*
 * Keeps the shared folders in a list that fixes their order, with two side tables for lookup: one
 * from folded path to the folders holding it, one from folder to its place number. addFolder,
 * unlink and clear change all three together, and find relies on their agreement. load and
 * setFolders pass their paths through addFolder, while save writes the list back in order. File
 * records are only linked here, so dropping a folder or its links deletes no record.
 */
#include "library/sharelist.h"

#include <vector>

#include "app/appui.h"
#include "app/uicallbacks.h"
#include "library/localstore.h"
#include "library/safe_file.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Works on single bytes, so accented letters in different case stay different. samePath and
// foldedPath both build on it; a change here alters comparison and index keys together.
char folded(char c) {
    if (c == '\\') return '/';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

ShareDirectory* asDirectory(void* item) { return static_cast<ShareDirectory*>(item); }

// The key of samePath: each character folded.
std::string foldedPath(const char* path) {
    std::string key = path ? path : "";
    for (char& c : key) c = folded(c);
    return key;
}

// Reads string16 records up to the end of f into paths; false at a record
// cut short.
bool readFolders(zu_file* f, std::vector<zu_str>& paths) {
    // The loop stops only when a record ends exactly at the size, so an empty file counts as
    // whole. Paths read before a cut stay in the vector for load to fall back on.
    try {
        unsigned size = f->size();
        while (f->tell() != size) paths.emplace_back(f);
    } catch (zu_err&) {
        return false;
    }
    return true;
}

} // namespace

// Lengths may differ by one, and then the extra last character must be a separator. "/a/B" and
// "\A\b/" have 4 and 5 characters, the fifth is '/', and the first four fold alike, so they match.
// "/a" and "/a//" differ by two and do not, although each matches "/a/".
bool samePath(const char* a, const char* b) {
    zu_str left(a), right(b);
    int la = left.length(), lb = right.length();
    if (la - lb > 1 || lb - la > 1) return false;
    if (la > lb && !isSeparator(left.c_str()[la - 1])) return false;
    if (lb > la && !isSeparator(right.c_str()[lb - 1])) return false;
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i)
        if (folded(left.c_str()[i]) != folded(right.c_str()[i])) return false;
    return true;
}

// ---- ShareDirectory ----

ShareDirectory::ShareDirectory(const char* path) : path(path) {}

// ---- ShareList ----

ShareList::ShareList() : incomplete_(kIncompleteFolder) {}

ShareList::~ShareList() { clear(); }

ShareDirectory* ShareList::find(const char* path) const {
    // samePath holds for the same folded text, or for one separator more
    // at the end of either side.
    const std::string key = foldedPath(path);
    const std::pair<uint64_t, ShareDirectory*>* best = nullptr;
    auto consider = [&](const std::string& k) {
        auto it = byFolded_.find(k);
        if (it == byFolded_.end()) return;
        // Pairs sort by place number first, so the set's first entry is the earliest folder with
        // that key. Dereferencing begin() needs a set that is not empty, which unlink ensures.
        const auto& first = *it->second.begin();
        if (!best || first.first < best->first) best = &first;
    };
    // A lookup of "/Music/" tries "/music/", "/music//" and "/music". The lowest place among the
    // hits wins, which gives the same answer as scanning the list from the front with samePath.
    consider(key);
    consider(key + '/');
    if (!key.empty() && key.back() == '/') consider(key.substr(0, key.size() - 1));
    return best ? best->second : nullptr;
}

// Takes the folder out of the list and both tables but does not delete it; that is left to the
// caller. The key is computed again from folder->path, so the path must not have changed since
// addFolder.
void ShareList::unlink(ShareDirectory* folder) {
    folders_.remove(folder);
    auto at = place_.find(folder);
    if (at == place_.end()) return;
    auto holders = byFolded_.find(foldedPath(folder->path.c_str()));
    if (holders != byFolded_.end()) {
        holders->second.erase({at->second, folder});
        if (holders->second.empty()) byFolded_.erase(holders);
    }
    place_.erase(at);
}

std::vector<zu_str> ShareList::paths() const {
    std::vector<zu_str> out;
    out.reserve(static_cast<size_t>(folders_.count()));
    LLIterator it(const_cast<LL*>(&folders_));
    while (void* item = it.next()) out.push_back(asDirectory(item)->path);
    return out;
}

void ShareList::listFolders(LL* out) {
    PublishUI* ui = PublishUI::current();
    LLIterator it(&folders_);
    while (void* item = it.next()) {
        const zu_str& path = asDirectory(item)->path;
        if (out) out->append(new zu_str(path));
        if (ui) ui->sharedDirAdded(path.c_str(), path.c_str());
    }
}

void ShareList::load(const char* path) {
    if (!path) return;
    // Read whole before anything is added: a file cut inside a record
    // gives way to its ".bak", which only a whole read replaces.
    zu_safe_file safe(path, ZU_OPEN_READ);
    std::vector<zu_str> paths;
    bool whole = false;
    if (zu_file* f = safe.file()) whole = readFolders(f, paths);
    // With no file at path, file() is null: nothing is printed, yet the backup is still tried.
    if (whole) {
        safe.commit();
    } else {
        if (safe.file() && AppUI::current()) AppUI::current()->printVerbose("Error loading shared directory list.\n");
        safe.discard();
        // Without a ".bak" the folders before the cut are what is left.
        if (zu_file* backup = zu_open(safe.backupPath().c_str(), ZU_OPEN_READ)) {
            std::vector<zu_str> kept;
            // A backup that is cut short as well is ignored, and the folders from the first read
            // stay.
            if (readFolders(backup, kept)) paths.swap(kept);
            delete backup;
        }
    }
    // Adds to what is already listed, and skipping duplicates keeps a second load from doubling
    // folders. An empty entry would answer a lookup of "/", whose key without its separator is "",
    // so empty paths are dropped.
    for (const zu_str& folder : paths)
        if (!folder.is_empty()) addFolder(folder.c_str(), true);
}

bool ShareList::save(const char* path) {
    bool saved = false;
    if (path) {
        zu_safe_file file(path, ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
        if (zu_file* f = file.file()) {
            try {
                LLIterator it(&folders_);
                while (void* item = it.next()) zustrwrite(asDirectory(item)->path.c_str(), f);
                // The commit comes after the last record and inside the try, so an error while
                // writing leads to discard() instead. A null path skips all this and is reported
                // as a failed save.
                saved = file.commit();
            } catch (zu_err&) {
                // Nothing is published: share.dat and its backup stay.
                file.discard();
            }
        }
    }
    if (!saved) {
        if (AppUI* ui = AppUI::current()) ui->printVerbose("**Zu error in ShareList::save()\n");
    }
    return saved;
}

// The answer is true when the folder was already there, not when it was added. Without
// skipDuplicates the same path may be listed twice, which is why a key maps to a set of folders.
bool ShareList::addFolder(const char* path, bool skipDuplicates) {
    if (skipDuplicates && find(path)) return true;
    ShareDirectory* folder = new ShareDirectory(path);
    folders_.append(folder);
    // Numbers are not reused, even after clear(); only their order counts.
    const uint64_t at = nextPlace_++;
    place_[folder] = at;
    byFolded_[foldedPath(folder->path.c_str())].emplace(at, folder);
    if (PublishUI* ui = PublishUI::current()) ui->sharedDirAdded(folder->path.c_str(), folder->path.c_str());
    return false;
}

void ShareList::removeFolder(const char* path) {
    ShareDirectory* folder = find(path);
    if (!folder) return;
    // Copied first, because the path is still needed after the folder is deleted.
    zu_str removed(folder->path);
    unlink(folder);
    delete folder;
    PublishUI* ui = PublishUI::current();
    if (!ui) return;
    LL* remaining = new LL;
    if (TransferGateway* gateway = TransferGateway::current()) {
        // Called for the list it fills; its yes or no is ignored. Without a gateway or group the
        // list goes out empty.
        if (AccessInterface* group = gateway->accessGateway().findSharedGroup(BCPAccessGateway::kGroupName))
            group->isFolderShared(removed, remaining);
    }
    ui->sharedDirRemoved(removed.c_str(), remaining);
    deleteOwnedTextList(remaining);
}

void ShareList::setFolders(LL* paths) {
    // The old folders are deleted before paths is read, so its strings must not belong to them.
    clear();
    zu_str incoming = TransferPrefs::instance().incomingFolder();
    bool incomingListed = false;
    if (paths) {
        LLIterator it(paths);
        while (void* item = it.next()) {
            const zu_str* path = static_cast<const zu_str*>(item);
            addFolder(path->c_str(), true);
            if (samePath(path->c_str(), incoming.c_str())) incomingListed = true;
        }
    }
    // Duplicates need no check here: the loop has compared every given path with the incoming
    // folder. A null paths leaves the incoming folder as the only one.
    if (!incomingListed) addFolder(incoming.c_str(), false);
}

// PublishUI is not told of these removals, unlike in removeFolder.
void ShareList::clear() {
    LLIterator it(&folders_);
    while (void* item = it.next()) delete asDirectory(item);
    folders_.clear();
    byFolded_.clear();
    place_.clear();
    incomplete_.files.clear();
}

// The folders stay listed. Since the lists hold bare links, they have to be emptied before the
// records they point to are deleted.
void ShareList::clearFiles() {
    LLIterator it(&folders_);
    while (void* item = it.next()) asDirectory(item)->files.clear();
    incomplete_.files.clear();
}

void ShareList::addFile(const char* folder, FileMeta* meta) {
    if (!meta) {
        if (AppUI* ui = AppUI::current()) ui->printError("attempting to add null meta to shared directory");
        return;
    }
    if (!folder || !*folder) {
        incomplete_.files.add(meta);
        return;
    }
    if (ShareDirectory* dir = find(folder)) dir->files.add(meta);
}

// Unlike addFile, a folder that is not listed falls back to the pseudo-folder here.
void ShareList::removeFile(const char* folder, FileMeta* meta) {
    ShareDirectory* dir = folder ? find(folder) : nullptr;
    FileList& files = dir ? dir->files : incomplete_.files;
    // This changes the elements directly, so noteChanged() has to follow to let the FileList know.
    files.elements()->remove(static_cast<Meta*>(meta));
    files.noteChanged();
}

FileList* ShareList::folderFiles(const char* path) {
    // The pseudo-folder is not in folders_, so find() would miss it. The returned list belongs to
    // its folder and is gone once that folder is removed.
    if (zu_str(path).equals_cstr(kIncompleteFolder)) return &incomplete_.files;
    ShareDirectory* dir = find(path);
    return dir ? &dir->files : nullptr;
}
