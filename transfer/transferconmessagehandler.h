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
#include "transfer/peerwriters.h"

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

// The handler of the peer transfer opcodes on the connection service,
// registered by the transfer gateway. Each message is read whole
// (transfer/peermessages.h) before anything acts on it, and only from a
// peer the service holds a live connection to; a message about a file
// without a running download is dropped unless it asks for an answer.
//
// What a peer cannot do, whatever it sends (each refusal a verbose line):
//   0x46  write a block that is not exactly its range, or that no request
//         of a transferring source on that connection covers
//   0x4D  change the address this client knows it by; it is accepted
//         only on an incoming connection, for the socket's own address or
//         a low id this client asked a server to have call back within
//         the last 60 s, and then ties that connection to the low id
//         (ConnectionService::acceptIdChange)
//   0x5A  make this client dial (refused until the serverless buddies)
//   0x6C  make a source of a host that is not public
//   0x6E  set a tag this client did not ask that peer for
//   0x68  replace crumb hashes this client already holds
// and 0x6D is answered only with the file's handler link tags.
//
// Threads: registered on the main thread while the task thread is not
// running; handle runs on the task thread. No lock of its own.
class TransferConMessageHandler : public MessageHandler {
public:
    static constexpr int kOpcodeCount = 29;
    // The opcodes, in the order they are registered.
    static const uint8_t kOpcodes[kOpcodeCount];

    void registerWith(ConnectionService* service);
    // 1 once handled. A message shorter than its layout raises from its
    // reader (the connection then ends) before anything changed.
    int handle(UserMeta* sender, int opcode, zu_file* stream) override;
    // 0x5A, read whole: refused (a verbose line) until this client has a
    // buddy that may ask it to call back.
    void connectBack(zu_file* stream, UserMeta* sender);
    // The hello check of the connection layer, answering false for a null
    // buffer. Nothing calls it.
    static bool checkHello(char* bytes, int length, uint32_t startValue);
};
