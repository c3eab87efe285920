/*
 * Receives the friend and private-message opcodes, answers what peers ask and passes on what they
 * answer. Requests go through folderAnswer, which turns the user's setting into showing, refusing
 * or silence. Answers must first match a request noted in the friend list (takeAnswer); only then
 * is their content read, into holders that free it even if the stream reader throws, and copied
 * into the friend's cache. Private messages go to the message pool. The constructor registers the
 * handler; addListeners is a separate step that hooks the friend list and the pool to connection
 * events.
 */
#include "net/friendhandler.h"

#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/filelist.h"
#include "meta/localcontroltags.h"
#include "net/connectioninterface.h"
#include "net/messagepool.h"
#include "net/packet.h"
#include "meta/serializable.h"
#include "transfer/transferconmessagehandler.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

enum : int {
    // In decimal these are 78 and 83, the numbers the class description uses.
    kPrivateMessage = 0x4E,
    kPrivateRefused = 0x53,
};

// Registration order of the opcodes.
constexpr int kOpcodes[] = {kSharedFolderFilesRequest, kSharedFolderListRequest, kSharedFolderDenied,
                            kSharedFolderFiles,        kSharedFolderList,        kPrivateMessage,
                            kPrivateRefused};

// The continuation bytes a character split by a cut can have past it.
constexpr unsigned kUtf8Tail = 3;

// With none the peer gets no reply at all, while refuse sends it the denial message.
enum class Answer { show, refuse, none };

// The setting is read anew for each request, so a change counts from the next one. A value outside
// the three known ones gives no answer.
Answer folderAnswer(UserMeta* sender) {
    switch (TransferPrefs::instance().frAllow.load()) {
    case TransferPrefs::kAllowEverybody: return Answer::show;
    case TransferPrefs::kAllowNobody: return Answer::refuse;
    case TransferPrefs::kAllowFriends:
        return FriendList::instance().isFriend(sender) ? Answer::show : Answer::refuse;
    default: return Answer::none;
    }
}

// Received names (zu_str*), freed however the read ends.
struct NameList {
    LL names;
    ~NameList() {
        LLIterator it(&names);
        while (void* item = it.next()) delete static_cast<zu_str*>(item);
        // The strings are gone by now; this unlinks the dangling pointers before the list itself
        // is destroyed.
        names.clear();
    }
};

// Received records, freed however the read ends.
struct ReceivedFiles {
    FileList files;
    ~ReceivedFiles() { files.deleteAll(); }
};

// What became of a friend answer, in verbose mode only.
void noteAnswer(int opcode, const char* what) {
    if (AppUI* ui = AppUI::current()) ui->printVerbose("Friend answer %d %s\n", opcode, what);
}

// Goes to the verbose output only, so a peer sending unasked answers cannot fill the normal
// console.
void dropUnasked(int opcode) { noteAnswer(opcode, "dropped: nobody asked for it"); }

} // namespace

FriendConMessageHandler::FriendConMessageHandler(ConnectionService* service) : service_(service) {
    if (!service_) return;
    // One object serves all the opcodes; handle tells them apart.
    for (int opcode : kOpcodes) service_->setHandler(opcode, this);
}

FriendConMessageHandler::~FriendConMessageHandler() {
    if (!service_) return;
    for (int opcode : kOpcodes)
        if (service_->handler(opcode) == this) service_->setHandler(opcode, nullptr);
    // Once unlisted the list hears of no connection ending: it lets go now.
    FriendList::instance().releaseConnection();
    // The casts give the same base class pointers that addListeners registered, so that remove
    // finds them.
    service_->listeners().remove(static_cast<ConnectionEventHandler*>(&FriendList::instance()));
    service_->listeners().remove(static_cast<ConnectionEventHandler*>(&MessagePool::instance()));
}

