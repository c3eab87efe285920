/*
 * Feeds friend and private-message opcodes to a FriendConMessageHandler and checks the frames it
 * sends back, what the friend list caches and what the interface is told. A scripted service
 * supplies the live connections, and deliver() hands raw payload bytes to handle() as if a peer
 * had sent them. Answers (0x5F, 0x60, 0x61) are taken only after ask() or FriendList::request()
 * has left a request outstanding, so tests that expect an effect do that first. The friend list
 * and the transfer preferences are process-wide, so the fixture resets or restores them around
 * each test.
 */
#include "net/friendhandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "meta/tag.h"
#include "net/ipaddress.h"
#include "net/messagepool.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/friend_peers.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

namespace {

using vxtest::filledHash;
using vxtest::KeepingConnection;

uint32_t ip(const char* dotted) { return textToIp(dotted); }

class FriendHandlerTest : public ::testing::Test {
protected:
    // The list is emptied before the one friend goes in, because it is a singleton and tests reach
    // that friend as friendAt(0). The preferences are read before a test can change them, so that
    // TearDown has the real values to put back.
    void SetUp() override {
        TagIdTable::build();
        MetaTagNameMap::fill();
        FriendList::instance().clear();
        frAllow = prefs().frAllow.load();
        pmAllow = prefs().pmAllow.load();
        UserMeta f(ip("10.1.1.1"), 4662);
        f.setUserHash(filledHash(1));
        FriendList::instance().addFriend(&f);
        // handle() is given only the peer's UserMeta, so the connection to answer on has to come
        // from the service. A peer that was not added here gets no frames, which
        // NothingHappensWithoutALiveConnectionToTheSender relies on.
        service.addLive(&fromFriend);
        service.addLive(&fromStranger);
        service.addLive(&fromFriendHashElsewhere);
    }
    // Runs while the connections, the service and the handler still exist, since gtest destroys
    // the fixture's members only after TearDown. The singleton is therefore emptied before
    // anything it may point at goes away.
    void TearDown() override {
        prefs().frAllow = frAllow;
        prefs().pmAllow = pmAllow;
        FriendList::instance().clear();
    }
    static TransferPrefs& prefs() { return TransferPrefs::instance(); }

    // A request went out on the connection (93 for null, else 94).
    static void ask(KeepingConnection& on, const char* folder = nullptr) {
        FriendList::instance().noteAsked(&on, folder);
    }
    // handle() over the payload bytes (after the opcode).
    int deliver(KeepingConnection& from, int opcode, const std::string& payload) {
        // The copy gives the stream a writable buffer that lives until handle() returns. An empty
        // payload becomes a null buffer of size 0, which is how opcodes without a body are
        // delivered.
        std::string body = payload;
        zu_ram_file_class stream(body.empty() ? nullptr : &body[0], static_cast<unsigned>(body.size()), 0);
        return handler.handle(&from.peer, opcode, &stream);
    }

