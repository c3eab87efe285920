/*
 * Turns queued folders into file records and verifies queued partial downloads, one pass per
 * thread run. Queueing appends to a list under the queue mutex and starts the thread; runOnce
 * moves the queued items into work lists and handles partial files first, then folders. For a
 * folder, hashFolder takes each listed name through fileResult, which rejects it, copies a known
 * record or has hashFile read the file. Results leave the thread as posted messages. A stop
 * travels as a thrown Stop from any depth up to runOnce, and unfinished items stay in the work
 * lists. After the run, DoneHashingMQM publishes the shared files and hands the UI a list.
 */
#include "library/hashthread.h"

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "library/accessgateway.h"
#include "library/importmaster.h"
#include "library/localstore.h"
#include "library/storemessages.h"
#include "meta/filemeta.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/transfermessages.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

#include <algorithm>

namespace {

// The hashing priority level asked for; the thread layer ignores it.
constexpr int kHashPriority = 3;
constexpr unsigned kStringNone = 26;
constexpr unsigned kStringCouldntHash = 35;
// Files of 2^32 bytes or more have no 32-bit size.
constexpr uint64_t kTooLarge = uint64_t(1) << 32;

// The folder with one trailing '/' and then one '\' stripped, '/' appended
// unless already there, then the name.
zu_str fullPath(const zu_str& folder, const zu_str& name) {
    // Each separator is stripped at most once: "/music/" and "a.mp3" give "/music/a.mp3". The
    // folder "/" becomes empty and gets its '/' back, giving "/a.mp3".
    zu_str path(folder);
    path.strip_trailing('/', false);
    path.strip_trailing('\\', false);
    path.ensure_trailing('/');
    path.append(name.c_str());
    return path;
}

const char* uiText(unsigned index, const char* fallback) {
    const char* text = XMLStringTable::instance().get(index);
    return text ? text : fallback;
}

} // namespace

FolderHashRequest::FolderHashRequest(const char* path, AccessInterface* group) : path(path), group(group) {}

// Sorting is a precondition of the binary search in insideFolders, and unique drops folders that
// resolve to the same place. When no folder resolves, the result is an empty list, not null, and
// no link is then accepted.
std::shared_ptr<const std::vector<std::string>> resolvedFolders(const std::vector<zu_str>& folders) {
    auto roots = std::make_shared<std::vector<std::string>>();
    roots->reserve(folders.size());
    for (const zu_str& folder : folders) {
        zu_str real;
        if (zu_realpath(folder.c_str(), &real)) roots->push_back(real.c_str());
    }
    std::sort(roots->begin(), roots->end());
    roots->erase(std::unique(roots->begin(), roots->end()), roots->end());
    return roots;
}

// Compares whole folder names, not string prefixes. With the root "/a/music", the path
// "/a/music/x/1.mp3" tries "/a/music/x", then "/a/music", and is inside; "/a/music2/1.mp3" tries
// "/a/music2", "/a" and "/", and is not.
bool insideFolders(const std::string& real, const std::vector<std::string>& roots) {
    // Every folder above real, nearest first, looked up in the sorted roots.
    std::string folder = real;
    for (;;) {
        size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos) return false;
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        if (std::binary_search(roots.begin(), roots.end(), folder)) return true;
        // Cutting "/" again would give "/" once more, so the loop has to end here.
        if (folder == "/") return false;
    }
}

HashThread::HashThread(TaskPacer* pacer) : pacer_(pacer ? pacer : &systemPacer_) { setOwnerDeletes(); }

HashThread::~HashThread() {
    // The thread must have ended first, because it uses the work lists without the mutex. Those
    // lists can still hold items when a pass was stopped midway, so they are emptied along with
    // the queues.
    stopAndWait();
    zu_mutex_guard hold(queueMutex_);
    for (LL* list : {&partialQueue_, &partialWork_}) {
        LLIterator it(list);
        while (void* item = it.next()) static_cast<PartialFile*>(item)->release();
        list->clear();
    }
    for (LL* list : {&folderQueue_, &folderWork_}) {
        LLIterator it(list);
        while (void* item = it.next()) delete static_cast<FolderHashRequest*>(item);
        list->clear();
    }
}

HashThread& HashThread::instance() {
    static HashThread thread;
    return thread;
}

void HashThread::queueFolder(const zu_str& path, AccessInterface* group,
                             std::shared_ptr<const std::vector<std::string>> sharedRoots) {
    allHashed_.store(false);
    auto* request = new FolderHashRequest(path.c_str(), group);
    // Resolving paths goes to the disk, so it is done before the queue mutex is taken.
    request->sharedRoots = sharedRoots ? sharedRoots : resolvedFolders({path});
    {
        zu_mutex_guard hold(queueMutex_);
        folderQueue_.append(request);
    }
    start();
}

