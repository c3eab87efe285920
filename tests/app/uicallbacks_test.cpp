// The UI callback interfaces: one current object per interface and who
// claims and clears it, the server search-id queue, the defaults that
// delete what they own (the leak checker fails the run otherwise), the word
// filter in front of serverless results, the hashing text beside another
// thread, the listen-failure text and the built-in protocol handler.
#include "app/uicallbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/publishgateway.h"
#include "library/filtermaster.h"
#include "library/localstore.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "meta/metalist.h"
#include "meta/tag.h"
#include "meta/usermeta.h"
#include "serverless/service.h"
#include "tests/support/capture_ui.h"
#include "transfer/httpprotocol.h"
#include "transfer/transfergateway.h"

namespace {

// Ignores what it is given; it gives the pointer tests a PublishUI that can be built without
// arguments.
class TestPublishUI : public PublishUI {
public:
    void gotService(Service*) override {}
};

// Keeps the first string tag of every service that reaches it, and what the
// forwarded search events carried.
class RecordingGrelmUI : public GrelmUI {
public:
    void gotService(Service* service) override {
        // The cast is there because the iterator wants a non-const list; the walk itself only
        // reads.
        LLIterator it(const_cast<LL*>(service->tags()));
        auto* tag = static_cast<const MetaTag*>(it.next());
        // The name is copied into a std::string because pass() deletes the service as soon as the
        // callback returns. A service without tags leaves an empty entry, so it still counts as
        // one result.
        got.emplace_back(tag ? static_cast<const char*>(tag->value()) : "");
    }
    void resultNodeDone(const Hash128& id, Node*, int first, int second) override {
        nodeDone.push_back(id.toHexString() + " " + std::to_string(first) + "," + std::to_string(second));
    }
    void resultSearchDone(const Hash128& id) override { searchDone.push_back(id.toHexString()); }

