/*
 * Exercises the process-wide FriendList and its friend.met file. The first tests call its methods
 * directly, with scripted connections passed to connectionAdded() and connectionRemoved() in place
 * of real network events, and follow a request from waiting to sent to answered along with the one
 * reference it holds. Later ones check what a friend's cache keeps from received folder and file
 * lists. The file tests save and load inside an options sandbox, and the last one kills a child
 * process in the middle of saving.
 */
#include "net/friendlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"
#include "meta/filemeta.h"
#include "net/ipaddress.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/file_faults.h"
#include "tests/support/friend_peers.h"
#include "tests/support/kill_loop.h"
#include "tests/support/options_sandbox.h"
#include "meta/tag.h"

namespace {

using vxtest::filledHash;
using vxtest::KeepingConnection;

uint32_t ip(const char* dotted) { return textToIp(dotted); }

// Without a name the record's name is left untouched. The result is returned by value, so a test
// can change its copy before adding it.
UserMeta peerAt(const char* dotted, uint16_t port, const Hash128& hash, const char* name = nullptr) {
    UserMeta u(ip(dotted), port);
    u.setUserHash(hash);
    if (name) u.setName(name);
    return u;
}

class FriendListTest : public vxtest::OptionsSandboxTest {
protected:
    void SetUp() override {
        OptionsSandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
        friends().clear();
    }
    // The list is emptied before the sandbox is taken down, the reverse of the order in SetUp.
    void TearDown() override {
        friends().clear();
        OptionsSandboxTest::TearDown();
    }
    static FriendList& friends() { return FriendList::instance(); }
    // One friend at 10.1.1.1:4662; answers the record its connection holds.
    static UserMeta oneFriend() {
        UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1));
        friends().addFriend(&f);
        return f;
    }

    vxtest::CaptureUI ui;
    vxtest::FriendEventsUI events;
    vxtest::ScriptedService service;
};

// ---- who a friend is ----

TEST_F(FriendListTest, AConnectedPeerIsAFriendByHashAndObservedAddress) {
    // The default-constructed hash is all zero and stands for a peer that sent none.
    const Hash128 h1 = filledHash(1), h2 = filledHash(40), none;
    UserMeta stored = peerAt("10.1.1.1", 4662, h1);
    friends().addFriend(&stored);
    struct Case {
        const char* what;
        Hash128 hash;
        const char* seenFrom;
        bool isFriend;
    } cases[] = {
        {"same hash, same address", h1, "10.1.1.1", true},
        {"same hash, another address", h1, "10.1.1.2", false},
        {"another hash, same address", h2, "10.1.1.1", false},
        {"no hash, same address", none, "10.1.1.1", false},
    };
    for (const Case& c : cases) {
        UserMeta peer = peerAt(c.seenFrom, 4662, c.hash);
        EXPECT_EQ(c.isFriend, friends().isFriend(&peer)) << c.what;
        // findByHash() with the observed address must agree with isFriend() in every case, since
        // both answer the same question from different inputs.
        EXPECT_EQ(c.isFriend, friends().findByHash(c.hash, ip(c.seenFrom)) != nullptr) << c.what;
    }
}

TEST_F(FriendListTest, AZeroHashNeverMatchesEvenAFriendWithoutHash) {
    // Neither side has a hash, so address, port and even the zero hashes are equal. A plain
    // comparison would call them the same user, and the zero hash has to be ruled out first.
    UserMeta typed(ip("10.1.1.1"), 4662);
    friends().addFriend(&typed);
    UserMeta peer(ip("10.1.1.1"), 4662);
    EXPECT_FALSE(friends().isFriend(&peer));
    EXPECT_EQ(nullptr, friends().findByHash(Hash128(), ip("10.1.1.1")));
}

