/*
 * Carries requests to the file store as messages: a constructor holds on to what the request
 * needs, and execute() later passes it to a group or to the store. Some messages are given their
 * target when built, while others look up the transfer gateway's store when they run and cope with
 * finding none. Listings are handed to the current TransferUI, and execute() deletes them itself
 * only when there is no such UI.
 */
#include "library/storemessages.h"

#include <atomic>

#include "app/uicallbacks.h"
#include "library/accessgateway.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "transfer/transfergateway.h"
#include "zumin/string/zustring.h"

namespace {

constexpr char kSentTag[] = "# Sent";
constexpr unsigned kPriorityId = 19;
// A special tag's raw name is its id byte.
constexpr char kPriorityName[] = "\x13";
constexpr int kListingCopies = 2;

// On at start; only EnableRefreshPathMQM changes it (task thread).
std::atomic<bool> refreshEnabled{true};

BCPAccessGateway* transferStore() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? &gateway->accessGateway() : nullptr;
}

} // namespace

// ---- AddFileMQM ----

AddFileMQM::AddFileMQM(FileMeta* meta, AccessInterface* group, const char* folder)
    : meta_(meta), group_(group), folder_(folder) {}

// The message owns the record throughout; addHashedFile works from a copy when it adds one.
AddFileMQM::~AddFileMQM() { delete meta_; }

void AddFileMQM::execute() {
    if (!group_ || !meta_) return;
    // A folder unshared after it was queued: its results are no longer
    // wanted (the refresh that followed the unshare emptied the list).
    if (!folder_.is_empty() && !group_->sharesFolderNow(folder_)) return;
    // Missing tags get a zero before addHashedFile, so that the copy it makes carries them too.
    // Values already present are kept.
    if (!meta_->findTag(kSentTag)) {
        float none = 0;
        meta_->setOrAddTag(kSentTag, &none, MetaTag::kFloat);
    }
    if (!meta_->findTag(kPriorityName)) {
        int32_t none = 0;
        // Set by id but looked up by name above, so both constants must agree: "\x13" is the byte
        // 19.
        meta_->setSpecialTag(kPriorityId, &none);
    }
    // False means the record is new to the store. For a hash already shared the answer is true,
    // and the UI is not told of the file again.
    if (!group_->addHashedFile(meta_)) {
        if (TransferUI* ui = TransferUI::current()) ui->sharedFileAdded(meta_);
    }
}

// ---- DownloadCancelledMQM ----

DownloadCancelledMQM::DownloadCancelledMQM(AccessGateway* store, FileMeta* copy)
    : store_(store), meta_(copy) {}

DownloadCancelledMQM::~DownloadCancelledMQM() { delete meta_; }

// The same record is offered to each group in turn and deleted with the message, so a group must
// not take ownership of it.
void DownloadCancelledMQM::execute() {
    if (!store_) return;
    GroupList groups;
    store_->collectGroups(&groups);
    LLIterator it(&groups);
    while (void* item = it.next()) static_cast<AccessInterface*>(item)->addFile(meta_, 0);
}

// ---- UnshareDirMQM ----

UnshareDirMQM::UnshareDirMQM(AccessGateway* store, const char* path) : store_(store), path_(path) {}

void UnshareDirMQM::execute() {
    if (store_) store_->removeFolder(path_);
}

// ---- refresh switch ----

RefreshPathMQM::RefreshPathMQM(const char* path, AccessInterface* group) : path_(path), group_(group) {}

void RefreshPathMQM::execute() {
    // The switch is read when the message runs, not when it is queued. A refresh that meets it off
    // is dropped and does not come back when the switch is turned on.
    if (!enabled() || !group_) return;
    group_->refresh(path_.is_empty() ? nullptr : path_.c_str());
}

bool RefreshPathMQM::enabled() { return refreshEnabled.load(); }

void EnableRefreshPathMQM::execute() { refreshEnabled.store(on_); }

// ---- SetSharedMQM ----

SetSharedMQM::SetSharedMQM(LL* paths) : paths_(new LL) {
    // The strings are copied, so the caller keeps its own list. A null list becomes an empty one,
    // and the store receives that rather than null.
    if (!paths) return;
    LLIterator it(paths);
    while (void* item = it.next()) paths_->append(new zu_str(*static_cast<zu_str*>(item)));
}

SetSharedMQM::~SetSharedMQM() { deleteOwnedTextList(paths_); }

void SetSharedMQM::execute() {
    if (BCPAccessGateway* store = transferStore()) store->setSharedFolders(paths_);
}

// ---- listings ----

GetFilesInDirMessage::GetFilesInDirMessage(const char* path, AccessInterface* group, bool flag1, bool flag2)
    : path_(path), group_(group), flag1_(flag1), flag2_(flag2) {}

void GetFilesInDirMessage::execute() {
    FileList* list = nullptr;
    if (group_) {
        list = new FileList;
        group_->listFolderFiles(path_, kListingCopies, list, flag1_, flag2_);
    }
    // flag1 counts 1 and flag2 counts 2, so both together give 3. Without a group the UI gets a
    // null list, which differs from the empty list of a folder without files.
    int flags = (flag1_ ? 1 : 0) | (flag2_ ? 2 : 0);
    if (TransferUI* ui = TransferUI::current())
        ui->filesInFolder(path_, list, flags);
    else
        deleteOwnedFileList(list);
}

GetSharedFoldersMessage::GetSharedFoldersMessage(const char* text, AccessInterface* group)
    : text_(text), group_(group) {}

void GetSharedFoldersMessage::execute() {
    // Without a group the UI gets no answer at all, unlike in GetFilesInDirMessage.
    if (!group_) return;
    LL* list = new LL;
    group_->listSharedFolders(kListingCopies, list);
    if (TransferUI* ui = TransferUI::current())
        ui->sharedFolders(text_.c_str(), list);
    else
        deleteOwnedTextList(list);
}

void GetAllSharedFilesMessage::execute() {
    BCPAccessGateway* store = transferStore();
    // Made even when there is no store, so the UI then receives an empty list.
    FileList* all = new FileList;
    if (store) {
        GroupList groups;
        store->collectGroups(&groups);
        LLIterator it(&groups);
        while (void* item = it.next()) {
            AccessInterface* group = static_cast<AccessInterface*>(item);
            // The name is compared without regard to case, and the default group is left out
            // unless includeDefault_ is set.
            if (!includeDefault_ && zu_stricmp(group->groupName(), BCPAccessGateway::kGroupName) == 0) continue;
            zu_str path("K:/");
            path.append(group->groupName());
            // Each group's copies are kept beside the others'.
            FileList files;
            group->listFolderFiles(path, kListingCopies, &files, true, true);
            // From here the copies are reached through all, which outlives the list local to this
            // pass.
            all->appendAll(&files);
        }
    }
    if (TransferUI* ui = TransferUI::current())
        ui->allSharedFiles(all, includeDefault_);
    else
        deleteOwnedFileList(all);
}