    std::vector<std::string> got;
    std::vector<std::string> nodeDone;
    std::vector<std::string> searchDone;
};

// Does nothing beyond being a gateway that can be made current. The filter tests differ in whether
// one is set, and that decides if the filter applies.
class NullGateway : public PublishGateway {
public:
    void search(Search*) override {}
    DownloadSources* newDownloadSources(Download*) override { return nullptr; }
    void publishFile(FileMeta*) override {}
    bool reachUser(UserMeta*) override { return false; }
};

// ---- one current object per interface ----

template <typename Interface>
struct Current;

// Each specialisation tells the typed tests which class to build and whether its constructor makes
// the new object current. The primary template has no body, so an interface added to the type list
// without a specialisation does not compile.
template <>
struct Current<ServerUI> {
    using Object = ServerUI;
    static constexpr bool kConstructorClaims = true;
    static ServerUI* get() { return ServerUI::current(); }
    static void set(ServerUI* ui) { ServerUI::setCurrent(ui); }
};
template <>
struct Current<PublishUI> {
    using Object = TestPublishUI;
    static constexpr bool kConstructorClaims = true;
    static PublishUI* get() { return PublishUI::current(); }
    static void set(PublishUI* ui) { PublishUI::setCurrent(ui); }
};
template <>
struct Current<GrelmUI> {
    using Object = RecordingGrelmUI;
    // The exception among the four: building a GrelmUI leaves the pointer alone, and it becomes
    // current only through setCurrent.
    static constexpr bool kConstructorClaims = false;
    static GrelmUI* get() { return GrelmUI::current(); }
    static void set(GrelmUI* ui) { GrelmUI::setCurrent(ui); }
};
template <>
struct Current<TransferUI> {
    using Object = TransferUI;
    static constexpr bool kConstructorClaims = true;
    static TransferUI* get() { return TransferUI::current(); }
    static void set(TransferUI* ui) { TransferUI::setCurrent(ui); }
};

template <typename Interface>
class CurrentUITest : public ::testing::Test {
protected:
    using C = Current<Interface>;
    // The current pointer is static and outlives a test, so it is cleared on both sides to keep
    // one test's object from showing up in the next.
    void SetUp() override { C::set(nullptr); }
    void TearDown() override { C::set(nullptr); }
};

using Interfaces = ::testing::Types<ServerUI, PublishUI, GrelmUI, TransferUI>;
TYPED_TEST_SUITE(CurrentUITest, Interfaces);

TYPED_TEST(CurrentUITest, BuildingClaimsThePointerOnlyWhereTheInterfaceSaysSo) {
    using C = Current<TypeParam>;
    typename C::Object first;
    // Before anything is set by hand, a claiming interface must already point to first, and
    // GrelmUI must still have no current object.
    TypeParam* expected = C::kConstructorClaims ? &first : nullptr;
    EXPECT_EQ(expected, C::get());
    // Puts both kinds in the same state before second is built: a claiming constructor then takes
    // the pointer over from first, while the other kind must leave it there.
    C::set(&first);
    typename C::Object second;
    expected = C::kConstructorClaims ? static_cast<TypeParam*>(&second) : &first;
    EXPECT_EQ(expected, C::get());
}

TYPED_TEST(CurrentUITest, DestroyingTheCurrentObjectClearsThePointer) {
    using C = Current<TypeParam>;
    // Made on the heap so that it can be destroyed in the middle of the test. The explicit set is
    // needed for GrelmUI, whose constructor does not claim.
    auto* ui = new typename C::Object;
    C::set(ui);
    delete ui;
    EXPECT_EQ(nullptr, C::get());
}

TYPED_TEST(CurrentUITest, DestroyingAnotherObjectLeavesTheCurrentOne) {
    using C = Current<TypeParam>;
    typename C::Object kept;
    auto* other = new typename C::Object;
    // Has to come after other is built, since a claiming constructor would have moved the pointer
    // to other. A destructor that cleared the pointer without comparing it first would fail here.
    C::set(&kept);
    delete other;
    EXPECT_EQ(&kept, C::get());
}

// ---- the search-id queue ----

Hash128 id(int n) {
    Hash128 h;
    // Marks both ends of the id, so id(3) holds 3 in byte 0 and 21 in byte 15. Tests that must
    // tell an id from the zero answer of an empty queue use numbers from 1 up.
    h.data[0] = static_cast<uint8_t>(n);
    h.data[15] = static_cast<uint8_t>(n * 7);
    return h;
}

TEST(ServerUISearchIds, PopOnAnEmptyQueueAnswersSixteenZeroBytes) {
    ServerUI ui;
    EXPECT_TRUE(ui.popSearchId().isZero());
    ui.pushSearchId(id(1));
    ui.popSearchId();
    EXPECT_TRUE(ui.popSearchId().isZero());
}

// With 4, 5, 4, 6, 4 pushed and 4 removed, the count must be 2 and the pops give 5, then 6, then
// zero. Removing 9, which was not pushed, leaves 1 and 2 in place.
TEST(ServerUISearchIds, QueueKeepsArrivalOrderAndRemovesEveryCopy) {
    struct Case {
        std::vector<int> pushed;
        int removed;  // 0: none
        std::vector<int> popped;
    } cases[] = {
        {{1, 2, 3}, 0, {1, 2, 3}},
        {{4, 5, 4, 6, 4}, 4, {5, 6}},
        {{7, 7, 7}, 7, {}},
        {{1, 2}, 9, {1, 2}},
    };
    for (const Case& c : cases) {
        ServerUI ui;
        for (int n : c.pushed) ui.pushSearchId(id(n));
        if (c.removed) ui.removeSearchId(id(c.removed));
        // Read before the pops, because each of them shortens the queue.
        EXPECT_EQ(static_cast<int>(c.popped.size()), ui.searchIdCount());
        for (int n : c.popped) EXPECT_TRUE(ui.popSearchId().equals(id(n))) << n;
        EXPECT_TRUE(ui.popSearchId().isZero());
    }
}

TEST(ServerUISearchIds, ClearAndDestructionDeleteTheQueuedIds) {
    ServerUI ui;
    for (int n = 0; n < 5; ++n) ui.pushSearchId(id(n));
    // The count shows only that the queue is empty; ids that were dropped without being deleted
    // show up in the leak checker. Pushing again afterwards also proves that a cleared queue still
    // works.
    ui.clearSearchIds();
    EXPECT_EQ(0, ui.searchIdCount());
    for (int n = 0; n < 5; ++n) ui.pushSearchId(id(n));  // left for the destructor
}

// ---- defaults that own what they are given ----

FileList* threeResults() {
    // Every call builds a new list with its own records, since each callback that receives one
    // deletes it; handing the same list over twice would free it twice.
    auto* list = new FileList;
    for (const char* name : {"a.mp3", "b.ogg", "c.avi"}) {
        auto* meta = new FileMeta;
        meta->addTag(MetaTag::makeTag(MetaTag::kString, "\x01", name));
        list->add(meta);
    }
    return list;
}

// Has no expectations of its own: it passes if nothing leaks, nothing is freed twice and the null
// lists are accepted.
TEST(UIDefaults, OwnedListsAndRecordsAreDeleted) {
    ServerUI server;
    server.gotResults(threeResults(), 1);
    server.gotExResult(new FileMeta);
    server.serverListChanged(threeResults());
    server.gotUserList(threeResults());
    server.gotResults(nullptr, 0);
    TransferUI transfer;
    transfer.sharedFilesHashed(threeResults());
    transfer.allSharedFiles(threeResults(), true);
    transfer.filesInFolder(zu_str("x"), threeResults(), 0);
    transfer.filesInFolder(zu_str("x"), nullptr, 0);
    // Both the list and the string in it are on the heap, as sharedFolders takes over the two
    // together.
    LL* folders = new LL;
    folders->append(new zu_str("/a"));
    transfer.sharedFolders("x", folders);
    ServerUI::setCurrent(nullptr);
    TransferUI::setCurrent(nullptr);
}

// ---- the word filter in front of serverless results ----

Service* service(const char* name) {
    // The name becomes the first tag, which is the one RecordingGrelmUI reads back. The caller
    // owns the service.
    auto* s = new Service;
    s->addTag(MetaTag::makeTag(MetaTag::kString, "\x01", name));
    return s;
}

class GrelmFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The filter is a single shared object, so it is emptied first; "unwanted" is then the
        // only word that can match.
        FilterMaster::instance().clear();
        FilterMaster::instance().addWord("unwanted");
        PublishGateway::setCurrent(nullptr);
    }
    void TearDown() override {
        FilterMaster::instance().clear();
        PublishGateway::setCurrent(nullptr);
        PublishUI::setCurrent(nullptr);
    }
    // Every name through the ResultCallback face; answers what reached
    // gotService.
    std::vector<std::string> pass(const std::vector<const char*>& names) {
        RecordingGrelmUI ui;
        // Called through the base because the filter sits between gotResult and gotService;
        // calling gotService directly would go round it.
        ResultCallback& callback = ui;
        for (const char* name : names) {
            Service* s = service(name);
            callback.gotResult(s);
            delete s;  // still the caller's
        }
        return ui.got;
    }
};

