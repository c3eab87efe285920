/*
 * Keeps the shared folders and the records of the files in them, and feeds both from the hash
 * thread. A change of folders ends in refresh, which drops the current records and queues each
 * folder for hashing; the hashed records come in through addFile and addHashedFile. One copy of
 * each record is listed in both shared_ and folders_, while a stripped copy goes to the publisher.
 * shared_ deletes the records, so the folder lists must be cleared before it. The known files hold
 * separate records under their own mutex, so priority and sent bytes are updated in both places.
 */
#include "library/localstore.h"

#include <set>

#include "app/appui.h"
#include "app/publishgateway.h"
#include "app/uicallbacks.h"
#include "library/folderidentity.h"
#include "library/hashthread.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "transfer/dlpool.h"
#include "transfer/uploadpool.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/string/zustring.h"

namespace {

constexpr char kShareFile[] = "share.dat";
constexpr char kSentTag[] = "# Sent";
constexpr unsigned kPriorityId = 19;
// The only listing kind the system asks for.
constexpr int kListingCopies = 2;

void deleteTexts(LL* list) {
    LLIterator it(list);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    list->clear();
}

// Null is accepted so that the result of a hash lookup can be passed straight in.
void setPriority(FileMeta* file, uint32_t priority) {
    if (!file) return;
    int32_t value = static_cast<int32_t>(priority);
    file->setSpecialTag(kPriorityId, &value);
}

// "# Sent" counts whole copies sent: (bytes + old x size) / size.
void addSent(FileMeta* file, int32_t bytes) {
    if (!file) return;
    uint32_t size = file->size();
    float sent = 0;
    // An empty file would divide by zero; its tag is set to 0 instead.
    if (size != 0) {
        // Example: a 1,000-byte file with the tag at 1.5 and 250 more bytes sent gives (250 + 1.5
        // x 1000) / 1000 = 1.75.
        long double copies = (static_cast<long double>(bytes) +
                              static_cast<long double>(file->floatTag(kSentTag)) * size) /
                             size;
        sent = static_cast<float>(copies);
    }
    file->setOrAddTag(kSentTag, &sent, MetaTag::kFloat);
}

// The walk of a folder tree: the folders met so far by device and inode,
// and where a folder link may lead (beneath a shared folder or the root of
// the walk, resolved).
struct TreeWalk {
    std::set<FolderIdentity> seen;
    std::shared_ptr<const std::vector<std::string>> roots;

    // True the first time a folder is met (or when it cannot be examined:
    // its listing then decides).
    bool firstVisit(const zu_str& path) {
        FolderIdentity id;
        if (!folderIdentity(path.c_str(), &id)) return true;
        return seen.insert(id).second;
    }
};

// Adds or removes path and the folders beneath it, depth first. A folder that cannot be listed is
// removed even when sharing, which also undoes the addFolder its parent made just before
// descending.
void walkTree(ShareList& folders, const zu_str& path, bool share, TreeWalk& walk) {
    zu_dir_listing listing;
    if (!zu_list_dir(path, &listing, false)) {
        folders.removeFolder(path.c_str());
        return;
    }
    for (const zu_str& name : listing.folders) {
        // ".", ".." and hidden folders.
        if (name.char_at(0) == '.') continue;
        zu_str child;
        child.format("%s%c%s", path.c_str(), zu_path_separator, name.c_str());
        // A link back to a folder already walked (a loop, or a second way
        // to the same folder) is not followed, nor one that leads out of
        // the shared folders.
        zu_file_identity identity;
        int kind = zu_entry_other;
        // Links are checked only when sharing. Unsharing follows them wherever they lead, so that
        // folders listed through such a link are removed too.
        if (share && zu_entry_kind(child.c_str(), &identity, &kind) && kind == zu_entry_link) {
            zu_str real;
            if (!zu_realpath(child.c_str(), &real) || !insideFolders(real.c_str(), *walk.roots)) {
                if (AppUI* ui = AppUI::current())
                    ui->printVerbose("Skipped %s: a link to no folder in a shared folder\n", child.c_str());
                continue;
            }
        }
        // Comes after the link check, so a refused link does not mark its target as seen. It also
        // ends the recursion when links form a loop.
        if (!walk.firstVisit(child)) continue;
        if (share)
            folders.addFolder(child.c_str(), true);
        else
            folders.removeFolder(child.c_str());
        walkTree(folders, child, share, walk);
    }
    if (share)
        folders.addFolder(path.c_str(), true);
    else
        folders.removeFolder(path.c_str());
}

} // namespace