TEST_F(FriendListTest, TheSameUserIsAddedOnceAndTheInterfaceToldOnce) {
    UserMeta a = peerAt("10.1.1.1", 4662, filledHash(1));
    // Adding uses a wider test than isFriend(): the same hash at another address, or the same
    // address and port without a hash, already counts as the same user. Only the first call
    // returns true and raises the changed event.
    UserMeta sameHash = peerAt("10.9.9.9", 5000, filledHash(1));
    UserMeta sameEndpoint(ip("10.1.1.1"), 4662);
    EXPECT_TRUE(friends().addFriend(&a));
    EXPECT_FALSE(friends().addFriend(&sameHash));
    EXPECT_FALSE(friends().addFriend(&sameEndpoint));
    EXPECT_EQ(1, friends().count());
    EXPECT_EQ(1, events.changed);
}

// A typed friend is whoever listens at the typed address and port: its hash
// comes only from a connection this client dialled there, never from a
// peer that dialled in and claims the port.
TEST_F(FriendListTest, AFriendTypedByAddressLearnsItsHashOnlyFromADialToThatAddressAndPort) {
    // The port that was dialled decides, not the one the peer claims. The last row claims 6000 but
    // was reached at 5123 and is learnt, while the first claims 5123 without having been dialled
    // and is not.
    struct Case {
        const char* what;
        const char* address;
        uint16_t claimedPort;
        bool dialled;
        uint16_t dialledPort;
        bool learns;
    } cases[] = {
        {"dialled in, claims the typed port", "127.0.0.1", 5123, false, 0, false},
        {"dialled to another port", "127.0.0.1", 5123, true, 5999, false},
        {"dialled to another address", "127.0.0.2", 5123, true, 5123, false},
        {"dialled to the typed address and port", "127.0.0.1", 5123, true, 5123, true},
        {"dialled there, claims another port", "127.0.0.1", 6000, true, 5123, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs a typed friend without a hash, and one that has learnt its hash would
        // keep it for the next case.
        friends().clear();
        UserMeta typed(ip("127.0.0.1"), 5123);
        friends().addFriend(&typed);
        KeepingConnection conn(ip(c.address), c.claimedPort, filledHash(7), "bob");
        if (c.dialled) conn.dialledTo(c.dialledPort);
        friends().connectionAdded(&conn);
        const UserMeta& stored = friends().friendAt(0)->peer();
        EXPECT_EQ(c.learns, stored.userHash().equals(filledHash(7)));
        EXPECT_EQ(c.learns, friends().isFriend(&conn.peer));
        EXPECT_EQ(ip("127.0.0.1"), stored.address());
        // A connection that does not qualify must leave the stored record as typed, with a zero
        // hash and port 5123.
        if (!c.learns) {
            EXPECT_TRUE(stored.userHash().isZero());
            EXPECT_EQ(5123, stored.port());
        }
    }
    // Once learnt, the hash seen from elsewhere is not the friend.
    UserMeta movedClaim = peerAt("127.0.0.2", 5123, filledHash(7));
    EXPECT_FALSE(friends().isFriend(&movedClaim));
}

// A stranger that dialled in claiming the typed port does not get a
// waiting request: it stays waiting for the dial.
TEST_F(FriendListTest, AWaitingRequestForATypedFriendGoesOnlyToTheDialledConnection) {
    UserMeta typed(ip("127.0.0.1"), 5123);
    friends().addFriend(&typed);
    // Result 1 means the connection is still being made, so request() keeps the request and sends
    // nothing yet.
    service.connectResult = 1;
    friends().request(&friends().friendAt(0)->peer(), nullptr);
    // Address and port equal the typed ones, so only the missing dial tells this peer from the
    // friend. The request must outlive it and go to the connection that was dialled.
    KeepingConnection stranger(ip("127.0.0.1"), 5123, filledHash(8), "stranger");
    friends().connectionAdded(&stranger);
    EXPECT_TRUE(stranger.frames.empty());
    EXPECT_TRUE(friends().hasPendingRequest());
    KeepingConnection dialled(ip("127.0.0.1"), 5123, filledHash(7), "bob");
    dialled.dialledTo(5123);
    friends().connectionAdded(&dialled);
    EXPECT_EQ(std::vector<int>{0x5D}, dialled.opcodes());
    EXPECT_FALSE(friends().hasPendingRequest());
}

TEST_F(FriendListTest, PeersThatAreNotFriendsAreReportedAsPeers) {
    // The list is empty here, so the peer cannot be a friend and the events are those for ordinary
    // peers.
    KeepingConnection conn(ip("10.0.0.5"), 4662, filledHash(3));
    friends().connectionAdded(&conn);
    friends().connectionRemoved(&conn);
    EXPECT_EQ(1, events.connected);
    EXPECT_EQ(1, events.disconnected);
    EXPECT_EQ(11u, events.lastReceived);
    EXPECT_EQ(7u, events.lastSent);
}

// ---- requests and the one reference ----

TEST_F(FriendListTest, ARequestWaitingForAFriendGoesOutOnceWithOneReference) {
    UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1), "alice");
    friends().addFriend(&f);
    service.connectResult = 1;
    friends().request(&friends().friendAt(0)->peer(), nullptr);
    EXPECT_NE(std::string::npos, ui.printed().find("Waiting for connection."));
    ASSERT_TRUE(friends().hasPendingRequest());

    KeepingConnection conn(ip("10.1.1.1"), 4662, filledHash(1), "alice");
    friends().connectionAdded(&conn);
    // The repeated notice must send nothing and take no further reference, because the pending
    // request was used up by the first one.
    friends().connectionAdded(&conn);
    ASSERT_EQ(std::vector<int>{0x5D}, conn.opcodes());
    EXPECT_EQ(vxtest::py_pack("<BIB", {"0xE3", "1", "0x5D"}), conn.frames[0]);
    EXPECT_EQ(1, conn.held());
    EXPECT_NE(std::string::npos, ui.printed().find("Asking alice for file list."));
    EXPECT_FALSE(friends().hasPendingRequest());

    // A files answer does not match the folder list request. It is turned down without touching
    // the request or the reference, so the right answer is still taken afterwards.
    EXPECT_FALSE(friends().takeAnswer(&conn, FriendList::Answer::files, "x")) << "not asked";
    EXPECT_EQ(1, conn.held());
    EXPECT_TRUE(friends().takeAnswer(&conn, FriendList::Answer::folders, nullptr));
    // The first folders answer completed the request and released the connection, so the repeat
    // finds nothing to complete and the count stays at 0.
    EXPECT_FALSE(friends().takeAnswer(&conn, FriendList::Answer::folders, nullptr)) << "answered already";
    EXPECT_EQ(0, conn.held());
}

