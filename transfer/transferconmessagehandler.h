// Writers of the peer transfer protocol: one function per outgoing message,
// each writing the opcode and the fields in order into a frame the
// connection makes and handing it to the connection's send (no-relay flag
// clear). A null connection makes every writer do nothing.
//
// So far the shared-folder messages, through which a peer (a friend) asks
// for the names of this client's shared folders and the files of one:
//   0x5D  none                                    folder-list request
//   0x5E  string16 folder                         files of one folder request
//   0x5F  u32 count, count x string16 folder      folder list
//   0x60  string16 folder, u32 count, FileMeta network forms   folder files
//   0x61  none                                    refusal
//
// Threads: the task thread. The shared-file store is the current transfer
// gateway's; the copies the writers take of its lists are freed before they
// return.
#pragma once

#include <cstdint>

#include "net/connectionservice.h"

class ConnectionInterface;

// The shared-folder opcodes, for the writers here and the friend handler
// that reads them.
enum SharedFolderOpcode : uint8_t {
    kSharedFolderListRequest = 0x5D,
    kSharedFolderFilesRequest = 0x5E,
    kSharedFolderList = 0x5F,
    kSharedFolderFiles = 0x60,
    kSharedFolderDenied = 0x61,
};

// 0x5D without a folder, else 0x5E and the folder.
void sendSharedFolderRequest(ConnectionInterface* connection, const char* folder);
// 0x5F with "!Incomplete Files" and the shared folders, in that order,
// keeping only those that hold at least one file.
void sendSharedFolderList(ConnectionInterface* connection);
// 0x60 with the folder's files, each stripped of what must not leave this
// client; nothing for a null folder or one that holds no file.
void sendSharedFolderFiles(ConnectionInterface* connection, const char* folder);
// 0x61.
void sendSharedFolderDenied(ConnectionInterface* connection);

// 0x56 (no body): no download wants the upload slot the peer gave us.
constexpr uint8_t kCancelTransfer = 0x56;
void sendCancelTransfer(ConnectionInterface* connection);

// The handler of the peer transfer opcodes, registered with the connection
// service as the transfer gateway is built. Until the peer transfer
// protocol is built it takes each message and does nothing with it.
class TransferConMessageHandler : public MessageHandler {
public:
    static constexpr int kOpcodeCount = 29;
    // The opcodes, in the order they are registered.
    static const uint8_t kOpcodes[kOpcodeCount];

    void registerWith(ConnectionService* service);
    int handle(UserMeta* sender, int opcode, zu_file* stream) override;
};