// The word was added in lower case, yet "an UNWANTED song" is held back too: case is ignored and
// the word may stand inside a longer name.
TEST_F(GrelmFilterTest, ResultsMatchingAFilterWordNeverReachTheUI) {
    NullGateway gateway;
    PublishGateway::setCurrent(&gateway);
    EXPECT_EQ((std::vector<std::string>{"fine.mp3", "also fine"}),
              pass({"fine.mp3", "an UNWANTED song", "also fine", "unwanted"}));
}

// The filter word is still set here, but without a current gateway it is not applied.
TEST_F(GrelmFilterTest, WithoutACurrentGatewayEveryResultReachesTheUI) {
    EXPECT_EQ((std::vector<std::string>{"fine.mp3", "an UNWANTED song"}),
              pass({"fine.mp3", "an UNWANTED song"}));
}

TEST_F(GrelmFilterTest, SearchEventsAreForwardedToTheResultOperations) {
    RecordingGrelmUI ui;
    ResultCallback& callback = ui;
    callback.nodeDone(id(3), nullptr, 12, 40);
    callback.searchDone(id(4));
    EXPECT_EQ((std::vector<std::string>{id(3).toHexString() + " 12,40"}), ui.nodeDone);
    EXPECT_EQ((std::vector<std::string>{id(4).toHexString()}), ui.searchDone);
}