    vxtest::CaptureUI ui;
    vxtest::FriendEventsUI events;
    // Declared before the handler because the handler keeps working with the service until its own
    // end: members are destroyed in reverse order, so the service goes after it.
    vxtest::ScriptedService service;
    FriendConMessageHandler handler{&service};
    KeepingConnection fromFriend{ip("10.1.1.1"), 4662, filledHash(1), "friend"};
    KeepingConnection fromStranger{ip("10.2.2.2"), 4662, filledHash(2), "stranger"};
    KeepingConnection fromFriendHashElsewhere{ip("10.3.3.3"), 4662, filledHash(1), "claims"};
    int frAllow = 0;
    int pmAllow = 0;
};

TEST_F(FriendHandlerTest, RegistersForTheFriendAndPrivateMessageOpcodes) {
    for (int opcode : {0x5E, 0x5D, 0x61, 0x60, 0x5F, 0x4E, 0x53}) EXPECT_EQ(&handler, service.handler(opcode)) << opcode;
    {
        // Both objects end with this block, the handler first. Its removal may touch only the
        // service it was built with, so the fixture's registrations must still stand afterwards.
        vxtest::ScriptedService other;
        FriendConMessageHandler gone(&other);
    }
    EXPECT_EQ(&handler, service.handler(0x5D)) << "another service's handler leaves this one alone";
}

TEST_F(FriendHandlerTest, FolderListRequestsAreAnsweredAsTheViewingOptionSays) {
    struct Case {
        int frAllow;
        KeepingConnection* from;
        std::vector<int> answer;
    } cases[] = {
        {0, &fromFriend, {0x5F}},
        {0, &fromStranger, {0x5F}},
        {1, &fromFriend, {0x61}},
        {1, &fromStranger, {0x61}},
        {2, &fromFriend, {0x5F}},
        {2, &fromStranger, {0x61}},
        {2, &fromFriendHashElsewhere, {0x61}},
        {3, &fromFriend, {}},
    };
    for (const Case& c : cases) {
        KeepingConnection& from = *c.from;
        // The same connections serve several cases, so frames left from the case before would show
        // up in opcodes().
        from.frames.clear();
        prefs().frAllow = c.frAllow;
        // The result is 1 in every case, also for frAllow 3 where nothing is sent, so it does not
        // tell whether an answer went out.
        EXPECT_EQ(1, deliver(from, 0x5D, ""));
        EXPECT_EQ(c.answer, from.opcodes()) << "frAllow " << c.frAllow << " from " << from.peer.name();
    }
}

TEST_F(FriendHandlerTest, TheFolderListHoldsOnlyFoldersWithFiles) {
    prefs().frAllow = 0;
    deliver(fromStranger, 0x5D, "");
    ASSERT_EQ(1u, fromStranger.frames.size());
    // No store here: not even the incomplete files hold a file.
    EXPECT_EQ(vxtest::py_pack("<BIBI", {"0xE3", "5", "0x5F", "0"}), fromStranger.frames[0]);
}

TEST_F(FriendHandlerTest, AFilesRequestForAnEmptyFolderGetsNoAnswerButARefusalStillComes) {
    prefs().frAllow = 0;
    // The payload is a two-byte length, 4, and then the folder name without a terminating zero.
    // Viewing is allowed here, so the silence comes from the folder having no files.
    deliver(fromStranger, 0x5E, vxtest::py_pack("<H4s", {"4", "s:/nop"}));
    EXPECT_TRUE(fromStranger.frames.empty());
    // With friends only, the stranger is refused before the empty folder can matter. The first
    // request left no frame, so the single 0x61 belongs to this one.
    prefs().frAllow = 2;
    deliver(fromStranger, 0x5E, vxtest::py_pack("<H4s", {"4", "s:/nop"}));
    EXPECT_EQ(std::vector<int>{0x61}, fromStranger.opcodes());
}

TEST_F(FriendHandlerTest, NothingHappensWithoutALiveConnectionToTheSender) {
    KeepingConnection unlisted(ip("10.9.9.9"), 4662, filledHash(9));
    prefs().frAllow = 0;
    deliver(unlisted, 0x5D, "");
    deliver(unlisted, 0x61, "");
    EXPECT_TRUE(unlisted.frames.empty());
    EXPECT_EQ("", ui.printed());
}

TEST_F(FriendHandlerTest, AFolderListIsCachedOnlyForAFriendAndNamesKeep200Bytes) {
    const std::string longName(300, 'n');
    // The layout is a four-byte folder count and then, for each name, a two-byte length and its
    // bytes. The second name is 300 bytes long and only its first 200 are expected in the cache.
    const std::string payload =
        vxtest::py_pack("<IH3sH300s", {"2", "3", "s:one", "300", "s:" + longName});
    ask(fromStranger);
    ask(fromFriendHashElsewhere);
    ask(fromFriend);
    // Neither sender is the friend by hash and address together, so the friend's cache must stay
    // empty. The same payload from the real friend then fills it, which shows that the bytes
    // themselves were fine.
    deliver(fromStranger, 0x5F, payload);
    deliver(fromFriendHashElsewhere, 0x5F, payload);
    EXPECT_EQ(0, FriendList::instance().friendAt(0)->folderCount());
    deliver(fromFriend, 0x5F, payload);
    FriendCache* cache = FriendList::instance().friendAt(0);
    ASSERT_EQ(2, cache->folderCount());
    EXPECT_STREQ("one", cache->folderAt(0)->name().c_str());
    EXPECT_EQ(std::string(200, 'n'), cache->folderAt(1)->name().c_str());
}

TEST_F(FriendHandlerTest, AListThatEndsEarlyRaisesAndKeepsNothing) {
    // The count promises five names but the data ends after the first. The name already read must
    // not reach the cache, so the list may be stored only once all of it has been read.
    const std::string cut = vxtest::py_pack("<IH3s", {"5", "3", "s:one"});
    ask(fromFriend);
    EXPECT_THROW(deliver(fromFriend, 0x5F, cut), zu_err);
    EXPECT_EQ(0, FriendList::instance().friendAt(0)->folderCount());
}

// A file record as a peer would send it, with tags that would steer a
// download here: they never reach the cache.
std::string fileListWithLocalTags() {
    FileMeta file;
    file.setFileName("song.ogg");
    file.addTag(MetaTag::makeTag(MetaTag::kString, "dd", "../../etc"));
    file.addTag(MetaTag::makeTag(MetaTag::kString, "ain", "group"));
    int32_t gap = 5;
    // The literals are split because a hex escape takes every hex digit after it: written in one
    // piece, the 0 would become part of the escape and not the second character of the name.
    file.addTag(MetaTag::makeTag(MetaTag::kInt, "\x09" "0", &gap));
    file.addTag(MetaTag::makeTag(MetaTag::kInt, "\x0a" "0", &gap));
    file.addTag(MetaTag::makeSpecialTag(24, &gap));
    file.addTag(MetaTag::makeTag(MetaTag::kString, "\xfe" "secret", "x"));
    file.addTag(MetaTag::makeTag(MetaTag::kString, "Artist", "someone"));
    FileList list;
    list.add(&file);
    zuSelfCleaningRamFile out;
    list.toNetwork(&out);
    // The list holds a pointer to a local FileMeta, so it is emptied before either goes out of
    // scope.
    list.clear();
    // After writing, tell() stands at the end of the data, so it gives the length. The explicit
    // length keeps zero bytes inside the record, where a plain C string would stop.
    return std::string(out.memory_at(0), out.tell());
}

TEST_F(FriendHandlerTest, ReceivedFilesLoseTheTagsThatSteerLocalDownloads) {
    const std::string payload = vxtest::py_pack("<H2s", {"2", "s:/d"}) + fileListWithLocalTags();
    // The folder asked for must equal the one the payload names, or the answer would be dropped
    // and the tag filter never tried.
    ask(fromFriend, "/d");
    deliver(fromFriend, 0x60, payload);
    FriendCache* cache = FriendList::instance().friendAt(0);
    ASSERT_EQ(1, cache->folderCount());
    ASSERT_EQ(1, cache->folderAt(0)->files().count());
    auto* file = static_cast<FileMeta*>(cache->folderAt(0)->files().get(0));
    EXPECT_STREQ("song.ogg", file->fileName());
    // An ordinary tag has to survive, otherwise a filter that threw away all tags would pass the
    // checks below.
    EXPECT_NE(nullptr, file->findTag("Artist"));
    // The name \x18 is the special tag 24 from the record, since 0x18 is 24.
    for (const char* local : {"dd", "ain", "\x09" "0", "\x0a" "0", "\x18", "\xfe" "secret"})
        EXPECT_EQ(nullptr, file->findTag(local)) << vxtest::hex(local);
    EXPECT_EQ(std::vector<std::string>{"/d"}, events.filesFolders);
}

TEST_F(FriendHandlerTest, AFilesAnswerThatDoesNotReadIsDropped) {
    std::string payload = vxtest::py_pack("<H2s", {"2", "s:/d"}) + fileListWithLocalTags();
    // Cutting three bytes leaves the folder name whole and damages the file list. Unlike a short
    // folder list, this raises nothing out of handle(): the answer is dropped, no folder is
    // created and the interface hears of none.
    payload.resize(payload.size() - 3);
    ask(fromFriend, "/d");
    deliver(fromFriend, 0x60, payload);
    EXPECT_EQ(0, FriendList::instance().friendAt(0)->folderCount());
    EXPECT_TRUE(events.filesFolders.empty());
}

TEST_F(FriendHandlerTest, ARefusalIsShownAndGivesTheReferenceBack) {
    // With result 0 the scripted service hands over its answer connection at once, so request()
    // sends immediately and takes one reference on it. That is the reference the refusal has to
    // give back.
    service.connectResult = 0;
    service.answer = &fromFriend;
    FriendList::instance().request(&FriendList::instance().friendAt(0)->peer(), nullptr);
    ASSERT_EQ(1, fromFriend.held());
    // Drops whatever the request printed, so that the comparison sees the text of the refusal
    // alone.
    ui.clear();
    deliver(fromFriend, 0x61, "");
    EXPECT_EQ("Client does not give out files", ui.printed());
    EXPECT_EQ(1, events.denied);
    EXPECT_EQ(0, fromFriend.held());
}

TEST_F(FriendHandlerTest, AnAnswerGivesTheReferenceBackOnce) {
    for (int opcode : {0x5F, 0x60}) {
        service.connectResult = 0;
        service.answer = &fromFriend;
        FriendList::instance().request(&FriendList::instance().friendAt(0)->peer(), opcode == 0x5F ? nullptr : "d");
        ASSERT_EQ(1, fromFriend.held()) << opcode;
        // Both payloads are valid but empty: a folder count of 0, or the folder name d followed by
        // a file count of 0. Completing the request does not depend on the answer holding
        // anything.
        const std::string payload = opcode == 0x5F ? vxtest::py_pack("<I", {"0"})
                                                   : vxtest::py_pack("<H1sI", {"1", "s:d", "0"});
        deliver(fromFriend, opcode, payload);
        // The first delivery completed the request. The repeat must not release again, or the
        // count would no longer balance the single reference taken.
        deliver(fromFriend, opcode, payload);
        EXPECT_EQ(0, fromFriend.held()) << opcode;
    }
}

// The list outlives the service: once the handler has gone it would hear
// of no connection ending, so the reference goes back with the handler.
TEST_F(FriendHandlerTest, TheHandlerGoingGivesTheListsReferenceBack) {
    service.connectResult = 0;
    service.answer = &fromFriend;
    {
        // A second handler on the same service, so that its destructor can run inside the test
        // while the service, the connection and the list live on. addListeners() is what ties the
        // list to the service here.
        FriendConMessageHandler second(&service);
        second.addListeners();
        FriendList::instance().request(&FriendList::instance().friendAt(0)->peer(), nullptr);
        ASSERT_EQ(1, fromFriend.held());
    }
    EXPECT_EQ(0, fromFriend.held());
    EXPECT_EQ(nullptr, FriendList::instance().heldConnection());
    EXPECT_EQ(0, service.listeners().count());
}

TEST_F(FriendHandlerTest, ARefusedPrivateMessageIsAnsweredWithTheRefusal) {
    prefs().pmAllow = 1;
    deliver(fromStranger, 0x4E, vxtest::py_pack("<H2s", {"2", "s:hi"}));
    ASSERT_EQ(1u, fromStranger.frames.size());
    // A refusal has no body: the length 1 covers the opcode alone.
    EXPECT_EQ(vxtest::py_pack("<BIB", {"0xE3", "1", "0x53"}), fromStranger.frames[0]);
}

// Folder lists and files answers as peers may cut or garble them: each is
// read whole or raises, with nothing left behind (the sanitizers watch).
TEST_F(FriendHandlerTest, DamagedAnswersAreReadOrRefusedWithoutHarm) {
    const std::string list = vxtest::py_pack("<IH3sH2s", {"2", "3", "s:one", "2", "s:tw"});
    const std::string files = vxtest::py_pack("<H2s", {"2", "s:/d"}) + fileListWithLocalTags();
    for (int opcode : {0x5F, 0x60}) {
        const std::string& valid = opcode == 0x5F ? list : files;
        vxtest::DamagedRun run = vxtest::run_damaged(
            {valid},
            [&](char* data, unsigned size) {
                zu_ram_file_class stream(data, size, 0);
                // Asked anew for every input, because an answer that is taken completes its
                // request and the next input would be dropped for want of one. Both kinds are
                // asked since the loop runs folder lists and files answers.
                ask(fromFriend);
                ask(fromFriend, "/d");
                try {
                    handler.handle(&fromFriend.peer, opcode, &stream);
                } catch (zu_err&) {
                    // A zu_err counts as a refused input. Any other exception is not caught here.
                    return false;
                }
                return true;
            },
            false);
        EXPECT_GT(run.inputs, 0) << opcode;
    }
    FriendList::instance().clear();
}

// Answers are taken only while their request is outstanding on the
// connection they come on (files: for that folder); the rest are dropped
// with a verbose line and change nothing.
TEST_F(FriendHandlerTest, OnlyAnswersToAnOutstandingRequestOnTheirConnectionAreTaken) {
    const std::string list = vxtest::py_pack("<IH3s", {"1", "3", "s:one"});
    const std::string filesOfA = vxtest::py_pack("<H1s", {"1", "s:a"}) + fileListWithLocalTags();
    // A folder list needs the list to have been asked, and files need that very folder. A refusal
    // names no folder, so it completes either kind of request. In each case the request must be on
    // the connection the answer comes on.
    struct Case {
        const char* what;
        int askedOn;          // 0 none, 1 the friend's connection, 2 the hash copied elsewhere
        const char* asked;    // null: the folder list
        int opcode;
        bool taken;
    } cases[] = {
        {"folder list, unasked", 0, nullptr, 0x5F, false},
        {"folder list, asked", 1, nullptr, 0x5F, true},
        {"folder list, asked on another connection", 2, nullptr, 0x5F, false},
        {"folder list, files asked", 1, "a", 0x5F, false},
        {"files, unasked", 0, nullptr, 0x60, false},
        {"files, the list asked", 1, nullptr, 0x60, false},
        {"files, another folder asked", 1, "b", 0x60, false},
        {"files, that folder asked", 1, "a", 0x60, true},
        {"refusal, unasked", 0, nullptr, 0x61, false},
        {"refusal, the list asked", 1, nullptr, 0x61, true},
        {"refusal, files asked", 1, "b", 0x61, true},
        {"refusal, asked on another connection", 2, nullptr, 0x61, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FriendList::instance().friendAt(0)->setFolders(nullptr);
        // A dropped answer leaves its request outstanding, so it must be cleared between cases.
        // For example, "folder list, files asked" leaves folder a asked, and without this the next
        // case, "files, unasked", would find a matching request.
        FriendList::instance().releaseConnection();
        events.folders = events.denied = 0;
        events.filesFolders.clear();
        ui.clear();
        if (c.askedOn) ask(c.askedOn == 1 ? fromFriend : fromFriendHashElsewhere, c.asked);
        // The last branch makes a temporary string, so the whole expression yields one, and the
        // const reference keeps it alive to the end of the loop body.
        const std::string& payload = c.opcode == 0x5F ? list : c.opcode == 0x60 ? filesOfA : std::string();
        EXPECT_EQ(1, deliver(fromFriend, c.opcode, payload));
        FriendCache* cache = FriendList::instance().friendAt(0);
        // Both the stored state and the event to the interface must be there, so an answer that is
        // cached without being announced counts as not shown.
        const bool shown = c.opcode == 0x5F   ? cache->folderCount() == 1 && events.folders == 1
                           : c.opcode == 0x60 ? cache->findFolder("a") && events.filesFolders.size() == 1
                                              : events.denied == 1 && !ui.printed().empty();
        EXPECT_EQ(c.taken, shown);
        const std::string dropped = "Friend answer " + std::to_string(c.opcode) + " dropped: nobody asked for it\n";
        EXPECT_EQ(c.taken ? "" : dropped, ui.verbose());
        if (!c.taken) {
            EXPECT_EQ("", ui.printed());
        }
        // The answer completed its request: a second one is dropped.
        if (c.taken) {
            ui.clear();
            deliver(fromFriend, c.opcode, payload);
            EXPECT_EQ(dropped, ui.verbose());
        }
    }
}

// A folder list past what a cache holds is cut to the bound, with a
// verbose line; names past it are not read.
TEST_F(FriendHandlerTest, AFolderListIsCutToTheFoldersACacheHolds) {
    const int most = FriendCache::kMaxFolders;
    // The two counts stand on either side of the bound: exactly kMaxFolders is kept with no
    // verbose line, one more gives the same folder count and the line. The opcode 0x5F appears in
    // it as decimal 95.
    for (int count : {most, most + 1}) {
        SCOPED_TRACE(count);
        std::string payload = vxtest::py_pack("<I", {std::to_string(count)});
        const std::string oneName = vxtest::py_pack("<H1s", {"1", "s:d"});
        for (int i = 0; i < count; ++i) payload += oneName;
        ui.clear();
        ask(fromFriend);
        deliver(fromFriend, 0x5F, payload);
        EXPECT_EQ(FriendCache::kMaxFolders, FriendList::instance().friendAt(0)->folderCount());
        EXPECT_EQ(count > FriendCache::kMaxFolders ? "Friend answer 95 cut to the folders a cache holds\n" : "",
                  ui.verbose());
    }
}

// The 200-byte cut of a private message never splits a UTF-8 character,
// and cuts Latin-1 text where it stands.
TEST_F(FriendHandlerTest, APrivateMessageIsCutAt200BytesWithoutSplittingACharacter) {
    const std::string a199(199, 'a');
    // Each split case is 201 bytes long. For the euro sign, 198 letters and 3 bytes would leave
    // two thirds of it at 200, so the cut moves back to 198. The Latin-1 \xe9 is byte 200 and the
    // t after it continues no UTF-8 character, so it stays.
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short", "hi", "hi"},
        {"exactly 200", std::string(200, 'b'), std::string(200, 'b')},
        {"e-acute across the cut", a199 + "\xc3\xa9z", a199},
        {"euro sign across the cut", std::string(198, 'a') + "\xe2\x82\xac", std::string(198, 'a')},
        {"emoji across the cut", std::string(197, 'a') + "\xf0\x9f\x98\x80", std::string(197, 'a')},
        {"e-acute before the cut", std::string(198, 'a') + "\xc3\xa9z", std::string(198, 'a') + "\xc3\xa9"},
        {"Latin-1 at the cut", a199 + "\xe9t\xe9", a199 + "\xe9"},
        {"Latin-1 lead-like byte before a letter", std::string(198, 'a') + "\xc3" "bc", std::string(198, 'a') + "\xc3" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.messages.clear();
        const std::string length = std::to_string(c.text.size());
        // The text is passed in hex behind x: because some cases are not valid UTF-8. The length
        // field carries the full uncut size, so the cut is made on the receiving side.
        deliver(fromStranger, 0x4E, vxtest::py_pack("<H" + length + "s", {length, "x:" + vxtest::hex(c.text)}));
        ASSERT_EQ(1u, events.messages.size());
        EXPECT_EQ(vxtest::hex(c.shown), vxtest::hex(events.messages[0]));
    }
}

TEST_F(FriendHandlerTest, AnotherOpcodeIsNamed) {
    deliver(fromFriend, 0x10, "");
    // The opcode 0x10 is printed in decimal.
    EXPECT_EQ("Whats FriendConMessageHandler doing here? 16", ui.printed());
}

TEST_F(FriendHandlerTest, TheFriendListAndThenTheMessagePoolListenOnce) {
    handler.addListeners();
    // The second call must add nothing, otherwise each connection event would reach the list and
    // the pool twice.
    handler.addListeners();
    ASSERT_EQ(2, service.listeners().count());
    // The cast converts to the base type the listener list stores, so that the pointers compared
    // refer to the same subobject.
    EXPECT_EQ(static_cast<ConnectionEventHandler*>(&FriendList::instance()), service.listeners().get(0));
    EXPECT_EQ(static_cast<ConnectionEventHandler*>(&MessagePool::instance()), service.listeners().get(1));
}

} // namespace
