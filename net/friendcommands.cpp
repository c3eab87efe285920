/*
 * Turns typed words into calls on the friend list and, for a download, into messages to the
 * transfer side. GetFriendSC goes one level deeper with each number it reads: friend, folder,
 * file; where the words end, or an "r" stands, it shows or refetches that level. Numbers typed by
 * the user count from 1 and are checked against the current counts before they become indexes from
 * 0. The adding commands build a peer record on the stack, which the friend list copies. The
 * listing works on a snapshot whose records still belong to the friend list.
 */
#include "net/friendcommands.h"

#include <cerrno>
#include <cstdlib>

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/usercommand.h"
#include "base/printabletext.h"
#include "meta/filemeta.h"
#include "meta/localcontroltags.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "net/friendlist.h"
#include "net/ipaddress.h"
#include "library/localstore.h"
#include "transfer/transfergateway.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"

namespace {

constexpr int32_t kHighestPort = 65535;
constexpr const char* kSharedGroup = "*kelvane*";

// The text is an argument to "%s", so a percent sign in it is not read as a format.
void printText(const zu_str& text) {
    if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
}

// "<text> <argument>", the argument as typed but filtered.
void printWithArgument(const char* key, const char* argument) {
    if (AppUI* ui = AppUI::current())
        ui->print("%s %s", uiText(key).c_str(), printableText(argument).c_str());
}

// The servant the command came with, else the application; null if there is neither, and then
// beginPager does nothing.
Servant* servantOf(UserCommand& command) {
    if (command.servant()) return command.servant();
    return Application::current();
}

void beginPager(UserCommand& command) {
    if (Servant* servant = servantOf(command)) servant->pager().begin();
}

// A whole word of decimal digits from 1 to highest; else 0.
int indexIn(const char* word, int highest) {
    // strtol would skip leading blanks and accept a sign; looking at the first character refuses "
    // 3" and "+3".
    if (!word || *word < '0' || *word > '9') return 0;
    // strtol reports an overflow only through errno and never resets it, so an old error would
    // spoil a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(word, &end, 10);
    // With a highest of 5, "5" gives 5, while "0", "6" and "5x" give 0. An empty list has a
    // highest of 0 and accepts nothing.
    if (errno != 0 || *end != 0 || value < 1 || value > highest) return 0;
    return static_cast<int>(value);
}

bool isRefresh(const char* word) { return word && word[0] == 'r' && word[1] == 0; }

// The live connection to a friend: the same user, seen from the stored
// address; null when there is none.
ConnectionInterface* friendConnection(UserMeta* peer) {
    ConnectionService* service = ConnectionService::current();
    if (!service || !peer) return nullptr;
    FriendList& friends = FriendList::instance();
    FriendCache* wanted = friends.find(peer);
    if (!wanted) return nullptr;
    LLIterator it(&service->connections());
    while (void* item = it.next()) {
        auto* connection = static_cast<ConnectionInterface*>(item);
        // The connection has its own user record, so the two are compared by the cache entry they
        // lead to. That lookup needs a user hash: a friend whose hash is not yet known shows as
        // not connected.
        if (connection->userMeta() && friends.find(connection->userMeta()) == wanted) return connection;
    }
    return nullptr;
}

void listFriends(UserCommand& command) {
    beginPager(command);
    AppUI* ui = AppUI::current();
    LLsafe* friends = FriendList::instance().snapshot();
    {
        // The copy is this call's alone: its lock is not held while the
        // friend list is asked (it takes its own lock).
        int n = 0;
        LLIterator it(friends);
        while (void* item = it.next()) {
            auto* peer = static_cast<UserMeta*>(item);
            // The number is the position in the friend list, the one that "gfr f" and "rfr n"
            // take.
            ++n;
            if (!ui) continue;
            if (ConnectionInterface* connection = friendConnection(peer)) {
                ui->print("(%d)\t%s\t [%s]", n, printableText(connection->userMeta()->displayName()).c_str(),
                          uiText("connected").c_str());
            } else {
                ui->print("(%d)\t%s\t%d\t [%s]", n, ipToText(peer->address()).c_str(), peer->port(),
                          uiText("disCon").c_str());
            }
        }
    }
    // Deletes the list only; its items are the friends' own records. The iterator over it ended
    // with the block above.
    delete friends;
}

// A download of the file into the incoming folder, with the friend as its
// source. The record came from the friend: what would steer the download
// here goes first.
void startDownload(FriendCache* cache, FileMeta* file) {
    // Works on a copy, so the cached record keeps its tags and stays valid for another download.
    FileMeta record(*file);
    stripLocalControlTags(&record);
    TransferGateway* gateway = TransferGateway::current();
    AccessInterface* group = gateway ? gateway->accessGateway().findGroup(kSharedGroup) : nullptr;
    const zu_str incoming = TransferPrefs::instance().incomingFolder();
    postMessage(new DownloadMQM(record, group, incoming.c_str()), 0);
    zu_str location;
    cache->peer().toUrl(&location);
    // The source message names the download only by its file hash, so it is posted after the
    // download itself.
    postMessage(new AddSourceMQM(record.fileHash(), location.c_str()), 0);
}

} // namespace