void HashThread::queuePartialFile(PartialFile* partial) {
    if (!partial) return;
    {
        zu_mutex_guard hold(queueMutex_);
        // This reference belongs to the queue entry. It is given back after verification, or by
        // the destructor if the entry is never reached.
        partial->retain();
        partialQueue_.append(partial);
    }
    start();
}

// The thread's own stop request is deliberately not consulted: runOnce sets it at the start of
// each pass, so testing it here would end the pass at once. Without an application object only a
// waiter counts.
bool HashThread::stopping() const {
    if (hasWaiter()) return true;
    Application* app = Application::current();
    return app && app->isStopped();
}

void HashThread::pause() { pacer_->sleep_ms(kStepPauseMs); }

// ---- the thread ----

void HashThread::onStart() {
    // The process's random generator is the task thread's and the
    // application's: reseeding it here would make their draws depend on
    // when hashing started.
    setPriority(kHashPriority);
}

void HashThread::onFinished() {
    if (TransferUI* ui = TransferUI::current()) ui->hashingFile(uiText(kStringNone, "None."));
    postMessage(new DoneHashingMQM(this), 0);
}

void HashThread::runOnce() {
    // The thread ends after this pass unless something is queued meanwhile.
    requestStop();
    try {
        verifyQueuedPartials();
        hashQueuedFolders();
    } catch (Stop&) {
        // Items not yet finished remain in the work lists; a later pass appends the newly queued
        // ones behind them and carries on.
        requestStop();
    } catch (zu_err& e) {
        if (AppUI* ui = AppUI::current()) ui->printError("Error during hashing: %s", e.message.c_str());
        requestStop();
    } catch (...) {
        if (AppUI* ui = AppUI::current()) ui->printError("ERROR: Exception during hash.");
        requestStop();
    }
}

// Called at the start of a pass and again before each file of a folder, so a partial file queued
// during a long folder waits for at most one file. The mutex covers only the move between lists,
// leaving producers free during verification.
void HashThread::verifyQueuedPartials() {
    {
        zu_mutex_guard hold(queueMutex_);
        partialWork_.appendAll(&partialQueue_);
        partialQueue_.clear();
    }
    while (partialWork_.count() > 0) {
        PartialFile* partial = static_cast<PartialFile*>(partialWork_.get(0));
        pause();
        bool verified = partial->verifyParts();
        // Built while the work list's reference still keeps the partial file alive.
        postMessage(new PartialHashedMQM(partial, verified), 0);
        partialWork_.remove(partial);
        partial->release();
        // Checked after the item is removed, so a stop here neither loses its result nor verifies
        // it twice.
        if (stopping()) throw Stop();
    }
}

void HashThread::hashQueuedFolders() {
    {
        zu_mutex_guard hold(queueMutex_);
        folderWork_.appendAll(&folderQueue_);
        folderQueue_.clear();
    }
    while (folderWork_.count() > 0) {
        if (stopping()) throw Stop();
        FolderHashRequest* request = static_cast<FolderHashRequest*>(folderWork_.get(0));
        // The request stays in the work list during the call. If Stop is thrown inside, it is
        // still owned there and not leaked.
        hashFolder(request);
        folderWork_.remove(request);
        delete request;
    }
}

void HashThread::hashFolder(FolderHashRequest* request) {
    // Without a group there is no store: no known record is looked up, nothing is merged, and the
    // records are deleted after hashing.
    AccessGateway* store = request->group ? request->group->gateway() : nullptr;
    zu_dir_listing listing;
    if (!zu_list_dir(request->path, &listing, false)) {
        if (AppUI* ui = AppUI::current())
            ui->print("%s: %s", uiText(kStringCouldntHash, "Couldn't hash"), request->path.c_str());
        // A folder that cannot be listed is reported for unsharing, and no HashDirDoneMQM follows
        // for it.
        postMessage(new UnshareDirMQM(store, request->path.c_str()), 0);
        return;
    }
    for (const zu_str& name : listing.files) {
        if (stopping()) throw Stop();
        // Partial downloads waiting for verification go first.
        verifyQueuedPartials();
        FileMeta* result = fileResult(store, *request, name);
        if (!result) continue;
        if (request->group)
            postMessage(new AddFileMQM(result, request->group, request->path.c_str()), 0);
        else
            delete result;
    }
    postMessage(new HashDirDoneMQM(request->path.c_str(), request->group), 0);
}

