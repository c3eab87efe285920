/*
 * Both directions of the peer transfer protocol: the senders build the shared-folder frames, and
 * the handler turns incoming messages into work for the download pool, the upload pool or an
 * answering sender. handle finds the sender's live connection through the current
 * ConnectionService, then reads the stream as the opcode's layout asks. Its helpers hold a peer's
 * claims against a running download, or against what this client asked for, before passing them
 * on. The folder senders work on copies of the store's records, cut the list to kMaxFrameLength
 * and delete the copies after writing. No opcode arrives until registerWith has run.
 */
#include "transfer/transferconmessagehandler.h"

#include <algorithm>
#include <memory>

#include "app/appui.h"
#include "app/stringtable.h"
#include "base/printabletext.h"
#include "meta/report.h"
#include "meta/tag.h"
#include "net/hvconnection.h"
#include "net/ipaddress.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/founddownload.h"
#include "transfer/partialfile.h"
#include "transfer/peermessages.h"
#include "transfer/sourcelocation.h"
#include "transfer/uploadpool.h"

#include "library/localstore.h"
#include "library/sharelist.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "meta/serializable.h"
#include "net/connectioninterface.h"
#include "net/packet.h"
#include "transfer/transfergateway.h"
#include "zumin/string/zustring.h"

namespace {

// The store's listing kind that hands out copies the caller owns.
constexpr int kListingCopies = 2;
constexpr const char* kSharedGroup = "*kelvane*";

// Looked up on each use, since the gateway comes and goes. Callers treat null as a group that
// holds no files.
AccessInterface* sharedGroup() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? gateway->accessGateway().findGroup(kSharedGroup) : nullptr;
}

// The copies of the folder's files; the caller deletes them.
void folderFiles(AccessInterface* group, const char* folder, FileList* out) {
    // Without a group or a folder the list stays as it came, so a caller with a fresh FileList
    // sees a count of 0.
    if (group && folder) group->listFolderFiles(zu_str(folder), kListingCopies, out, false, false);
}

// The unique_ptr owns the packet until release() hands it to send, so an exception from the write
// or from finalize still frees it. The size of 1 is the opcode alone.
void sendOpcodeOnly(ConnectionInterface* connection, uint8_t opcode) {
    std::unique_ptr<TCPPacket> packet(connection->newPacket(1));
    if (!packet) return;
    writeU8(&packet->payload(), opcode);
    packet->finalize();
    connection->send(packet.release(), false);
}

// The list holds bare pointers, so the strings are deleted first and the list is emptied after,
// leaving no entry that points at freed memory.
void freeNames(LL* names) {
    LLIterator it(names);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    names->clear();
}

} // namespace

