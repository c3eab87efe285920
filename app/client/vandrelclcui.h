// VandrelCLCUI: the console's one UI object, the current AppUI while the
// console is in use and the receiver of the networks' and the transfers'
// notifications. Most notifications keep the interfaces' defaults; it keeps
// a copy of each serverless search hit in the application's results
// (once per ServiceID and DescID) and prints a line when a serverless node
// has answered a search, and shows the private messages it is handed.
//
// Built on the main thread's stack at start-up, destroyed at the end;
// notifications come on the task thread. No data of its own.
#pragma once

#include "app/hybridui.h"
#include "hv2/crypt/cryptui.h"

class VandrelCLCUI : public HybridUI, public CryptUI {
public:
    VandrelCLCUI() = default;
    ~VandrelCLCUI() override;

    // A copy added to the client application's results unless one with
    // the same ids is there; the record stays the caller's.
    void gotService(Service* service) override;
    // "Got results. (first,second)".
    void resultNodeDone(const Hash128& searchId, Node* node, int first, int second) override;
    void downloadChanged(Download* download) override;
    void downloadRemoved(Download* download) override;
    void uploadSlotRemoved(UploadSlot* slot) override;
    // The download pool's downloads.
    LLsafe* downloadList() override;
    // "<peer's display name>: <text>"; the pool hands over texts already
    // through the filter of outside text, the name goes through it here.
    void privateMessageReceived(MessageSession* session, const char* text) override;

    // Notices nothing calls.
    void gotFriendFiles();
    void gotFriendDirs();
};