BCPAccessGateway::BCPAccessGateway(PublishGateway* publisher, HashThread* hashThread)
    : AccessInterface(kGroupName), publisher_(publisher), hashThread_(hashThread) {}

BCPAccessGateway::~BCPAccessGateway() {
    // The folder lists point at the records that shared_ deletes, so they are emptied first; the
    // other order would leave them with dangling pointers.
    folders_.clearFiles();
    shared_.deleteAll();
    folders_.clear();
}

HashThread& BCPAccessGateway::hashThread() {
    return hashThread_ ? *hashThread_ : HashThread::instance();
}

// ---- groups ----

AccessInterface* BCPAccessGateway::findGroup(const char*) { return this; }

AccessInterface* BCPAccessGateway::findSharedGroup(const char*) { return this; }

AccessInterface* BCPAccessGateway::findGroupForPath(const char*) { return this; }

void BCPAccessGateway::collectGroups(GroupList* groups) {
    if (groups) groups->append(static_cast<AccessInterface*>(this));
}

// ---- shared files ----

void BCPAccessGateway::offerFile(FileMeta* meta) { addFile(meta, 0); }

void BCPAccessGateway::addFile(FileMeta* meta, int flags) {
    // Only flags with the bit of value 2 add the record: 2 and 3 do, 0 and 1 do not. offerFile
    // passes 0 and therefore changes nothing.
    if (flags & 2) addHashedFile(meta);
}

bool BCPAccessGateway::reportIfShared(const Hash128& hash, LL* list) {
    if (!isFileShared(hash)) return false;
    // The list carries untyped pointers, so the cast settles which base class the stored address
    // refers to.
    if (list) list->append(static_cast<AccessGateway*>(this));
    return true;
}

bool BCPAccessGateway::isFileShared(const Hash128& hash) { return shared_.findByHash(hash) != nullptr; }

FileMeta* BCPAccessGateway::findSharedFile(const Hash128& hash) { return shared_.findByHash(hash); }

FileMeta* BCPAccessGateway::findSharedFileForPeer(const Hash128& hash, UserMeta*, int* status) {
    if (status) *status = 0;
    return findSharedFile(hash);
}

// True means the hash was already listed and its record updated; false means a new entry, or null
// input. The caller keeps meta, as only copies are stored. A repeated hash is neither published
// again nor added to a second folder.
bool BCPAccessGateway::addHashedFile(FileMeta* meta) {
    if (!meta) return false;
    if (FileMeta* listed = shared_.findByHash(meta->fileHash())) {
        // Updated in place, because the folder lists hold this same pointer. keysChanged must
        // follow, since the copy may alter values the list finds records by.
        listed->copyFrom(meta);
        shared_.keysChanged(listed);
        return true;
    }
    FileMeta* copy = new FileMeta(*meta);
    // The same object goes into shared_ and, below, into its folder's list.
    shared_.add(copy);
    zu_str folder;
    zu_split_path_ext(copy->path().c_str(), &folder, nullptr, nullptr);
    folders_.addFile(folder.c_str(), copy);
    // What leaves the client carries nothing private.
    FileMeta published(*meta);
    // Works on a separate copy, so the shared record keeps the tags that are stripped here.
    Meta::stripForPublish(&published);
    if (publisher_) publisher_->publishFile(&published);
    return false;
}

void BCPAccessGateway::publishAll() {
    if (publisher_) publisher_->publishAll();
}

void BCPAccessGateway::listFolderFiles(const zu_str& path, int kind, FileList* list, bool, bool) {
    // Any other kind leaves the list as it was, and so does a folder that is not listed.
    if (kind != kListingCopies || !list) return;
    if (FileList* files = folders_.folderFiles(path.c_str())) list->copyFrom(files);
}

void BCPAccessGateway::listSharedFolders(int kind, LL* list) {
    if (kind == kListingCopies) folders_.listFolders(list);
}

void BCPAccessGateway::listSharedFiles(int kind, FileList* list) {
    if (kind == kListingCopies && list) list->copyFrom(&shared_);
}

// The known files and shared_ hold different objects for one hash, and either may be missing. Both
// are set so they agree, then the queued uploads for the hash follow. The mutex covers the known
// files only and is released before the rest.
void BCPAccessGateway::setFilePriority(const Hash128& hash, uint32_t priority) {
    {
        zu_mutex_guard hold(knownMutex());
        setPriority(knownFiles().findByHash(hash), priority);
    }
    setPriority(shared_.findByHash(hash), priority);
    UploadPool::instance().queue().setGroupPriority(hash, static_cast<int>(priority));
}