// ---- TransferUI ----

// The hash thread reports while the task thread reads; texts of changing
// length make the buffer move, which the address checker catches when the
// two are not kept apart.
TEST(TransferUIHashing, TheHashingTextIsSafeBesideAnotherThread) {
    TransferUI ui;
    std::atomic<bool> done{false};
    std::thread hasher([&] {
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            // Each text repeats a single letter, so a mix of two reports shows as unequal
            // characters. Lengths run from 1 to 300: round 0 gives one 'a', round 1 gives 38 times
            // 'b'.
            text.assign(1 + (i * 37) % 300, static_cast<char>('a' + i % 26));
            ui.hashingFile(text.c_str());
        }
        // Reported before done is set, so it is the last text by the time the reader leaves its
        // loop.
        ui.hashingFile("None.");
        done = true;
    });
    bool mixed = false;
    while (!done.load()) {
        // The copy keeps the characters behind t alive for this round, whatever the hasher reports
        // meanwhile.
        zu_str copy = ui.hashingText();
        const char* t = copy.c_str();
        // "None." is made of different letters and would be taken for a mixed text.
        if (std::strcmp(t, "None.") == 0) continue;
        for (const char* p = t; *p; ++p) mixed |= *p != *t;
    }
    // The thread uses ui and text through references, so it must have ended before the test
    // returns.
    hasher.join();
    EXPECT_FALSE(mixed) << "a text of two reports";
    EXPECT_STREQ("None.", ui.hashingText().c_str());
    TransferUI::setCurrent(nullptr);
}

TEST(TransferUIListen, ListenFailureSaysHowToChangeThePort) {
    // Built before listenFailed is called so that it catches the printed text.
    vxtest::CaptureUI out;
    TransferUI ui;
    ui.listenFailed();
    EXPECT_EQ("ERROR: can't listen on port 0."
              "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.",
              out.printed());
    TransferUI::setCurrent(nullptr);
}

TEST(TransferUIProtocols, TheHttpHandlerIsRegisteredOnceAndOwnedByTheUI) {
    // The store and gateway stand outside the inner block, so the UI and the handler it owns go
    // away while the gateway's protocol manager still exists. The UI is not handed the gateway; it
    // has to find it by itself.
    BCPAccessGateway store(nullptr);
    TransferGateway gateway(store);
    {
        TransferUI ui;
        ui.registerBuiltinProtocols();
        ui.registerBuiltinProtocols();
        ASSERT_NE(nullptr, ui.httpProtocol());
        // Two calls were made, so a count of 1 shows that the second one added nothing.
        EXPECT_EQ(1, gateway.protocolManager().handlers().count());
        EXPECT_EQ(static_cast<IProtocolHandler*>(ui.httpProtocol()),
                  gateway.protocolManager().handlers().get(0));
    }
    TransferUI::setCurrent(nullptr);
}

// No gateway is built in this test, so there is no protocol manager to register with and
// httpProtocol() stays null.
TEST(TransferUIProtocols, WithoutATransferGatewayNoHandlerIsMade) {
    TransferUI ui;
    ui.registerBuiltinProtocols();
    EXPECT_EQ(nullptr, ui.httpProtocol());
}

} // namespace