TEST_F(FriendListTest, AConnectedFriendIsAskedAtOnceForAFolder) {
    UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1), "alice");
    friends().addFriend(&f);
    KeepingConnection conn(ip("10.1.1.1"), 4662, filledHash(1), "alice");
    service.connectResult = 0;
    service.answer = &conn;
    friends().request(&friends().friendAt(0)->peer(), "/share/music");
    ASSERT_EQ(1u, conn.frames.size());
    // The length 15 is made of one opcode byte, a two-byte name length and the 12 bytes of the
    // path.
    EXPECT_EQ(vxtest::py_pack("<BIBH12s", {"0xE3", "15", "0x5E", "12", "s:/share/music"}), conn.frames[0]);
    EXPECT_EQ(1, conn.held());
    // A second request on the same connection takes no second reference.
    friends().request(&friends().friendAt(0)->peer(), nullptr);
    EXPECT_EQ(1, conn.held());
}

TEST_F(FriendListTest, TheEndOfTheConnectionForgetsItsReference) {
    UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1));
    friends().addFriend(&f);
    KeepingConnection conn(ip("10.1.1.1"), 4662, filledHash(1));
    service.connectResult = 0;
    service.answer = &conn;
    friends().request(&friends().friendAt(0)->peer(), nullptr);
    // The list has to forget its pointer here, because the connection is about to go and later use
    // of it would reach a dead object. It must do so without a release, which releases == 0
    // checks.
    friends().connectionRemoved(&conn);
    EXPECT_EQ(nullptr, friends().heldConnection());
    EXPECT_EQ(0, conn.releases) << "a connection that is going is not released";
    EXPECT_EQ(2, events.changed) << "added, then the friend went";
}

