#include "app/uicallbacks.h"

#include <atomic>

#include "base/list.h"
#include "meta/filelist.h"
#include "zumin/string/zustring.h"

namespace {

std::atomic<PublishUI*> currentPublishUI{nullptr};
std::atomic<TransferUI*> currentTransferUI{nullptr};

} // namespace

void deleteOwnedFileList(FileList* list) {
    if (!list) return;
    list->deleteAll();
    delete list;
}

void deleteOwnedTextList(LL* list) {
    if (!list) return;
    LLIterator it(list);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    delete list;
}

// ---- PublishUI ----

PublishUI::PublishUI() { currentPublishUI.store(this); }

PublishUI::~PublishUI() = default;

void PublishUI::sharedDirAdded(const char*, const char*) {}

void PublishUI::sharedDirRemoved(const char*, LL*) {}

PublishUI* PublishUI::current() { return currentPublishUI.load(); }

void PublishUI::setCurrent(PublishUI* ui) { currentPublishUI.store(ui); }

// ---- TransferUI ----

TransferUI::TransferUI() { currentTransferUI.store(this); }

TransferUI::~TransferUI() = default;

void TransferUI::hashingFile(const char*) {}

void TransferUI::sharedFilesHashed(FileList* list) { deleteOwnedFileList(list); }

void TransferUI::sharedFileAdded(FileMeta*) {}

void TransferUI::filesInFolder(const zu_str&, FileList* list, int) { deleteOwnedFileList(list); }

void TransferUI::sharedFolders(const char*, LL* list) { deleteOwnedTextList(list); }

void TransferUI::allSharedFiles(FileList* list, bool) { deleteOwnedFileList(list); }

TransferUI* TransferUI::current() { return currentTransferUI.load(); }

void TransferUI::setCurrent(TransferUI* ui) { currentTransferUI.store(ui); }