void BCPAccessGateway::addSentBytes(const Hash128& hash, int32_t bytes) {
    {
        zu_mutex_guard hold(knownMutex());
        addSent(knownFiles().findByHash(hash), bytes);
    }
    FileMeta* shared = shared_.findByHash(hash);
    addSent(shared, bytes);
    // The UI hears of the change only when the file is currently shared; the known record is
    // updated either way.
    if (shared) {
        if (TransferUI* ui = TransferUI::current()) ui->sharedFileAdded(shared);
    }
}

// ---- folders ----

void BCPAccessGateway::refresh(const char*) {
    // Same order as in the destructor: pointers first, then the records they refer to.
    folders_.clearFiles();
    shared_.deleteAll();
    DLPool::instance().reannounceAll();
    LL paths;
    folders_.listFolders(&paths);
    // Where links in these folders may lead: into any of them.
    auto roots = resolvedFolders(folders_.paths());
    LLIterator it(&paths);
    while (void* item = it.next()) hashThread().queueFolder(*static_cast<zu_str*>(item), this, roots);
    // Each request holds its own path by now, so the texts can go while the thread is still
    // working.
    deleteTexts(&paths);
}

// The observer is told first, even if the folder then turns out to need no change. Recursive
// sharing returns true and refreshes in every case; otherwise a true result from addFolder means
// no refresh and false.
bool BCPAccessGateway::shareFolder(const zu_str& path, ShareObserver* observer, bool recursive) {
    if (observer) observer->folderShared(path);
    if (recursive) {
        shareFolderTree(path, true);
        refresh(nullptr);
        return true;
    }
    if (folders_.addFolder(path.c_str(), true)) return false;
    refresh(nullptr);
    return true;
}

bool BCPAccessGateway::unshareFolder(const zu_str& path) {
    zu_str folder(path);
    // Child paths are built as folder, separator, name. Left as "/music/", the walk would look for
    // "/music//x" and miss the listed "/music/x".
    folder.strip_trailing('/', false);
    folder.strip_trailing('\\', false);
    shareFolderTree(folder, false);
    refresh(nullptr);
    return true;
}

void BCPAccessGateway::removeFolder(const zu_str& path) { unshareFolder(path); }

void BCPAccessGateway::shareFolderTree(const zu_str& path, bool share) {
    TreeWalk walk;
    std::vector<zu_str> shared = folders_.paths();
    // The start of the walk may not be shared yet; added here, it counts as a root, so links
    // inside its own tree are accepted.
    shared.push_back(path);
    walk.roots = resolvedFolders(shared);
    // Marks the starting folder as seen, so that a link back to it is not walked again.
    walk.firstVisit(path);
    walkTree(folders_, path, share, walk);
}

// Compares full paths without regard to case. The loop runs to the end of the list, and the texts,
// which this call owns, are deleted afterwards.
bool BCPAccessGateway::isFolderShared(const zu_str& path, LL*) {
    LL folders;
    folders_.listFolders(&folders);
    bool found = false;
    LLIterator it(&folders);
    while (void* item = it.next())
        if (zu_stricmp(static_cast<zu_str*>(item)->c_str(), path.c_str()) == 0) found = true;
    deleteTexts(&folders);
    return found;
}

bool BCPAccessGateway::hasFolder(const zu_str& path) { return isFolderShared(path, nullptr); }

// Asks whether the folder has a file list at present, and answers false for the incomplete folder
// even if it has one.
bool BCPAccessGateway::sharesFolderNow(const zu_str& path) {
    return !path.equals_cstr(ShareList::kIncompleteFolder) && folders_.folderFiles(path.c_str()) != nullptr;
}

void BCPAccessGateway::setSharedFolders(LL* paths) {
    if (!paths) return;
    folders_.setFolders(paths);
    refresh(nullptr);
}

// ---- files on disk ----

void BCPAccessGateway::load() {
    // Comes before refresh, which starts the hash thread: that thread looks each file up in the
    // known files to avoid reading it.
    AccessGateway::load();
    folders_.load(settingsPath(kShareFile).c_str());
    refresh(nullptr);
}

bool BCPAccessGateway::save() {
    // Both results are taken before they are combined, so a failure of the first save does not
    // skip the second.
    bool known = AccessGateway::save();
    bool folders = folders_.save(settingsPath(kShareFile).c_str());
    return known && folders;
}