TEST_F(FriendListTest, RequestOutcomesPrintTheirTexts) {
    UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1));
    UserMeta lowId = peerAt("0.0.1.0", 4662, filledHash(2));
    // An address of 0 means the friend has no place to dial. request() then prints its own text
    // and never calls the service, so connects stays at 1 from the other friend.
    lowId.setAddress(0);
    friends().addFriend(&f);
    friends().addFriend(&lowId);
    service.connectResult = 4;
    friends().request(&friends().friendAt(0)->peer(), nullptr);
    EXPECT_NE(std::string::npos, ui.printed().find("Can't connect to User."));
    friends().request(&friends().friendAt(1)->peer(), nullptr);
    EXPECT_NE(std::string::npos, ui.printed().find("Need to look for user. Not yet implemented."));
    EXPECT_EQ(1, service.connects);
}

TEST_F(FriendListTest, RemovingTheAskedFriendDropsItsRequest) {
    UserMeta f = peerAt("10.1.1.1", 4662, filledHash(1));
    friends().addFriend(&f);
    service.connectResult = 1;
    friends().request(&friends().friendAt(0)->peer(), "dir");
    // removeAt() counts from 1 while friendAt() counts from 0. With one friend in the list, 2 is
    // past the end and must leave the pending request alone.
    friends().removeAt(2);
    EXPECT_TRUE(friends().hasPendingRequest());
    friends().removeAt(1);
    EXPECT_FALSE(friends().hasPendingRequest());
    KeepingConnection conn(ip("10.1.1.1"), 4662, filledHash(1));
    // The same user connects after its removal. Had the request outlived the friend, it would go
    // out now.
    friends().connectionAdded(&conn);
    EXPECT_TRUE(conn.frames.empty());
}

// ---- what arrives ----

LL* names(std::vector<zu_str>& texts) {
    auto* list = new LL;
    for (zu_str& t : texts) list->append(&t);
    return list;
}

// The caller owns both the list and the files in it, and frees them with deleteAll() followed by
// delete.
FileList* filesNamed(const std::vector<std::string>& fileNames) {
    auto* list = new FileList;
    for (const std::string& n : fileNames) {
        auto* f = new FileMeta;
        f->setFileName(n.c_str());
        list->add(f);
    }
    return list;
}

TEST_F(FriendListTest, AFolderListFromAStrangerChangesNothing) {
    UserMeta same = oneFriend();
    std::vector<zu_str> texts = {"a", "b"};
    LL* list = names(texts);
    UserMeta stranger = peerAt("10.1.1.1", 4662, filledHash(5));
    // The stranger has the friend's address and port but another hash, so its list is not cached.
    // The interface is still told, which is why events.folders ends at 2 and not 1.
    friends().setFolders(&stranger, list);
    EXPECT_EQ(0, friends().friendAt(0)->folderCount());
    friends().setFolders(&same, list);
    ASSERT_EQ(2, friends().friendAt(0)->folderCount());
    EXPECT_STREQ("b", friends().friendAt(0)->folderAt(1)->name().c_str());
    EXPECT_EQ(2, events.folders);
    delete list;
}