void GetFriendSC::execute(UserCommand& command) {
    FriendList& friends = FriendList::instance();
    const char* first = command.nextWord();
    if (!first) {
        listFriends(command);
        return;
    }
    // With three friends, "3" gives f = 3 and friendAt(2); "4" gives f = 0 and so the error text.
    const int f = indexIn(first, friends.count());
    FriendCache* cache = f ? friends.friendAt(f - 1) : nullptr;
    if (!cache) {
        printWithArgument("invalidFriendIndex", first);
        return;
    }
    const char* second = command.nextWord();
    if (!second || isRefresh(second)) {
        // With "r" a request goes out and no listing is printed now, so the pager is not started.
        if (!second) beginPager(command);
        friends.showFolders(&cache->peer(), second != nullptr);
        return;
    }
    const int d = indexIn(second, cache->folderCount());
    FriendCacheDir* dir = d ? cache->folderAt(d - 1) : nullptr;
    if (!dir) {
        printWithArgument("invalidDirIndex", second);
        return;
    }
    const char* third = command.nextWord();
    if (!third || isRefresh(third)) {
        if (!third) beginPager(command);
        // showFiles may drop the folder it is given; it gets its own copy.
        zu_str folder(dir->name());
        friends.showFiles(&cache->peer(), folder.c_str(), third != nullptr);
        return;
    }
    const int n = indexIn(third, dir->files().count());
    // The file comes from the cache alone: before its folder has been fetched the count is 0 and
    // every number is refused.
    auto* file = n ? static_cast<FileMeta*>(dir->files().get(n - 1)) : nullptr;
    if (!file) {
        printWithArgument("invalidDownloadFile", third);
        return;
    }
    startDownload(cache, file);
}

void AddFriendPeerSC::execute(UserCommand& command) {
    int32_t n = 0;
    if (!command.nextInt(&n)) {
        printText(uiText("invalidPeerIndex"));
        return;
    }
    ConnectionService* service = service_ ? service_ : ConnectionService::current();
    // The list counts from 0, the user from 1; a number outside the list ends the command without
    // a message.
    if (!service || n < 1 || n > service->connections().count()) return;
    auto* connection = static_cast<ConnectionInterface*>(service->connections().get(n - 1));
    if (!connection || !connection->userMeta()) return;
    // A copy, so that setting the address below leaves the connection's record alone.
    UserMeta peer(*connection->userMeta());
    // The address is where the socket was seen from, whatever the peer says.
    if (const uint32_t seen = connection->remoteIp()) peer.setAddress(seen);
    FriendList::instance().addFriend(&peer);
    printText(uiText("addedFriend"));
}

void AddFriendSC::execute(UserCommand& command) {
    const char* address = command.nextWord();
    int32_t port = 0;
    const uint32_t ipv4 = address ? textToIp(address) : 0;
    // The port is checked as a 32-bit number before the cast to 16 bits, which would turn 65537
    // into 1. An address of 0 stands for a missing or unreadable one, and the port is then not
    // read.
    if (ipv4 == 0 || !command.nextInt(&port) || port < 1 || port > kHighestPort) {
        printText(uiText("invalidPeerIndex"));
        return;
    }
    UserMeta peer(ipv4, static_cast<uint16_t>(port));
    FriendList::instance().addFriend(&peer);
    printText(uiText("addedFriend"));
}

void RemoveFriendSC::execute(UserCommand& command) {
    int32_t n = 0;
    // removeAt counts from 1, unlike friendAt, and ignores a number outside the list.
    if (command.nextInt(&n)) FriendList::instance().removeAt(n);
}
