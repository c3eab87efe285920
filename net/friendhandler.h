// FriendConMessageHandler: the handler of the friend and private-message
// opcodes on the connection service, and the friend list's load and save
// ("friend.met"). The application builds it after the service and owns it.
//
// So far the least the application needs: the registration for the
// opcodes (whose messages are dropped until the friends exist) and its
// removal, so that the service never calls a handler that has gone. The
// friend list, the caches and the message pool come with the friends.
//
// Threads: built, destroyed and given its listeners on the main thread
// while the task thread is not running; handle runs on the task thread.
#pragma once

#include "net/connectionservice.h"

class FriendConMessageHandler final : public MessageHandler {
public:
    // Registers for the friend and private-message opcodes.
    explicit FriendConMessageHandler(ConnectionService* service);
    // Unregisters where it is still the opcode's handler.
    ~FriendConMessageHandler();
    FriendConMessageHandler(const FriendConMessageHandler&) = delete;
    FriendConMessageHandler& operator=(const FriendConMessageHandler&) = delete;

    // Dropped for now: 0.
    int handle(UserMeta* sender, int opcode, zu_file* stream) override;
    // The friend list and the message pool become connection listeners;
    // nothing until they exist.
    void addListeners();

    ConnectionService* service() const { return service_; }

private:
    ConnectionService* service_;  // not owned
};

// "friend.met": nothing is read or written until the friend list exists.
void loadFriendList();
void saveFriendList();
