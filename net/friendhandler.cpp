#include "net/friendhandler.h"

namespace {

// Folder-list request, files request, folder list, files of a folder,
// refusal; private message, private messages refused.
constexpr int kOpcodes[] = {0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x4E, 0x53};

} // namespace

FriendConMessageHandler::FriendConMessageHandler(ConnectionService* service) : service_(service) {
    if (!service_) return;
    for (int opcode : kOpcodes) service_->setHandler(opcode, this);
}

FriendConMessageHandler::~FriendConMessageHandler() {
    if (!service_) return;
    for (int opcode : kOpcodes)
        if (service_->handler(opcode) == this) service_->setHandler(opcode, nullptr);
}

int FriendConMessageHandler::handle(UserMeta*, int, zu_file*) { return 0; }

void FriendConMessageHandler::addListeners() {}

void loadFriendList() {}

void saveFriendList() {}
