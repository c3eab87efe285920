#include "transfer/transferconmessagehandler.h"

#include <algorithm>
#include <memory>

#include "base/printabletext.h"
#include "library/localstore.h"
#include "library/sharelist.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "meta/report.h"
#include "meta/serializable.h"
#include "net/connectioninterface.h"
#include "net/packet.h"
#include "transfer/transfergateway.h"
#include "zumin/string/zustring.h"

namespace {

// The store's listing kind that hands out copies the caller owns.
constexpr int kListingCopies = 2;
constexpr const char* kSharedGroup = "*kelvane*";

AccessInterface* sharedGroup() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? gateway->accessGateway().findGroup(kSharedGroup) : nullptr;
}

// The copies of the folder's files; the caller deletes them.
void folderFiles(AccessInterface* group, const char* folder, FileList* out) {
    if (group && folder) group->listFolderFiles(zu_str(folder), kListingCopies, out, false, false);
}

void sendOpcodeOnly(ConnectionInterface* connection, uint8_t opcode) {
    std::unique_ptr<TCPPacket> packet(connection->newPacket(1));
    if (!packet) return;
    writeU8(&packet->payload(), opcode);
    packet->finalize();
    connection->send(packet.release(), false);
}

void freeNames(LL* names) {
    LLIterator it(names);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    names->clear();
}

} // namespace

void sendSharedFolderRequest(ConnectionInterface* connection, const char* folder) {
    if (!connection) return;
    if (!folder) {
        sendOpcodeOnly(connection, kSharedFolderListRequest);
        return;
    }
    // Owned until sent, so that a name without a stored form frees it.
    std::unique_ptr<TCPPacket> packet(connection->newPacket(1 + 2 + zu_strlen(folder)));
    if (!packet) return;
    writeU8(&packet->payload(), kSharedFolderFilesRequest);
    zustrwrite(folder, &packet->payload());
    packet->finalize();
    connection->send(packet.release(), false);
}

void sendSharedFolderList(ConnectionInterface* connection) {
    if (!connection) return;
    AccessInterface* group = sharedGroup();
    LL names;  // zu_str*, owned here
    names.append(new zu_str(ShareList::kIncompleteFolder));
    if (group) group->listSharedFolders(kListingCopies, &names);

    LL kept;  // points into names
    int64_t bytes = 1 + 4;
    int listed = 0;
    bool cut = false;
    LLIterator it(&names);
    while (void* item = it.next()) {
        auto* name = static_cast<zu_str*>(item);
        FileList files;
        folderFiles(group, name->c_str(), &files);
        bool holdsFiles = files.count() > 0;
        files.deleteAll();
        if (!holdsFiles) continue;
        ++listed;
        // The list is cut where the next name would pass the frame maximum.
        const int64_t size = 2 + int64_t(std::min<unsigned>(name->length(), 0xFFFF));
        if (cut || bytes + size > kMaxFrameLength) {
            cut = true;
            continue;
        }
        kept.append(name);
        bytes += size;
    }
    if (kept.count() < listed)
        META_PRINT_VERBOSE("Shared folder list cut to %d of %d folders to fit one frame\n", kept.count(), listed);

    try {
        std::unique_ptr<TCPPacket> packet(connection->newPacket(static_cast<int>(bytes)));
        if (packet) {
            zu_file* out = &packet->payload();
            writeU8(out, kSharedFolderList);
            writeU32(out, static_cast<uint32_t>(kept.count()));
            LLIterator k(&kept);
            while (void* item = k.next()) zustrwrite(static_cast<zu_str*>(item)->c_str(), out);
            packet->finalize();
            connection->send(packet.release(), false);
        }
    } catch (...) {
        freeNames(&names);
        throw;
    }
    freeNames(&names);
}

void sendSharedFolderFiles(ConnectionInterface* connection, const char* folder) {
    if (!connection || !folder) return;
    FileList files;
    folderFiles(sharedGroup(), folder, &files);
    if (files.count() == 0) return;
    // Cut where the next file would pass the frame maximum (a record's
    // byteSize is at least its network form).
    const int total = files.count();
    int64_t bytes = 1 + 2 + std::min<int64_t>(zu_strlen(folder), 0xFFFF) + 4;
    bool cut = false;
    LLIterator it(files.elements());
    while (void* item = it.next()) {
        auto* file = static_cast<FileMeta*>(item);
        Meta::stripForPublish(file);
        const int64_t size = file->byteSize();
        if (!cut && bytes + size <= kMaxFrameLength) {
            bytes += size;
            continue;
        }
        cut = true;
        it.removeCurrent();
        delete file;
    }
    if (cut) {
        zu_str shown;
        META_PRINT_VERBOSE("Shared folder %s cut to %d of %d files to fit one frame\n",
                           printableText(folder, &shown), files.count(), total);
    }
    try {
        std::unique_ptr<TCPPacket> packet(connection->newPacket(static_cast<int>(bytes)));
        if (packet) {
            zu_file* out = &packet->payload();
            writeU8(out, kSharedFolderFiles);
            zustrwrite(folder, out);
            files.toNetwork(out);
            packet->finalize();
            connection->send(packet.release(), false);
        }
    } catch (...) {
        files.deleteAll();
        throw;
    }
    files.deleteAll();
}

void sendSharedFolderDenied(ConnectionInterface* connection) {
    if (!connection) return;
    sendOpcodeOnly(connection, kSharedFolderDenied);
}

void sendCancelTransfer(ConnectionInterface* connection) {
    if (!connection) return;
    sendOpcodeOnly(connection, kCancelTransfer);
}

const uint8_t TransferConMessageHandler::kOpcodes[kOpcodeCount] = {
    0x54, 0x55, 0x57, 0x56, 0x05, 0x4C, 0x4D, 0x46, 0x47, 0x49, 0x51, 0x69, 0x52, 0x68, 0x4F,
    0x50, 0x48, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x65, 0x66, 0x67, 0x6A, 0x6C, 0x6D, 0x6E,
};

void TransferConMessageHandler::registerWith(ConnectionService* service) {
    if (!service) return;
    for (uint8_t opcode : kOpcodes) service->setHandler(opcode, this);
}

int TransferConMessageHandler::handle(UserMeta*, int, zu_file*) { return 0; }
