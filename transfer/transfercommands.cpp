#include "transfer/transfercommands.h"

#include <cstdint>

#include "app/appui.h"
#include "app/stringtable.h"
#include "transfer/transferprefs.h"

namespace {

// Both settings take 0 (everybody), 1 (nobody) or 2 (friends only).
bool isAllowValue(int32_t n) { return static_cast<uint32_t>(n) <= TransferPrefs::kAllowFriends; }

void printCurrentAllow(AppUI* ui, int current) {
    ui->print("%s : %d", uiText("current").c_str(), current);
    ui->print("%s", uiText("priMsgStatHelp").c_str());
}

} // namespace

void AddSharedDirSC::execute(UserCommand&) {}

void AddSharedDirSubSC::execute(UserCommand&) {}

void AddSourceSC::execute(UserCommand&) {}

void DLDetailSC::execute(UserCommand&) {}

void DownloadFromLinkSC::execute(UserCommand&) {}

void SetDownUpSpeedSC::execute(UserCommand&) {}

void SetHordeSC::execute(UserCommand&) {}

void SetIncomingDirSC::execute(UserCommand&) {}

void SetLineDownSC::execute(UserCommand&) {}

void ModifyDLSC::execute(UserCommand&) {}

void RefreshSharedDirsSC::execute(UserCommand&) {}

void SetSaveCorruptedSC::execute(UserCommand&) {}

void ViewSpaceSC::execute(UserCommand&) {}

void SetUploadPrioritySC::execute(UserCommand&) {}

void SetTempDirSC::execute(UserCommand&) {}

void UnshareDirSC::execute(UserCommand&) {}

void ViewDownloadsSC::execute(UserCommand&) {}

void ViewSharedFilesSC::execute(UserCommand&) {}

void ViewPartnersSC::execute(UserCommand&) {}

void ViewUploadSlotsSC::execute(UserCommand&) {}

void ViewUploadQSC::execute(UserCommand&) {}

void ViewSharedDirSC::execute(UserCommand&) {}

void ViewSourceCrumbsSC::execute(UserCommand&) {}

void ViewUploadsSC::execute(UserCommand&) {}

void SetUploadSlotsSC::execute(UserCommand&) {}

void PingPeerSC::execute(UserCommand&) {}

void ViewGapsSC::execute(UserCommand&) {}

void SetPriMsgAllowSC::execute(UserCommand& command) {
    AppUI* ui = AppUI::current();
    TransferPrefs& prefs = TransferPrefs::instance();
    int32_t n = 0;
    if (command.nextInt(&n) && isAllowValue(n)) {
        prefs.pmAllow = n;
        if (ui) ui->print("%s %u", uiText("privMsgStatusChange").c_str(), static_cast<unsigned>(n));
        return;
    }
    if (ui) printCurrentAllow(ui, prefs.pmAllow.load());
}

void SetFriendAllowSC::execute(UserCommand& command) {
    AppUI* ui = AppUI::current();
    TransferPrefs& prefs = TransferPrefs::instance();
    int32_t n = 0;
    if (command.nextInt(&n) && isAllowValue(n)) {
        prefs.frAllow = n;
        if (ui) ui->print("Friend File View Status changed to %u", static_cast<unsigned>(n));
        return;
    }
    if (ui) printCurrentAllow(ui, prefs.frAllow.load());
}
