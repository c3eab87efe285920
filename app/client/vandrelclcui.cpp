/*
 * Turns notifications into console lines or stored results: search hits go to the current
 * application, node answers and private messages are printed, and changes to downloads and upload
 * slots are ignored.
 */
#include "app/client/vandrelclcui.h"

#include "app/client/vandrelapp.h"
#include "app/stringtable.h"
#include "base/printabletext.h"
#include "net/messagepool.h"
#include "serverless/service.h"
#include "transfer/dlpool.h"

VandrelCLCUI::~VandrelCLCUI() = default;

void VandrelCLCUI::gotService(Service* service) {
    VandrelApp* app = VandrelApp::current();
    // Without a current application the hit is dropped.
    if (service && app) app->addServiceCopy(*service);
}

void VandrelCLCUI::resultNodeDone(const Hash128&, Node*, int first, int second) {
    print("%s (%d,%d)", uiText("gotResults").c_str(), first, second);
}

void VandrelCLCUI::downloadChanged(Download*) {}

void VandrelCLCUI::downloadRemoved(Download*) {}

void VandrelCLCUI::uploadSlotRemoved(UploadSlot*) {}

LLsafe* VandrelCLCUI::downloadList() { return &DLPool::instance().downloads(); }

void VandrelCLCUI::privateMessageReceived(MessageSession* session, const char* text) {
    if (!session) return;
    zu_str name;
    print("%s: %s", printableText(session->peer().displayName(), &name), text ? text : "");
}

void VandrelCLCUI::gotFriendFiles() { print("%s", uiText("gotFriendFiles").c_str()); }

// Only looks the text up; the cast discards the result and nothing is printed.
void VandrelCLCUI::gotFriendDirs() { (void)uiText("gotFriendDirs"); }