int FriendConMessageHandler::handle(UserMeta* sender, int opcode, zu_file* stream) {
    ConnectionService* service = ConnectionService::current();
    // The process-wide service comes first; the one given at construction serves only when there
    // is none.
    if (!service) service = service_;
    ConnectionInterface* connection = service ? service->connectionOf(sender) : nullptr;
    // A sender without a live connection is ignored, and the message still counts as handled.
    if (!connection || !stream) return 1;
    FriendList& friends = FriendList::instance();

    switch (opcode) {
    case kPrivateMessage: {
        // Read past the cut by the most a split character can add, to tell
        // a cut UTF-8 character (kept whole or not at all) from Latin-1.
        const zu_str read(kMaxTextBytes + kUtf8Tail, stream);
        // Up to 203 bytes are read and at most 200 kept. If a four-byte character starts at offset
        // 199, it would end at 203, so the text stops at 199 bytes.
        const zu_str text(read.c_str(), int(utf8Cut(read.c_str(), read.length(), kMaxTextBytes)));
        if (!MessagePool::instance().receive(sender, text.c_str())) {
            if (TCPPacket* packet = connection->newPacket(1)) {
                // The refusal is the opcode byte alone, hence the payload size of 1.
                writeU8(&packet->payload(), kPrivateRefused);
                packet->finalize();
                connection->send(packet, false);
            }
        }
        break;
    }
    case kPrivateRefused: MessagePool::instance().peerRefused(sender); break;
    case kSharedFolderListRequest:
        switch (folderAnswer(sender)) {
        case Answer::show: sendSharedFolderList(connection); break;
        case Answer::refuse: sendSharedFolderDenied(connection); break;
        case Answer::none: break;
        }
        break;
    case kSharedFolderFilesRequest: {
        // The name is cut at the same length as the folder names received in a list.
        zu_str folder(kMaxTextBytes, stream);
        switch (folderAnswer(sender)) {
        case Answer::show: sendSharedFolderFiles(connection, folder.c_str()); break;
        case Answer::refuse: sendSharedFolderDenied(connection); break;
        case Answer::none: break;
        }
        break;
    }
    case kSharedFolderList: {
        // Asked before anything is read, so an unasked list costs no memory. The request is used
        // up here even if reading the list then fails.
        if (!friends.takeAnswer(connection, FriendList::Answer::folders, nullptr)) {
            dropUnasked(opcode);
            break;
        }
        NameList received;
        const uint32_t count = stream->read_32();
        // Each name takes at least its two length bytes: a count beyond
        // the frame ends in the reader's error, not in a long loop. Names
        // past what a cache holds are not read.
        for (uint32_t i = 0; i < count && i < uint32_t(FriendCache::kMaxFolders); ++i)
            received.names.append(new zu_str(kMaxTextBytes, stream));
        if (count > uint32_t(FriendCache::kMaxFolders)) noteAnswer(opcode, "cut to the folders a cache holds");
        // The cache makes its own copies; the received strings are freed with the holder.
        friends.setFolders(sender, &received.names);
        break;
    }
    case kSharedFolderFiles: {
        zu_str folder(kMaxTextBytes, stream);
        // The folder name has to be read first, since the answer must match a request for that
        // very folder.
        if (!friends.takeAnswer(connection, FriendList::Answer::files, folder.c_str())) {
            dropUnasked(opcode);
            break;
        }
        ReceivedFiles received;
        // On a failed read nothing is stored, and the files cached for this folder before stay.
        if (!received.files.fromNetwork(stream)) break;
        LLIterator it(received.files.elements());
        while (void* item = it.next()) stripLocalControlTags(static_cast<Meta*>(item));
        // The tags are stripped by now, so the cache never gets the records as the peer sent them.
        friends.setFolderFiles(sender, folder.c_str(), &received.files);
        break;
    }
    case kSharedFolderDenied:
        // A refusal names no folder, so it settles every request outstanding on this connection.
        if (!friends.takeAnswer(connection, FriendList::Answer::refusal, nullptr)) {
            dropUnasked(opcode);
            break;
        }
        if (AppUI* ui = AppUI::current()) ui->print("%s", uiText("clientDoesntGiveOutFiles").c_str());
        if (TransferUI* ui = TransferUI::current()) ui->friendFilesDenied(sender);
        break;
    default:
        if (AppUI* ui = AppUI::current()) ui->print("Whats FriendConMessageHandler doing here? %d", opcode);
        break;
    }
    return 1;
}

void FriendConMessageHandler::addListeners() {
    if (!service_) return;
    // addUnique keeps a second call from registering the listeners twice.
    service_->listeners().addUnique(static_cast<ConnectionEventHandler*>(&FriendList::instance()));
    service_->listeners().addUnique(static_cast<ConnectionEventHandler*>(&MessagePool::instance()));
}
