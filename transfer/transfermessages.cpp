#include "transfer/transfermessages.h"

#include "app/appui.h"
#include "app/stringtable.h"
#include "transfer/dlpool.h"
#include "transfer/partialfile.h"

namespace {

// UI string entries: "You are already downloading", "You already have".
constexpr unsigned kAlreadyDownloadingText = 15;
constexpr unsigned kAlreadyHaveText = 17;

} // namespace

PartialHashedMQM::PartialHashedMQM(PartialFile* partial, bool result)
    : partial_(partial), result_(result) {
    if (partial_) partial_->retain();
}

PartialHashedMQM::~PartialHashedMQM() {
    if (partial_) partial_->release();
}

void PartialHashedMQM::execute() {
    if (partial_) partial_->release();
    partial_ = nullptr;
}

DownloadMQM::DownloadMQM(const FileMeta& record, AccessInterface* group, const char* folder)
    : record_(record), group_(group), folder_(folder ? folder : "") {}

void DownloadMQM::execute() {
    unsigned entry = 0;
    switch (DLPool::instance().addDownload(&record_, folder_.c_str(), group_)) {
        case DLPool::kAlreadyDownloading:
            entry = kAlreadyDownloadingText;
            break;
        case DLPool::kAlreadyHave:
            entry = kAlreadyHaveText;
            break;
        default:
            return;
    }
    const char* text = XMLStringTable::instance().get(entry);
    const char* name = record_.fileName();
    if (AppUI* ui = AppUI::current()) ui->print("%s %s.", text ? text : "", name ? name : "");
}

AddSourceMQM::AddSourceMQM(const Hash128& hash, const char* location)
    : hash_(hash), location_(location ? location : "") {}

void AddSourceMQM::execute() { DLPool::instance().addSourceText(hash_, location_.c_str()); }