TEST_F(FriendListTest, FilesReplaceTheFolderCopiesAndNewFoldersAreAppended) {
    UserMeta same = oneFriend();
    // The second round must replace x and y with z in the same folder, not add to it or open a
    // second one. The source files are deleted after each round, so the cache can only be holding
    // its own copies.
    for (const auto& round : std::vector<std::vector<std::string>>{{"x", "y"}, {"z"}}) {
        FileList* files = filesNamed(round);
        friends().setFolderFiles(&same, "/d", files);
        files->deleteAll();
        delete files;
    }
    FriendCache* cache = friends().friendAt(0);
    ASSERT_EQ(1, cache->folderCount());
    ASSERT_EQ(1, cache->folderAt(0)->files().count());
    EXPECT_STREQ("z", static_cast<FileMeta*>(cache->folderAt(0)->files().get(0))->fileName());
    EXPECT_EQ(2u, events.filesFolders.size());
}

// A friend's cache holds at most kMaxFiles files over all its folders and
// kMaxFolders folders: what fits is kept, first ones first, the rest left
// out with a verbose line.
TEST_F(FriendListTest, AFriendsCacheHoldsAtMostItsBoundOfFilesAndFolders) {
    UserMeta same = oneFriend();
    const int most = FriendCache::kMaxFiles;
    // The verbose text is cleared before the call, so afterwards it tells about the latest folder
    // alone.
    auto give = [&](const char* folder, int count) {
        std::vector<std::string> fileNames(size_t(count), "f");
        FileList* files = filesNamed(fileNames);
        ui.clear();
        friends().setFolderFiles(&same, folder, files);
        files->deleteAll();
        delete files;
    };
    FriendCache* cache = friends().friendAt(0);
    give("a", most);
    EXPECT_EQ(most, cache->fileCount());
    EXPECT_EQ("", ui.verbose());
    // The folder is entered even though its file does not fit: b exists with no files, and the
    // total stays at the bound.
    give("b", 1);
    EXPECT_EQ(most, cache->fileCount());
    EXPECT_EQ(0, cache->findFolder("b")->files().count());
    EXPECT_EQ("Friend cache full: files of a folder left out\n", ui.verbose());
    give("a", most - 1);  // replaces a's files, leaving room for one
    // Replacing a's files with one fewer has freed a single place, so the first of these two files
    // is kept and the second left out.
    give("b", 2);
    EXPECT_EQ(1, cache->findFolder("b")->files().count());
    EXPECT_EQ(most, cache->fileCount());

    // All names are equal on purpose: setFolders() does not merge duplicates, so they fill every
    // place. It also replaces a and b, since the count afterwards is exactly kMaxFolders.
    std::vector<zu_str> texts(size_t(FriendCache::kMaxFolders), zu_str("d"));
    LL* list = names(texts);
    cache->setFolders(list);
    EXPECT_EQ(FriendCache::kMaxFolders, cache->folderCount());
    // A new folder needs a free place and is refused, while filling one that is already listed
    // needs none. That is why d still succeeds below.
    EXPECT_FALSE(cache->setFolderFiles("new", nullptr)) << "no room for another folder";
    EXPECT_EQ(nullptr, cache->findFolder("new"));
    EXPECT_TRUE(cache->setFolderFiles("d", nullptr)) << "a listed folder takes its files";
    // Growing the vector may move its strings, so the list of their addresses has to be built
    // again before it is used.
    texts.emplace_back("one more");
    delete list;
    list = names(texts);
    cache->setFolders(list);
    EXPECT_EQ(FriendCache::kMaxFolders, cache->folderCount());
    delete list;
}

TEST_F(FriendListTest, ListingsShowPeerTextsWithoutControlCharacters) {
    UserMeta same = oneFriend();
    // Only the control characters go: the escape byte is dropped and the printable [2J after it
    // stays, and the newline vanishes without a space in its place, giving linebreak.
    std::vector<zu_str> texts = {"ok\x1b[2J", "line\nbreak"};
    LL* list = names(texts);
    friends().setFolders(&same, list);
    delete list;
    ui.clear();
    friends().friendAt(0)->printFolders();
    EXPECT_EQ("2 directories:1) ok[2J2) linebreak", ui.printed());
}

// ---- friend.met ----