// Runs the cheap checks first: kind of entry, size, status, known record, and only then the costly
// read. The record returned belongs to the caller.
FileMeta* HashThread::fileResult(AccessGateway* store, const FolderHashRequest& request, const zu_str& name) {
    zu_str path = fullPath(request.path, name);
    AppUI* ui = AppUI::current();
    // What the name is, before anything follows it: a FIFO or a device
    // would hold the thread in its open, a link could lead anywhere the
    // client may read.
    zu_file_identity identity;
    int kind = zu_entry_other;
    if (!zu_entry_kind(path.c_str(), &identity, &kind)) return nullptr;  // gone: skipped without a word
    if (kind == zu_entry_link) {
        zu_str real;
        // A link needs a regular file as its target, a path that resolves, and a place beneath one
        // of the shared roots. A request without roots accepts no links.
        if (!identity.regular || !zu_realpath(path.c_str(), &real) || !request.sharedRoots ||
            !insideFolders(real.c_str(), *request.sharedRoots)) {
            if (ui) ui->printVerbose("Skipped %s: a link to no file in a shared folder\n", path.c_str());
            return nullptr;
        }
    } else if (kind != zu_entry_regular) {
        if (ui) ui->printVerbose("Skipped %s: not a regular file\n", path.c_str());
        return nullptr;
    }
    try {
        // A file of 4,294,967,295 bytes still passes; one byte more is skipped.
        if (zu_fileSize(path) >= kTooLarge) {
            if (ui) ui->printError("ERROR Couldn't hash: %s is too large, skipping...\n", name.c_str());
            return nullptr;
        }
    } catch (zu_err&) {
        return nullptr;  // gone or unreadable: skipped without a word
    }
    zu_file_info info;
    if (!zu_stat(path, &info)) {
        if (ui) ui->printError("Couldn't get status of %s\n", name.c_str());
        return nullptr;
    }
    uint32_t date = static_cast<uint32_t>(info.mtime);

    // An unchanged file comes back from the known files without a read.
    if (store) {
        // Held until the copy is complete, so the known record cannot change halfway through it.
        // The match uses size, date and name but no folder, hence the new path on the copy.
        zu_mutex_guard hold(store->knownMutex());
        if (FileMeta* known = store->knownFiles().findMatching(info.size, date, name.c_str())) {
            FileMeta* copy = new FileMeta(*known);
            copy->setPath(path.c_str());
            return copy;
        }
    }

    if (TransferUI* transfer = TransferUI::current()) transfer->hashingFile(name.c_str());
    // The identity ties the read to the entry examined above, in case another file has taken its
    // name since.
    FileMeta* meta = hashFile(path.c_str(), &identity);
    if (!meta) {
        if (ui) ui->printError("ERROR: Couldn't hash %s\n", name.c_str());
        return nullptr;
    }
    meta->setPath(path.c_str());
    // This date was read before hashing. A file modified during the read ends up with a later time
    // than its record, so the next refresh does not match it and hashes it again.
    meta->setDate(date);
    // Runs before the merge, so that the known files receive the record with whatever the import
    // added, and nothing at all when it fails.
    if (!ImportMaster::instance().import(meta)) {
        delete meta;
        zu_str text("Import failed:");
        XMLStringTable::instance().assignIfPresent("importFailed", text);
        if (ui) ui->print("%s %s", text.c_str(), name.c_str());
        return nullptr;
    }
    if (store) {
        zu_mutex_guard hold(store->knownMutex());
        store->knownFiles().addOrMerge(meta);
    }
    return meta;
}

// Each step reads one crumb: a file of 1,000,000 bytes needs three, which means at least 60 ms of
// pauses. hashStep returns true while more remains. Stop is not a zu_err, so it passes the handler
// below and reaches runOnce.
FileMeta* HashThread::hashFile(const char* path, const zu_file_identity* expect) {
    HashState state;
    state.expect = expect;
    FileMeta* meta = nullptr;
    try {
        meta = new FileMeta(path, &state);
        for (;;) {
            pause();
            if (!meta->hashStep(&state)) return meta;
            if (stopping()) {
                delete meta;
                throw Stop();
            }
        }
    } catch (zu_err&) {
        // Also reached when the constructor throws; meta is then still null and the delete does
        // nothing.
        delete meta;
        return nullptr;
    }
}

// ---- messages ----

HashDirDoneMQM::HashDirDoneMQM(const char* path, AccessInterface* group) : path_(path), group_(group) {}

void HashDirDoneMQM::execute() {
    if (group_) group_->folderHashed(path_);
}

void DoneHashingMQM::execute() {
    // A thread started again after posting this posts another one.
    if (!thread_ || thread_->state() != Thread::Stopped) return;
    // Set before the checks below, so the flag is right even when no UI or gateway exists.
    thread_->setAllHashed(true);
    TransferUI* ui = TransferUI::current();
    TransferGateway* gateway = TransferGateway::current();
    if (!ui || !gateway) return;
    AccessInterface* group = gateway->accessGateway().findSharedGroup(BCPAccessGateway::kGroupName);
    if (!group) return;
    group->publishAll();
    FileList* list = new FileList;
    group->listSharedFiles(2, list);
    ui->sharedFilesHashed(list);
}
