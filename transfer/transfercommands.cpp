/*
 * Runs the console commands of the transfers. Two of them change a permission in the shared
 * TransferPrefs; the rest only report that they are not available. The two take the same path:
 * read one integer, check its range, store and confirm it, or else print the current value with
 * help. A missing or out-of-range argument therefore changes nothing.
 */
#include "transfer/transfercommands.h"

#include <cstdint>

#include "app/appui.h"
#include "app/stringtable.h"
#include "transfer/transferprefs.h"

namespace {

// Both settings take 0 (everybody), 1 (nobody) or 2 (friends only).
bool isAllowValue(int32_t n) { return static_cast<uint32_t>(n) <= TransferPrefs::kAllowFriends; }

// The UI is used unchecked here, so callers test it for null first.
void printCurrentAllow(AppUI* ui, int current) {
    ui->print("%s : %d", uiText("current").c_str(), current);
    ui->print("%s", uiText("priMsgStatHelp").c_str());
}

} // namespace

// The command's arguments are left unread, here and in the other commands that only call
// printNotAvailable.
void AddSharedDirSC::execute(UserCommand&) { printNotAvailable(); }

void AddSharedDirSubSC::execute(UserCommand&) { printNotAvailable(); }

void AddSourceSC::execute(UserCommand&) { printNotAvailable(); }

void DLDetailSC::execute(UserCommand&) { printNotAvailable(); }

void DownloadFromLinkSC::execute(UserCommand&) { printNotAvailable(); }

void SetDownUpSpeedSC::execute(UserCommand&) { printNotAvailable(); }

void SetHordeSC::execute(UserCommand&) { printNotAvailable(); }

void SetIncomingDirSC::execute(UserCommand&) { printNotAvailable(); }

void SetLineDownSC::execute(UserCommand&) { printNotAvailable(); }

void ModifyDLSC::execute(UserCommand&) { printNotAvailable(); }

void RefreshSharedDirsSC::execute(UserCommand&) { printNotAvailable(); }

void SetSaveCorruptedSC::execute(UserCommand&) { printNotAvailable(); }

void ViewSpaceSC::execute(UserCommand&) { printNotAvailable(); }

void SetUploadPrioritySC::execute(UserCommand&) { printNotAvailable(); }

void SetTempDirSC::execute(UserCommand&) { printNotAvailable(); }

void UnshareDirSC::execute(UserCommand&) { printNotAvailable(); }

void ViewDownloadsSC::execute(UserCommand&) { printNotAvailable(); }

void ViewSharedFilesSC::execute(UserCommand&) { printNotAvailable(); }

void ViewPartnersSC::execute(UserCommand&) { printNotAvailable(); }

void ViewUploadSlotsSC::execute(UserCommand&) { printNotAvailable(); }

void ViewUploadQSC::execute(UserCommand&) { printNotAvailable(); }

void ViewSharedDirSC::execute(UserCommand&) { printNotAvailable(); }

void ViewSourceCrumbsSC::execute(UserCommand&) { printNotAvailable(); }

void ViewUploadsSC::execute(UserCommand&) { printNotAvailable(); }

void SetUploadSlotsSC::execute(UserCommand&) { printNotAvailable(); }

void PingPeerSC::execute(UserCommand&) { printNotAvailable(); }

void ViewGapsSC::execute(UserCommand&) { printNotAvailable(); }

// "pral 2" stores 2 and confirms it; "pral 3" or a bare "pral" keeps the old value and prints it.
void SetPriMsgAllowSC::execute(UserCommand& command) {
    AppUI* ui = AppUI::current();
    TransferPrefs& prefs = TransferPrefs::instance();
    int32_t n = 0;
    // The range check compares as unsigned, so -1 becomes 4,294,967,295 and is refused along with
    // 3 and above.
    if (command.nextInt(&n) && isAllowValue(n)) {
        // The store does not depend on the UI; without one the setting still changes, silently.
        prefs.pmAllow = n;
        if (ui) ui->print("%s %u", uiText("privMsgStatusChange").c_str(), static_cast<unsigned>(n));
        return;
    }
    if (ui) printCurrentAllow(ui, prefs.pmAllow.load());
}

// Works as "pral" does but on frAllow, leaving pmAllow untouched; its confirmation is fixed text,
// not taken from the string table.
void SetFriendAllowSC::execute(UserCommand& command) {
    AppUI* ui = AppUI::current();
    TransferPrefs& prefs = TransferPrefs::instance();
    int32_t n = 0;
    // nextInt's result, not the value of n, tells a typed 0 from a missing number, so "fral 0" is
    // a real change.
    if (command.nextInt(&n) && isAllowValue(n)) {
        prefs.frAllow = n;
        if (ui) ui->print("Friend File View Status changed to %u", static_cast<unsigned>(n));
        return;
    }
    if (ui) printCurrentAllow(ui, prefs.frAllow.load());
}