void sendSharedFolderRequest(ConnectionInterface* connection, const char* folder) {
    if (!connection) return;
    // Only null selects the list request; an empty string counts as a folder name. The other frame
    // is opcode, 16-bit length and text, so "Music" takes 1 + 2 + 5 = 8 bytes.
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

// Works in two passes, since the packet is sized up front and the count goes ahead of the names:
// pick the names while adding up the bytes, then write. Without a group no folder shows files, not
// even the incomplete one, and the peer still gets an answer: an empty list of 1 + 4 = 5 bytes.
void sendSharedFolderList(ConnectionInterface* connection) {
    if (!connection) return;
    AccessInterface* group = sharedGroup();
    LL names;  // zu_str*, owned here
    // Being first in the list, this name has the first claim on the frame's room when the list is
    // cut.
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
        // Only the count was wanted. The copies are owned here, so they are deleted before the
        // continue below can skip past them.
        files.deleteAll();
        if (!holdsFiles) continue;
        // Counts the folders left out by the cut as well, so that comparing it with kept shows
        // whether any were.
        ++listed;
        // The list is cut where the next name would pass the frame maximum.
        const int64_t size = 2 + int64_t(std::min<unsigned>(name->length(), 0xFFFF));
        // Once one name does not fit, cut keeps out the later ones too, even a shorter one that
        // would fit, so the peer gets an unbroken front of the list. A first name of 10 bytes
        // takes the running total from 5 to 5 + 2 + 10 = 17.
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
        // names does not delete its strings, so a failed write frees them before the exception
        // goes on. kept shares the same pointers and must not free them again.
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
    // The fixed part of the frame: opcode, length and text of the folder name, and the 32-bit file
    // count. For "Music" that is 1 + 2 + 5 + 4 = 12 bytes before the first file.
    int64_t bytes = 1 + 2 + std::min<int64_t>(zu_strlen(folder), 0xFFFF) + 4;
    bool cut = false;
    LLIterator it(files.elements());
    while (void* item = it.next()) {
        auto* file = static_cast<FileMeta*>(item);
        // Stripping comes before measuring, so that byteSize is taken from the record in the form
        // that will be written. It works on the copy owned here.
        Meta::stripForPublish(file);
        const int64_t size = file->byteSize();
        if (!cut && bytes + size <= kMaxFrameLength) {
            bytes += size;
            continue;
        }
        cut = true;
        // The entry leaves the list before its file is deleted, so neither toNetwork nor deleteAll
        // meets it again. After the first file that does not fit, the rest go the same way,
        // whatever their size.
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

// An opcode needs both an entry here and a case in handle to be acted on. Fewer entries than
// kOpcodeCount would still compile: the rest would be 0, and registerWith would claim opcode 0.
// The shared-folder opcodes 0x5D to 0x61 are not in this table.
const uint8_t TransferConMessageHandler::kOpcodes[kOpcodeCount] = {
    0x54, 0x55, 0x57, 0x56, 0x05, 0x4C, 0x4D, 0x46, 0x47, 0x49, 0x51, 0x69, 0x52, 0x68, 0x4F,
    0x50, 0x48, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x65, 0x66, 0x67, 0x6A, 0x6C, 0x6D, 0x6E,
};

void TransferConMessageHandler::registerWith(ConnectionService* service) {
    if (!service) return;
    for (uint8_t opcode : kOpcodes) service->setHandler(opcode, this);
}

// ---- receiving

namespace {

// The peer's name for a verbose line.
zu_str peerText(UserMeta* peer) {
    // A null peer gives an empty name and address 0, so a refusal can be logged without testing
    // the sender first.
    zu_str name;
    zu_str out;
    printableText(peer && peer->name() ? peer->name() : "", &name);
    out.format("%s (%s)", name.c_str(), ipToText(peer ? peer->address() : 0).c_str());
    return out;
}

void dropped(UserMeta* sender, const char* what) {
    META_PRINT_VERBOSE("Dropped %s from %s", what, peerText(sender).c_str());
}

// A transferring source of the download on this connection asked for the
// whole range.
bool blockExpected(Download* download, ConnectionInterface* connection, uint32_t start, uint32_t end) {
    // The first source using this connection decides, even when it says no; the search does not go
    // on to another. A peer that is no source of the download gets false.
    LLIterator it(&download->sources());
    while (void* item = it.next()) {
        auto* source = static_cast<FileSourceInterface*>(item);
        if (source->usesConnection(connection)) return source->expectsRange(start, end);
    }
    return false;
}

void dataBlock(UserMeta* sender, ConnectionInterface* connection, zu_file* stream) {
    // Kept because the block is read twice: here to check it, then by the download to store it.
    // The hash takes 16 bytes, so a message at offset 0 is handed on from offset 16, where the
    // range begins.
    const unsigned at = stream->tell();
    const DataBlockMsg block = readDataBlock(stream);
    if (!block.consistent()) {
        META_PRINT_VERBOSE("Dropped a block [%u, %u) holding %u bytes from %s", block.start, block.end,
                           block.dataBytes, peerText(sender).c_str());
        return;
    }
    FoundDownload download(block.hash);
    if (!download) return;
    if (!blockExpected(download.get(), connection, block.start, block.end)) {
        META_PRINT_VERBOSE("Dropped an unrequested block [%u, %u) from %s", block.start, block.end,
                           peerText(sender).c_str());
        return;
    }
    // The download reads the range from after the hash.
    stream->seek(at + 16);
    download->dataReceived(stream, connection);
}

void fileStatus(UserMeta* sender, ConnectionInterface* connection, zu_file* stream) {
    BoolArray bits;
    const Hash128 hash = readFileStatus(stream, bits);
    FoundDownload download(hash);
    if (!download) return;
    const uint32_t size = download->fileSize();
    BoolArray crumbs;
    // The peer's bits are brought into crumb form using the size of this client's own download. On
    // failure the status is dropped, and the user is shown the received count beside the two
    // counts worked out from that size.
    if (!crumbsFromStatus(bits, size, crumbs)) {
        zu_str name;
        printableText(sender && sender->name() ? sender->name() : "", &name);
        if (AppUI* ui = AppUI::current())
            ui->print("%s %s (%d[%d or %d])", uiText("peerSentBadGaps").c_str(), name.c_str(),
                      static_cast<int>(bits.count()), static_cast<int>(statusPartCountPlusOne(size)),
                      static_cast<int>(statusCrumbCount(size)));
        return;
    }
    download->fileStatusReceived(connection, crumbs);
}

void partHashes(zu_file* stream) {
    const Hash128 hash = readPeerHash(stream);
    // Runs before the lookup, so the list is checked even when no download wants it.
    checkPartHashes(stream);
    FoundDownload download(hash);
    PartialFile* partial = download ? download->partialFile() : nullptr;
    // The partial file keeps them only when their MD4 is the file hash.
    if (partial) partial->readPartHashes(stream);
}

void crumbHashes(UserMeta* sender, zu_file* stream) {
    const Hash128 hash = readPeerHash(stream);
    FoundDownload download(hash);
    PartialFile* partial = download ? download->partialFile() : nullptr;
    if (!partial) return;
    // Asked for only while none are held or a crumb failed: held hashes
    // are never replaced by unasked ones.
    if (partial->meta()->hasCrumbHashes() && !partial->corruptSeen()) {
        dropped(sender, "unasked crumb hashes");
        return;
    }
    partial->readCrumbHashes(stream);
}

// A tag whose value is a text that is not empty.
const char* textTagValue(const MetaTag* tag) {
    // The type is tested first, because the untyped pointer from value() may be read as text only
    // for a string tag.
    if (!tag || MetaTag::baseType(tag->type()) != MetaTag::kString) return nullptr;
    const char* value = static_cast<const char*>(tag->value());
    return value && value[0] ? value : nullptr;
}

void linkTagRequest(ConnectionInterface* connection, zu_file* stream) {
    const LinkTagRequestMsg request = readLinkTagRequest(stream);
    FileMeta* meta = TransferGateway::sharedFile(request.hash);
    if (!meta) return;
    // Each tag goes out in a message of its own. Names that are not link tags, and tags that are
    // absent, empty or not text, get no reply, so a request can bring fewer answers than it has
    // names.
    for (const zu_str& name : request.names) {
        if (!isLinkTagName(name.c_str())) continue;
        if (const char* value = textTagValue(meta->findTag(name.c_str())))
            sendLinkTag(connection, request.hash, name.c_str(), value);
    }
}

void linkTag(UserMeta* sender, zu_file* stream) {
    const LinkTagMsg tag = readLinkTag(stream);
    // The name is tested first, so takeLinkTagAsk is reached only with a link tag's name. Both
    // tests precede the lookup, so an unasked tag is reported even for a file that is not being
    // downloaded.
    if (!isLinkTagName(tag.name.c_str()) || !takeLinkTagAsk(sender, tag.hash, tag.name.c_str())) {
        dropped(sender, "an unasked link tag");
        return;
    }
    FoundDownload download(tag.hash);
    if (!download) return;
    if (PartialFile* partial = download->partialFile())
        partial->meta()->setOrAddTag(tag.name.c_str(), tag.value.c_str(), MetaTag::kString);
    download->addSourceText(tag.value.c_str());
}

void sourceLocation(UserMeta* sender, zu_file* stream) {
    const HashTextMsg location = readHashText(stream);
    if (!isPublicLocation(location.text.c_str())) {
        dropped(sender, "a source location of a host that is not public");
        return;
    }
    FoundDownload download(location.hash);
    if (download) download->replaceByLocation(sender, location.text.c_str());
}

// 0x4D: a peer calling back names the low id this client asked a server
// to have call. The connection keeps the address its socket is known by;
// a tie only lets the low-id source that asked find it.
void idChange(UserMeta* sender, ConnectionInterface* connection, zu_file* stream) {
    const IdChangeMsg change = readIdChange(stream);
    ConnectionService* service = ConnectionService::current();
    bool tied = false;
    // A refusal returns before the second address is stored, so it leaves the peer's record as it
    // was.
    if (!service || !service->acceptIdChange(connection, change.address, &tied)) {
        META_PRINT_VERBOSE("Refused an identity change to %s from %s", ipToText(change.address).c_str(),
                           peerText(sender).c_str());
        return;
    }
    if (UserMeta* peer = connection->userMeta()) peer->setSecondAddress(change.secondAddress);
    // The downloads heard of the connection at its hello, when no low-id
    // source could know it yet: they hear again, and the tied one takes it.
    if (tied) DLPool::instance().connectionAdded(connection);
}

} // namespace

int TransferConMessageHandler::handle(UserMeta* sender, int opcode, zu_file* stream) {
    ConnectionService* service = ConnectionService::current();
    ConnectionInterface* connection = service ? service->connectionOf(sender) : nullptr;
    // Returns 1 here as on the other paths, so the result does not tell whether the message was
    // used.
    if (!connection || !stream) return 1;
    DLPool& pool = DLPool::instance();

    switch (opcode) {
    case kOpOutOfDate:
        if (AppUI* ui = AppUI::current()) ui->print("%s", uiText("clientOld").c_str());
        break;
    case kOpData: dataBlock(sender, connection, stream); break;
    case kOpPartRequest: {
        const PartRequestMsg request = readPartRequest(stream);
        UploadPool::instance().handlePartRequest(connection, request);
        break;
    }
    case kOpNoSuchFile: {
        FoundDownload download(readPeerHash(stream));
        if (download) download->noSuchFile(connection);
        break;
    }
    case kOpCancelWithHash:
        // The cancelling goes by connection and ignores the hash. Reading it first lets a message
        // too short to hold one raise before the transfer is touched.
        readPeerHash(stream);
        UploadPool::instance().transferCancelled(connection);
        break;
    case kOpHelloAnswer: break;
    case kOpIdChange: idChange(sender, connection, stream); break;
    case kOpFileStatusRequest: {
        // Read once into a local, since reading moves the stream on and two steps need the hash.
        const Hash128 hash = readPeerHash(stream);
        pool.addUserMetaSource(hash, sender, connection);
        sendFileStatus(connection, hash);
        break;
    }
    case kOpFileStatus: fileStatus(sender, connection, stream); break;
    case kOpPartHashRequest: sendHashSet(connection, readPeerHash(stream)); break;
    case kOpPartHashes: partHashes(stream); break;
    case kOpStartUploadRequest:
        UploadPool::instance().requestUpload(connection, readPeerHash(stream));
        break;
    case kOpUploadAccepted:
        // The pool gives this reference back, whoever takes the slot.
        connection->retain();
        pool.uploadAccepted(connection);
        break;
    case kOpCancelTransfer: UploadPool::instance().transferCancelled(connection); break;
    case kOpOutOfPartRequests: pool.peerQueuedUs(connection); break;
    case kOpFileNameRequest: {
        const Hash128 hash = readPeerHash(stream);
        if (FileMeta* meta = TransferGateway::sharedFile(hash))
            sendFileName(connection, hash, meta->fileName());
        break;
    }
    case kOpFileName: {
        const HashTextMsg name = readHashText(stream);
        FoundDownload download(name.hash);
        if (download) download->fileNameReceived(name.text.c_str(), connection);
        break;
    }
    case kOpConnectBack: connectBack(stream, sender); break;
    case kOpSourceOffer: pool.addUserMetaSource(readPeerHash(stream), sender, connection); break;
    case kOpQueueRank: pool.queueDataReceived(connection, static_cast<int>(stream->read_32())); break;
    case kOpSourceAnnounce: {
        const Hash128 hash = readPeerHash(stream);
        pool.addUserMetaSource(hash, sender, connection);
        sendSourceAnnounceSeen(connection, hash);
        break;
    }
    // Both opcodes are registered, so without these cases they would fall to the default and print
    // a line to the user.
    case kOpUnused:
    case kOpSourceAnnounceSeen: break;
    case kOpCrumbHashes: crumbHashes(sender, stream); break;
    case kOpCrumbHashRequest: sendCrumbHashSet(connection, readPeerHash(stream)); break;
    case kOpCrumbAvailable: {
        const CrumbAvailableMsg crumb = readCrumbAvailable(stream);
        FoundDownload download(crumb.hash);
        // Crumbs count from 0: with a crumbCount of 4 a peer may name 0 to 3, and 4 is ignored.
        if (download && crumb.crumb < download->crumbCount()) download->peerHasCrumb(connection, crumb.crumb);
        break;
    }
    case kOpSourceLocation: sourceLocation(sender, stream); break;
    case kOpLinkTagRequest: linkTagRequest(connection, stream); break;
    case kOpLinkTag: linkTag(sender, stream); break;
    default:
        if (AppUI* ui = AppUI::current()) ui->print("Whats TransferConMessageHandler doing here? %d", opcode);
        break;
    }
    return 1;
}

void TransferConMessageHandler::connectBack(zu_file* stream, UserMeta* sender) {
    // Read although the call is refused, so a short message still raises and the verbose line can
    // name the address and port.
    const ConnectBackMsg call = readConnectBack(stream);
    // Dialling where a peer says would let any peer aim this client at any
    // host: only the buddy this client expects a call-back request from
    // may ask, and there is none yet.
    META_PRINT_VERBOSE("Refused a call-back to %s:%u from %s", ipToText(call.address).c_str(),
                       static_cast<unsigned>(call.port), peerText(sender).c_str());
}

bool TransferConMessageHandler::checkHello(char* bytes, int length, uint32_t startValue) {
    return bytes && HVConnection::applyHelloCheck(bytes, length, startValue);
}