class FriendFileTest : public FriendListTest {
protected:
    // The x: prefix tells py_pack that the argument is bytes written in hex.
    std::string hashHex(uint8_t seed) { return "x:" + filledHash(seed).toHexString(); }
    // A friend met by low id 0x123456 (hash seed 1) and one at
    // 127.0.0.2:5000 (hash seed 50), saved.
    void saveLowIdAndRealFriends() {
        UserMeta low = peerAt("0.0.0.0", 4662, filledHash(1));
        low.setAddress(0x123456);
        UserMeta real = peerAt("127.0.0.2", 5000, filledHash(50));
        friends().addFriend(&low);
        friends().addFriend(&real);
        saveFriendList();
    }
};

// Bytes of the list file form built with Python's struct: the low id is
// stored as address 0, port 0.
TEST_F(FriendFileTest, TheFileHoldsEveryFriendInTheListFileForm) {
    saveLowIdAndRealFriends();
    // The head is one byte 0x0E and a four-byte count, 2. Addresses keep their first octet in the
    // lowest byte, so 0x0200007f is written as 7f 00 00 02, which is 127.0.0.2. The low id friend
    // keeps its hash, but its address and port are zero.
    const std::string want =
        vxtest::py_pack("<BI" "IH16sI" "IH16sI", {"0x0E", "2", "0", "0", hashHex(1), "0", "0x0200007f", "5000",
                                                  hashHex(50), "0"});
    EXPECT_EQ(vxtest::hex(want), vxtest::hex(vxtest::read_file(path("friend.met"))));
}

TEST_F(FriendFileTest, APythonReaderReadsTheFriendsBackWithTheirNames) {
    UserMeta a = peerAt("127.0.0.1", 4662, filledHash(1), "alice");
    // Port 65535 is the highest a 16-bit field holds, so a reader or writer that took it as signed
    // would show here.
    UserMeta b = peerAt("10.20.30.40", 65535, filledHash(100), "bob");
    friends().addFriend(&a);
    friends().addFriend(&b);
    saveFriendList();
    vxtest::ChildResult r = vxtest::run_python("friend_met.py", {path("friend.met")});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("127.0.0.1 4662 " + filledHash(1).toHexString() + " alice\n" + "10.20.30.40 65535 " +
                  filledHash(100).toHexString() + " bob\n",
              r.out);
}

TEST_F(FriendFileTest, ALoadedLowIdFriendHasNoAddressAndIsNeverMatched) {
    saveLowIdAndRealFriends();
    friends().clear();
    loadFriendList();
    ASSERT_EQ(2, friends().count());
    EXPECT_EQ(0u, friends().friendAt(0)->peer().address());
    EXPECT_EQ(0, friends().friendAt(0)->peer().port());
    // The hash is the right one, but a stored address of 0 equals no observed address, so this
    // friend is not recognised after loading. The friend with a real address still is.
    UserMeta fromAnywhere = peerAt("10.0.0.1", 4662, filledHash(1));
    EXPECT_FALSE(friends().isFriend(&fromAnywhere));
    UserMeta second = peerAt("127.0.0.2", 5000, filledHash(50));
    EXPECT_TRUE(friends().isFriend(&second));
}

TEST_F(FriendFileTest, AnUnreadableFileFallsBackToItsBackup) {
    UserMeta a = peerAt("127.0.0.1", 4662, filledHash(1), "alice");
    friends().addFriend(&a);
    saveFriendList();
    // The backup is made from the file that was there before, so it takes a second save for
    // friend.met.bak to hold alice as well.
    saveFriendList();
    // The head promises five records but only seven bytes follow. The length 12 is given because
    // the count contains zero bytes, at which a C string would end.
    vxtest::write_file(path("friend.met"), std::string("\x0e\x05\x00\x00\x00garbage", 12));
    friends().clear();
    loadFriendList();
    ASSERT_EQ(1, friends().count());
    EXPECT_STREQ("alice", friends().friendAt(0)->peer().name());
}

