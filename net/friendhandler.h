// FriendConMessageHandler: the handler of the friend and private-message
// opcodes on the connection service. The application builds it after the
// service and owns it.
//   93 folder-list request, 94 files of one folder request: answered as
//      "frAllow" says (0 everybody, 1 nobody, 2 friends; other values get
//      no answer) with 95/96 or the refusal 97
//   95 folder list, 96 files of a folder, 97 refusal: what a friend answered,
//      taken only while such a request is outstanding on that connection
//      (FriendList::takeAnswer); anything else is dropped, with a verbose
//      line
//   78 private message, 83 private messages refused: the message pool's
// Messages only count from a peer the process-wide service holds a live
// connection to. Every text a peer chose is kept at most 200 bytes long (a
// private message cut there never ends in half a UTF-8 character);
// a received file record loses the tags that steer local behaviour.
//
// Threads: built, destroyed and given its listeners on the main thread
// while the task thread is not running; handle runs on the task thread.
#pragma once

#include "net/connectionservice.h"
#include "net/friendlist.h"

class FriendConMessageHandler final : public MessageHandler {
public:
    // The bytes of each received string the handler keeps.
    enum : unsigned { kMaxTextBytes = 200 };

    // Registers for the opcodes 94, 93, 97, 96, 95, 78 and 83.
    explicit FriendConMessageHandler(ConnectionService* service);
    // Unregisters where it is still the opcode's handler.
    ~FriendConMessageHandler();
    FriendConMessageHandler(const FriendConMessageHandler&) = delete;
    FriendConMessageHandler& operator=(const FriendConMessageHandler&) = delete;

    // 1 once handled. A message that ends early raises from the stream
    // reader (the connection then ends); nothing read is kept.
    int handle(UserMeta* sender, int opcode, zu_file* stream) override;
    // The friend list, then the message pool, become connection listeners.
    void addListeners();

    ConnectionService* service() const { return service_; }

private:
    ConnectionService* service_;  // not owned
};
