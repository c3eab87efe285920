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
    void SetUp() override {
        TagIdTable::build();
        MetaTagNameMap::fill();
        FriendList::instance().clear();
        frAllow = prefs().frAllow.load();
        pmAllow = prefs().pmAllow.load();
        UserMeta f(ip("10.1.1.1"), 4662);
        f.setUserHash(filledHash(1));
        FriendList::instance().addFriend(&f);
        service.addLive(&fromFriend);
        service.addLive(&fromStranger);
        service.addLive(&fromFriendHashElsewhere);
    }
    void TearDown() override {
        prefs().frAllow = frAllow;
        prefs().pmAllow = pmAllow;
        FriendList::instance().clear();
    }
    static TransferPrefs& prefs() { return TransferPrefs::instance(); }

    // handle() over the payload bytes (after the opcode).
    int deliver(KeepingConnection& from, int opcode, const std::string& payload) {
        std::string body = payload;
        zu_ram_file_class stream(body.empty() ? nullptr : &body[0], static_cast<unsigned>(body.size()), 0);
        return handler.handle(&from.peer, opcode, &stream);
    }

    vxtest::CaptureUI ui;
    vxtest::FriendEventsUI events;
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
        from.frames.clear();
        prefs().frAllow = c.frAllow;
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
    deliver(fromStranger, 0x5E, vxtest::py_pack("<H4s", {"4", "s:/nop"}));
    EXPECT_TRUE(fromStranger.frames.empty());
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
    const std::string payload =
        vxtest::py_pack("<IH3sH300s", {"2", "3", "s:one", "300", "s:" + longName});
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
    const std::string cut = vxtest::py_pack("<IH3s", {"5", "3", "s:one"});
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
    file.addTag(MetaTag::makeTag(MetaTag::kInt, "\x09" "0", &gap));
    file.addTag(MetaTag::makeTag(MetaTag::kInt, "\x0a" "0", &gap));
    file.addTag(MetaTag::makeSpecialTag(24, &gap));
    file.addTag(MetaTag::makeTag(MetaTag::kString, "\xfe" "secret", "x"));
    file.addTag(MetaTag::makeTag(MetaTag::kString, "Artist", "someone"));
    FileList list;
    list.add(&file);
    zuSelfCleaningRamFile out;
    list.toNetwork(&out);
    list.clear();
    return std::string(out.memory_at(0), out.tell());
}

TEST_F(FriendHandlerTest, ReceivedFilesLoseTheTagsThatSteerLocalDownloads) {
    const std::string payload = vxtest::py_pack("<H2s", {"2", "s:/d"}) + fileListWithLocalTags();
    deliver(fromFriend, 0x60, payload);
    FriendCache* cache = FriendList::instance().friendAt(0);
    ASSERT_EQ(1, cache->folderCount());
    ASSERT_EQ(1, cache->folderAt(0)->files().count());
    auto* file = static_cast<FileMeta*>(cache->folderAt(0)->files().get(0));
    EXPECT_STREQ("song.ogg", file->fileName());
    EXPECT_NE(nullptr, file->findTag("Artist"));
    for (const char* local : {"dd", "ain", "\x09" "0", "\x0a" "0", "\x18", "\xfe" "secret"})
        EXPECT_EQ(nullptr, file->findTag(local)) << vxtest::hex(local);
    EXPECT_EQ(std::vector<std::string>{"/d"}, events.filesFolders);
}

TEST_F(FriendHandlerTest, AFilesAnswerThatDoesNotReadIsDropped) {
    std::string payload = vxtest::py_pack("<H2s", {"2", "s:/d"}) + fileListWithLocalTags();
    payload.resize(payload.size() - 3);
    deliver(fromFriend, 0x60, payload);
    EXPECT_EQ(0, FriendList::instance().friendAt(0)->folderCount());
    EXPECT_TRUE(events.filesFolders.empty());
}

TEST_F(FriendHandlerTest, ARefusalIsShownAndGivesTheReferenceBack) {
    service.connectResult = 0;
    service.answer = &fromFriend;
    FriendList::instance().request(&FriendList::instance().friendAt(0)->peer(), nullptr);
    ASSERT_EQ(1, fromFriend.held());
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
        FriendList::instance().request(&FriendList::instance().friendAt(0)->peer(), nullptr);
        ASSERT_EQ(1, fromFriend.held()) << opcode;
        const std::string payload = opcode == 0x5F ? vxtest::py_pack("<I", {"0"})
                                                   : vxtest::py_pack("<H1sI", {"1", "s:d", "0"});
        deliver(fromFriend, opcode, payload);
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
                try {
                    handler.handle(&fromFriend.peer, opcode, &stream);
                } catch (zu_err&) {
                    return false;
                }
                return true;
            },
            false);
        EXPECT_GT(run.inputs, 0) << opcode;
    }
    FriendList::instance().clear();
}

TEST_F(FriendHandlerTest, AnotherOpcodeIsNamed) {
    deliver(fromFriend, 0x10, "");
    EXPECT_EQ("Whats FriendConMessageHandler doing here? 16", ui.printed());
}

TEST_F(FriendHandlerTest, TheFriendListAndThenTheMessagePoolListenOnce) {
    handler.addListeners();
    handler.addListeners();
    ASSERT_EQ(2, service.listeners().count());
    EXPECT_EQ(static_cast<ConnectionEventHandler*>(&FriendList::instance()), service.listeners().get(0));
    EXPECT_EQ(static_cast<ConnectionEventHandler*>(&MessagePool::instance()), service.listeners().get(1));
}

} // namespace