// A save that runs out of room publishes nothing: the file and its backup
// stay as they were.
TEST_F(FriendFileTest, ASaveThatFailsLeavesTheFileAndItsBackup) {
    UserMeta a = peerAt("127.0.0.1", 4662, filledHash(1), "alice");
    friends().addFriend(&a);
    saveFriendList();
    UserMeta b = peerAt("127.0.0.2", 4662, filledHash(2), "bob");
    friends().addFriend(&b);
    saveFriendList();
    const std::string file = vxtest::read_file(path("friend.met"));
    const std::string backup = vxtest::read_file(path("friend.met.bak"));
    // After two saves the file holds alice and bob and the backup alice alone. If they were equal,
    // the checks below could not tell a file that was kept from one replaced by the other.
    ASSERT_NE(file, backup);
    UserMeta c = peerAt("127.0.0.3", 4662, filledHash(3), "carol");
    friends().addFriend(&c);
    // The limit is the size of the current file, and a third friend makes the new one longer, so
    // the write runs out of room before the list is complete.
    vxtest::run_with_file_size_limit(static_cast<unsigned long>(file.size()), [] {
        saveFriendList();
        return true;
    });
    EXPECT_EQ(file, vxtest::read_file(path("friend.met")));
    EXPECT_EQ(backup, vxtest::read_file(path("friend.met.bak")));
    // The half-written temporary file has to be removed as well, so nothing remains of the failed
    // save.
    EXPECT_FALSE(vxtest::file_exists(path("friend.met.tmp")));
}

// Environment variable through which the killing test tells its child process which folder to save
// in.
constexpr char kSaveFolderVariable[] = "VX_FRIEND_SAVE_FOLDER";

// The DISABLED_ prefix keeps gtest from running this with the others, where it would never return.
// The test below starts it by name in a process of its own and kills it there.
TEST(FriendSaveChild, DISABLED_SavesInALoop) {
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    AppUI::setCurrent(nullptr);
    AppOptions options;
    options.enterFolder(folder, false);
    FriendList& friends = FriendList::instance();
    // Each new child continues from the list the one before it left, so the number of friends
    // grows over the rounds and a loss would show as a smaller count.
    loadFriendList();
    for (int n = 1;; ++n) {
        // Port and hash both follow the count, so each friend differs from the ones before it and
        // is not taken for a duplicate: the first gets port 1000 and hash seed 1, the next 1001
        // and 2.
        UserMeta peer = peerAt("10.0.0.1", static_cast<uint16_t>(1000 + friends.count()),
                               filledHash(static_cast<uint8_t>(friends.count() + 1)), "friend");
        friends.addFriend(&peer);
        saveFriendList();
        printf("saved %d\n", n);
        // Output still in the buffer is lost when a process is killed, so every line is pushed out
        // before the next save starts.
        fflush(stdout);
    }
}

TEST_F(FriendFileTest, KilledWhileSavingLeavesTheLastWholeList) {
    vxtest::KillLoopOptions loop;
    loop.argv = vxtest::child_test_argv("FriendSaveChild.DISABLED_SavesInALoop");
    loop.child.env[kSaveFolderVariable] = root();
    loop.rounds = 20;
    int last = 0;
    // Reads the list back with a UserList of its own, leaving this process's FriendList out of it.
    // Any text returned is a failure, and an empty string passes the round.
    vxtest::KillLoopResult result = vxtest::kill_loop(loop, [&](int) -> std::string {
        UserList list;
        if (!list.loadFile(path("friend.met").c_str())) return "neither friend.met nor its backup read";
        const int n = list.count();
        // The loaded records are freed before either return below, while the count is kept in n.
        list.deleteAll();
        // A kill may cost the save it interrupts but no earlier one, so the count may stand still
        // or grow from round to round and must not fall.
        if (n < last) return "the list went back to " + std::to_string(n);
        last = n;
        return "";
    });
    EXPECT_EQ("", result.failure);
    EXPECT_EQ(loop.rounds, result.rounds);
}

} // namespace
