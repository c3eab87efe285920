// The remote UI: what it sends an attached controller and what it passes to
// the console. A controller double keeps every frame it is handed; the
// frames are decoded by tests/support/controller_messages.py, written from
// the wire layouts alone, and compared line by line.
#include "app/remote/vandreltcpui.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/admin_settings.h"
#include "app/application.h"
#include "app/hybridui.h"
#include "app/options.h"
#include "app/client/vandrelapp.h"
#include "app/remote/vandrelcontroller.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "net/hvconnectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "net/packet.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "serverless/service.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"
#include "zumin/tcpip.h"
#include "tests/support/bytes.h"
#include "tests/support/client_options_sandbox.h"
#include "tests/support/held_port.h"
#include "tests/support/known_servers.h"
#include "tests/support/sandbox.h"
#include "tests/support/service_shutdown.h"
#include "tests/support/socket_states.h"
#include "tests/support/tag_tables.h"
#include "tests/support/wait.h"

namespace {

using vxtest::run_python;

std::string hexOf(const Hash128& h) {
    zu_str text;
    h.toHex(&text);
    return text.c_str();
}

// The frames a controller double is handed, in order.
class FrameStore {
public:
    // Takes ownership of the packet: its bytes are copied into one string, then it is deleted. The
    // lock covers the append, so frames from several printing threads land whole, one after
    // another. No separator is added, because each frame states its own length.
    void keep(TCPPacket* packet) {
        {
            zu_mutex_guard hold(lock_);
            frames_.append(packet->bytes(), static_cast<size_t>(packet->length()));
        }
        delete packet;
    }
    // Returns a copy made under the lock, so the caller can decode it while other threads still
    // queue frames.
    std::string frames() {
        zu_mutex_guard hold(lock_);
        return frames_;
    }
    void clear() {
        zu_mutex_guard hold(lock_);
        frames_.clear();
    }

private:
    zu_mutex lock_;
    std::string frames_;
};

// A controller that keeps the frames queued on it instead of sending them.
class FrameTap : public VandrelController {
public:
    // The controller gets a null first argument, so nothing here depends on a real connection. The
    // UI is held by plain pointer and must outlive the tap.
    explicit FrameTap(VandrelTCPUI* ui) : VandrelController(nullptr, ui) {}
    void queuePacket(TCPPacket* packet) override { store_.keep(packet); }
    std::string frames() { return store_.frames(); }
    void clear() { store_.clear(); }

private:
    FrameStore store_;
};

// The console UI object: what reaches it, one line per call.
class ConsoleDouble : public HybridUI {
public:
    // Printing threads note here too.
    zu_mutex lock;
// The body of a printing call: its text noted under kind.
#define VX_NOTED_AS(kind)                \
    {                                    \
        va_list args;                    \
        va_start(args, format);          \
        note(kind, format, args);        \
        va_end(args);                    \
    }
    // A variadic call can't be forwarded as it stands, so each of these bodies turns its arguments
    // into a va_list and leaves the formatting to note().
    void print(const char* format, ...) override VX_NOTED_AS("print")
    void printError(const char* format, ...) override VX_NOTED_AS("error")
    void printVerbose(const char* format, ...) override VX_NOTED_AS("verbose")
    void printRaw(const char* format, ...) override VX_NOTED_AS("raw")
#undef VX_NOTED_AS
    void gotService(Service* service) override {
        // Notes descId and not serviceId. The serverless test gives the two different values, so a
        // mix-up would show.
        calls.push_back("gotService " + hexOf(service->descId));
    }
    void connectedTo(const char* name) override { calls.push_back(std::string("connectedTo ") + name); }
    void serverDisconnected() override { calls.push_back("serverDisconnected"); }
    void serverStats(uint32_t users, uint32_t files) override {
        calls.push_back("serverStats " + std::to_string(users) + " " + std::to_string(files));
    }
    void exSearchSent(const char* name) override { calls.push_back(std::string("exSearchSent ") + name); }
    void gotExResult(FileMeta* result) override {
        // The call is noted first, then the record goes on to the base class. The double neither
        // keeps nor frees it.
        calls.push_back("gotExResult");
        ServerUI::gotExResult(result);
    }
    void gotResults(FileList* results, uint8_t more) override {
        // The count is read before the list is handed on, so nothing here touches the list once
        // the base class has it.
        calls.push_back("gotResults " + std::to_string(results->count()) + " " + std::to_string(more));
        ServerUI::gotResults(results, more);
    }
    void downloadChanged(Download*) override { calls.push_back("downloadChanged"); }
    void downloadRemoved(Download*) override { calls.push_back("downloadRemoved"); }
    void uploadSlotChanged(UploadSlot*) override { calls.push_back("uploadSlotChanged"); }
    void uploadSlotRemoved(UploadSlot*) override { calls.push_back("uploadSlotRemoved"); }
    void friendsChanged() override { calls.push_back("friendsChanged"); }
    void hashingFile(const char* text) override {
        // Locked like the printing calls, because the thread test reports hashing from its
        // printing threads too. The other event methods append without the lock and must stay on
        // one thread.
        zu_mutex_guard hold(lock);
        calls.push_back(std::string("hashingFile ") + text);
    }

    // One list for all calls, so their order is kept. Tests read it without the lock, which is
    // sound only while no other thread is printing.
    std::vector<std::string> calls;

private:
    void note(const char* kind, const char* format, va_list args) ZU_PRINTF(3, 0);
};

// The remote UI only ever passes "%s" and one text.
void ConsoleDouble::note(const char* kind, const char* format, va_list args) {
    // The text is formatted before the lock is taken, so threads wait for each other only during
    // the append.
    zu_str text;
    formatText(&text, format, args);
    zu_mutex_guard hold(lock);
    calls.push_back(std::string(kind) + " " + text.c_str());
}

// The decoder's lines for the frames.
std::vector<std::string> decoded(const std::string& frames) {
    // Goes through a file in a temporary folder that lasts as long as this call. Empty input gives
    // no lines, which tests rely on when they expect that nothing was sent.
    vxtest::TempDir dir;
    std::string file = dir.file("frames");
    vxtest::write_file(file, frames);
    vxtest::ChildResult r = run_python("controller_messages.py", {file});
    // A failing decoder is recorded with its error text but does not stop the test. The lines
    // printed so far are still returned and compared.
    EXPECT_EQ(0, r.status) << r.err;
    return vxtest::split_lines(r.out);
}

// Sixteen bytes counting up from the seed: hashOf(1) is 01 02 up to 10 in hex. Different seeds
// give different hashes, so a test can name a record by its seed alone.
Hash128 hashOf(uint8_t seed) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// The caller owns the new record. Most tests pass it straight to a UI call or a list that takes it
// over.
FileMeta* namedRecord(const char* name, uint8_t seed) {
    auto* record = new FileMeta;
    record->setFileHash(hashOf(seed));
    record->setOrAddTag("n", name, MetaTag::kString);
    return record;
}

// Base of most tests here: a console double, the remote UI on top of it, and a tap that is not yet
// attached. Tests can call the tap's own send methods directly; only what goes through the UI
// needs attach().
class RemoteUITest : public vxtest::TagTablesTest {
protected:
    void SetUp() override {
        vxtest::TagTablesTest::SetUp();
        console_ = std::make_unique<ConsoleDouble>();
        // The UI keeps a plain pointer to the console, so the console is made first and destroyed
        // last. No connection service is given; the door tests build their own UI with one.
        ui_ = std::make_unique<VandrelTCPUI>(console_.get(), nullptr);
        tap_ = new FrameTap(ui_.get());
        // The pool's own slots stand aside: each test lists its own.
        LL& slots = UploadPool::instance().slots();
        while (slots.count() > 0) poolSlots_.append(slots.removeAt(0));
    }
    void TearDown() override {
        // Slots were taken from the front and are appended again from the front, so the pool gets
        // them back in their old order. Tests must remove their own slots, since the pool is
        // shared by the whole process.
        LL& slots = UploadPool::instance().slots();
        while (poolSlots_.count() > 0) slots.append(poolSlots_.removeAt(0));
        // The tap goes first because it was built on the UI, then the UI because it was built on
        // the console. A test that deletes the tap itself must set tap_ to null or to a new tap.
        delete tap_;
        ui_.reset();
        console_.reset();
        vxtest::TagTablesTest::TearDown();
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in
    // that test still run.
    void attach() { ASSERT_TRUE(ui_->attach(tap_)); }
    // Decodes everything since the last clear() and removes nothing. Tests that run several cases
    // clear the tap between them.
    std::vector<std::string> lines() { return decoded(tap_->frames()); }
    LL poolSlots_;

    std::unique_ptr<ConsoleDouble> console_;
    std::unique_ptr<VandrelTCPUI> ui_;
    FrameTap* tap_ = nullptr;
};

// ---- the door ------------------------------------------------------------------

class RemoteDoorTest : public RemoteUITest {
protected:
    void SetUp() override {
        RemoteUITest::SetUp();
        // Installed only if none is set yet, and left in place afterwards, so later tests in the
        // same process find it.
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        // The settings object is shared by the process, so the port is saved here and put back in
        // TearDown.
        savedPort_ = AdminSettings::instance().port();
    }
    void TearDown() override {
        AdminSettings::instance().setPort(savedPort_);
        RemoteUITest::TearDown();
    }
    int32_t savedPort_ = 0;
};

// The held port supplies a number that is free and is let go just before the service is built, so
// the door can bind it. Listening sockets are counted after the pool has handled its pending work.
TEST_F(RemoteDoorTest, TheRemoteUIOpensTheAdminDoorOnLoopbackInTheSocketPool) {
    vxtest::HeldPort held;
    int port = held.port();
    AdminSettings::instance().setPort(port);
    held.release();
    HVConnectionService service(0xE3, 4662);
    {
        VandrelTCPUI remote(console_.get(), &service);
        ASSERT_NE(nullptr, remote.door());
        EXPECT_EQ(port, remote.door()->port());
        service.socketPool()->processPending();
        EXPECT_EQ(1, vxtest::listening_sockets(port));
        // Shut down while the remote UI still exists, so the test can see door() turn null instead
        // of keeping a pointer to a door the pool has dropped.
        service.shutdown();
        EXPECT_EQ(nullptr, remote.door());
    }
    EXPECT_EQ(0, vxtest::listening_sockets(port));
}

// A plain socket takes the loopback port first, so the door's own listen must fail. The door must
// still exist and count as a pool member, and must disappear at shutdown like a working one.
TEST_F(RemoteDoorTest, ADoorThatCannotListenStillJoinsThePool) {
    vxtest::HeldPort held;
    int port = held.port();
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Released only now, directly before the bind, to keep the time short in which another process
    // could take the port.
    held.release();
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(blocker, 1));
    AdminSettings::instance().setPort(port);
    HVConnectionService service(0xE3, 4662);
    {
        VandrelTCPUI remote(console_.get(), &service);
        ASSERT_NE(nullptr, remote.door());
        service.socketPool()->processPending();
        EXPECT_EQ(1, service.socketPool()->memberCount());
        // The message is looked up in ui, which is neither ui_ nor console_: it reports through
        // the interface that is current, not through the one the remote UI was given.
        EXPECT_NE(std::string::npos, ui.errors().find("TCPDoor: can't listen on port " + std::to_string(port)))
            << ui.errors();
        service.shutdown();
        EXPECT_EQ(nullptr, remote.door());
    }
    close(blocker);
}

class RemoteApplicationTest : public vxtest::ClientOptionsSandboxTest {
protected:
    void SetUp() override {
        ClientOptionsSandboxTest::SetUp();
        savedPort_ = AdminSettings::instance().port();
    }
    void TearDown() override {
        AdminSettings::instance().setPort(savedPort_);
        ClientOptionsSandboxTest::TearDown();
    }
    int32_t savedPort_ = 0;
};

// "-g": the remote UI becomes every interface's current object and listens
// on the admin port; when the application goes, the console takes them
// back.
TEST_F(RemoteApplicationTest, GuiControlMakesTheRemoteUICurrentUntilTheApplicationGoes) {
    // The double is a local object, so the previous interface has to be current again before this
    // function returns.
    AppUI* previous = AppUI::current();
    ConsoleDouble console;
    AppUI::setCurrent(&console);
    vxtest::HeldPort held;
    int port = held.port();
    AdminSettings::instance().setPort(port);
    held.release();
    {
        VandrelApp app(nullptr, &console);
        // Declared after the application and so destroyed before it, which puts the service's
        // shutdown ahead of the application's end.
        vxtest::ServiceShutdown shutdown(app);
        EXPECT_EQ(nullptr, app.remoteUI());
        app.enableGuiControl();
        VandrelTCPUI* remote = app.remoteUI();
        ASSERT_NE(nullptr, remote);
        // The remote UI has several base classes, and a pointer to each may have a different
        // value. Casting to the base being compared makes both sides point to the same subobject.
        EXPECT_EQ(static_cast<AppUI*>(remote), AppUI::current());
        EXPECT_EQ(static_cast<ServerUI*>(remote), ServerUI::current());
        EXPECT_EQ(static_cast<TransferUI*>(remote), TransferUI::current());
        EXPECT_EQ(static_cast<GrelmUI*>(remote), GrelmUI::current());
        // Asking a second time must keep the existing remote UI. A second one would have to open
        // the same port again.
        app.enableGuiControl();
        EXPECT_EQ(remote, app.remoteUI());
        app.connectionService()->socketPool()->processPending();
        EXPECT_EQ(1, vxtest::listening_sockets(port));
    }
    EXPECT_EQ(static_cast<AppUI*>(&console), AppUI::current());
    EXPECT_EQ(static_cast<ServerUI*>(&console), ServerUI::current());
    EXPECT_EQ(static_cast<TransferUI*>(&console), TransferUI::current());
    EXPECT_EQ(0, vxtest::listening_sockets(port));
    AppUI::setCurrent(previous);
}

// ---- output -------------------------------------------------------------------

TEST_F(RemoteUITest, OutputGoesToTheControllerAndTheConsoleAsEachOperationSays) {
    // With a controller attached, print goes to both sides, printError to the controller alone,
    // and the verbose and raw forms to the console alone. The text "bad %s" is passed as an
    // argument and must come out unchanged; if it were used again as a format, its %s would be
    // read as a conversion.
    struct Case {
        bool attached;
        void (*call)(TcpipUI&);
        std::vector<std::string> frames;
        std::vector<std::string> console;
    } cases[] = {
        {true, [](TcpipUI& ui) { ui.print("%s %d", "vo", 5); }, {"180 text='vo 5'"}, {"print vo 5"}},
        {false, [](TcpipUI& ui) { ui.print("plain"); }, {}, {"print plain"}},
        {true, [](TcpipUI& ui) { ui.printError("%s", "bad %s"); }, {"181 text='bad %s'"}, {}},
        {false, [](TcpipUI& ui) { ui.printError("%s", "bad %s"); }, {}, {"error bad %s"}},
        {true, [](TcpipUI& ui) { ui.printVerbose("v%d", 1); }, {}, {"verbose v1"}},
        {true, [](TcpipUI& ui) { ui.printRaw("r%d", 2); }, {}, {"raw r2"}},
    };
    for (const Case& c : cases) {
        tap_->clear();
        console_->calls.clear();
        if (c.attached) attach();
        c.call(*ui_);
        // Also runs for the cases that never attached, so detaching an unattached controller must
        // do no harm. The tap keeps its frames after it is detached.
        ui_->detach(tap_);
        EXPECT_EQ(c.frames, lines());
        EXPECT_EQ(c.console, console_->calls);
    }
}

TEST_F(RemoteUITest, ALongTextIsCutTo2047CharactersForTheControllerAndTheConsole) {
    attach();
    std::string text(3000, 'x');
    // Every seventh character differs from the filler, for example 'a' at 0, 'h' at 7 and 'c' at
    // 28, because 28 % 26 is 2. Lost or shifted text then shows up as well as a wrong length.
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    ui_->print("%s", text.c_str());
    std::string cut = text.substr(0, 2047);
    EXPECT_EQ(std::vector<std::string>{"180 text='" + cut + "'"}, lines());
    ASSERT_EQ(1u, console_->calls.size());
    EXPECT_EQ("print " + cut, console_->calls[0]);
}

TEST_F(RemoteUITest, TheVerboseSwitchReachesTheConsole) {
    ui_->setVerbose(true);
    EXPECT_TRUE(ui_->isVerbose());
    EXPECT_TRUE(console_->isVerbose());
    ui_->setVerbose(false);
    EXPECT_FALSE(console_->isVerbose());
}

// ---- events ---------------------------------------------------------------------

TEST_F(RemoteUITest, ServerAndTransferEventsAreSentWhenAttachedAndElseTold) {
    // Each call is made twice, attached and then detached, and must reach exactly one side each
    // time. The count 4000000000 is above the signed 32-bit limit of 2147483647, so it must stay
    // unsigned all the way. In the decoded line files stands before users, although the call
    // passes users first.
    struct Case {
        void (*call)(VandrelTCPUI&);
        std::string frame;     // attached
        std::string console;   // not attached; "" for nothing
        bool consoleAlso;      // attached, the console is told too
    } cases[] = {
        {[](VandrelTCPUI& ui) { ui.connectedTo("Big one"); }, "182 text='Big one'", "connectedTo Big one", false},
        {[](VandrelTCPUI& ui) { ui.serverDisconnected(); }, "183", "serverDisconnected", false},
        {[](VandrelTCPUI& ui) { ui.serverStats(70000, 4000000000u); }, "184 files=4000000000 users=70000",
         "serverStats 70000 4000000000", false},
        {[](VandrelTCPUI& ui) { ui.exSearchSent("other"); }, "185 text='other'", "exSearchSent other", false},
        {[](VandrelTCPUI& ui) { ui.friendsChanged(); }, "171", "friendsChanged", false},
        {[](VandrelTCPUI& ui) { ui.hashingFile("/a/b.mp3"); }, "195 text='/a/b.mp3'", "hashingFile /a/b.mp3", false},
    };
    for (const Case& c : cases) {
        tap_->clear();
        console_->calls.clear();
        attach();
        c.call(*ui_);
        ui_->detach(tap_);
        EXPECT_EQ(std::vector<std::string>{c.frame}, lines());
        EXPECT_TRUE(console_->calls.empty()) << c.frame;
        tap_->clear();
        c.call(*ui_);
        // Compares the raw bytes, so even a frame the decoder could not read would count as sent.
        EXPECT_EQ("", tap_->frames());
        EXPECT_EQ(std::vector<std::string>{c.console}, console_->calls);
    }
}

TEST_F(RemoteUITest, DownloadEventsAreSentAndTheConsoleIsToldToo) {
    auto* download = new VnlDownload(hashOf(0x40));
    // The test holds its own reference, so the download is still valid after the UI was told of
    // its removal.
    download->retain();
    download->setPriority(2);
    attach();
    ui_->downloadChanged(download);
    // Must be read between the two events. Removal forgets the number, and asking later would hand
    // out a new one that does not match the frame.
    uint32_t id = controllerIdentity(download);
    ui_->downloadRemoved(download);
    EXPECT_EQ((std::vector<std::string>{"188 file={'hash': '" + hexOf(hashOf(0x40)) +
                                            "', 'pad': (0, 0), 'tags': []} identity=" + std::to_string(id) +
                                            " path='' priority=2",
                                        "189 hash='" + hexOf(hashOf(0x40)) + "'"}),
              lines());
    // Unlike upload slot events, download events reach the console even while a controller is
    // attached.
    EXPECT_EQ((std::vector<std::string>{"downloadChanged", "downloadRemoved"}), console_->calls);
    // The identity went with the download.
    EXPECT_NE(id, controllerIdentity(download));
    // The check above gave the download a new identity just by asking. It is dropped before the
    // release, so that a later object at the same address does not inherit it.
    forgetControllerIdentity(download);
    download->release();
}

// An identity is made on the first request and then belongs to the address until it is forgotten.
// Asking again after that gives a different number, so a controller can't confuse a new object
// with an old one.
TEST(ControllerIdentity, StaysWhileTheObjectLivesAndDiffersBetweenLiveObjects) {
    int a = 0, b = 0;
    uint32_t ia = controllerIdentity(&a);
    uint32_t ib = controllerIdentity(&b);
    EXPECT_NE(0u, ia);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(ia, controllerIdentity(&a));
    forgetControllerIdentity(&a);
    EXPECT_NE(ia, controllerIdentity(&a));
    EXPECT_EQ(ib, controllerIdentity(&b));
    // Null gives 0 and live objects do not, so 0 can stand for no object.
    EXPECT_EQ(0u, controllerIdentity(nullptr));
    forgetControllerIdentity(&a);
    forgetControllerIdentity(&b);
}

TEST_F(RemoteUITest, AnEmptyUploadSlotIsSentWithItsIdentityAndRemovedByIt) {
    auto* slot = new UploadSlot;
    slot->retain();
    console_->calls.clear();  // a new slot tells the interface
    attach();
    ui_->uploadSlotChanged(slot);
    // Read before the removal, for the same reason as with downloads. A removed slot is named by
    // this number alone, while a removed download is named by its hash.
    uint32_t id = controllerIdentity(slot);
    ui_->uploadSlotRemoved(slot);
    // Thirty-two hex digits, the text of a 16-byte hash of zeros. An empty slot shows it for both
    // the file and the peer.
    std::string zero(32, '0');
    EXPECT_EQ((std::vector<std::string>{
                  "201 file_name='' hash='" + zero + "' identity=" + std::to_string(id) + " peer={'user': '" + zero +
                      "', 'address': 0, 'port': 0, 'tags': []}",
                  "193 identity=" + std::to_string(id)}),
              lines());
    EXPECT_TRUE(console_->calls.empty());
    ui_->detach(tap_);
    ui_->uploadSlotChanged(slot);
    ui_->uploadSlotRemoved(slot);
    EXPECT_EQ((std::vector<std::string>{"uploadSlotChanged", "uploadSlotRemoved"}), console_->calls);
    slot->release();
}

// ---- results --------------------------------------------------------------------

TEST_F(RemoteUITest, ServerResultsAreSentAndBecomeTheWholeResultList) {
    attach();
    ui_->gotExResult(namedRecord("first", 1));
    ASSERT_NE(nullptr, ui_->findResult(hashOf(1)));
    // The list and its records are handed over with the call, so the test frees none of them.
    auto* list = new FileList;
    list->add(namedRecord("a", 2));
    list->add(namedRecord("b", 3));
    ui_->gotResults(list, 1);
    EXPECT_EQ(nullptr, ui_->findResult(hashOf(1)));
    ASSERT_NE(nullptr, ui_->findResult(hashOf(3)));
    EXPECT_EQ(2, ui_->results().count());
    auto rec = [](const char* name, uint8_t seed) {
        return "{'hash': '" + hexOf(hashOf(seed)) + "', 'pad': (0, 0), 'tags': [('n', '" + name + "')]}";
    };
    EXPECT_EQ((std::vector<std::string>{"186 file=" + rec("first", 1),
                                        "187 files=[" + rec("a", 2) + ", " + rec("b", 3) + "] more=1"}),
              lines());
    EXPECT_TRUE(console_->calls.empty());
}

TEST_F(RemoteUITest, WithoutAControllerServerResultsGoToTheConsole) {
    ui_->gotExResult(namedRecord("x", 4));
    auto* list = new FileList;
    list->add(namedRecord("y", 5));
    ui_->gotResults(list, 0);
    EXPECT_EQ((std::vector<std::string>{"gotExResult", "gotResults 1 0"}), console_->calls);
    // Without a controller the remote UI stores nothing itself; the results go to the console
    // object.
    EXPECT_EQ(0, ui_->results().count());
    EXPECT_EQ("", tap_->frames());
}

// The copying form keeps the caller's record; the owning form takes it.
TEST_F(RemoteUITest, ShowingAResultCopiesItWhileAnExResultIsTaken) {
    attach();
    // A local object, so a UI that kept or freed this pointer would corrupt memory. The test
    // requires the stored record to have another address.
    FileMeta mine;
    mine.setFileHash(hashOf(9));
    ui_->showResult(&mine);
    FileMeta* kept = ui_->findResult(hashOf(9));
    ASSERT_NE(nullptr, kept);
    EXPECT_NE(&mine, kept);
    FileMeta* given = namedRecord("given", 10);
    ui_->gotExResult(given);
    // Here the addresses must be equal, since the record itself is stored. The test therefore must
    // not free it.
    EXPECT_EQ(given, ui_->findResult(hashOf(10)));
    EXPECT_EQ(2, ui_->results().count());
}

TEST_F(RemoteUITest, ServerlessHitsAreShownAsFileRecordsOrReachTheConsole) {
    Service hit;
    // The two hashes differ so that the record can show which one it uses: descId becomes the file
    // hash, both in the frame and for findResult().
    hit.descId = hashOf(0x20);
    hit.serviceId = hashOf(0x30);
    hit.setOrAddTag("n", "song", MetaTag::kString);
    ui_->gotService(&hit);
    EXPECT_EQ(std::vector<std::string>{"gotService " + hexOf(hashOf(0x20))}, console_->calls);
    console_->calls.clear();
    attach();
    ui_->gotService(&hit);
    EXPECT_EQ(std::vector<std::string>{"186 file={'hash': '" + hexOf(hashOf(0x20)) +
                                       "', 'pad': (0, 0), 'tags': [('n', 'song')]}"},
              lines());
    EXPECT_NE(nullptr, ui_->findResult(hashOf(0x20)));
    EXPECT_TRUE(console_->calls.empty());
}

// The serverless-only remote UI sends a hit in its own network form and
// keeps nothing.
class KelvaneConsole : public KelvaneUI {
public:
    void gotService(Service*) override { ++hits; }
    int hits = 0;
};

class GrelmTap : public GrelmController {
public:
    // Does the work of FrameTap for the other controller class, with the same store behind it.
    explicit GrelmTap(TcpipUI* ui) : GrelmController(nullptr, ui) {}
    void queuePacket(TCPPacket* packet) override { store.keep(packet); }
    FrameStore store;
};

TEST_F(RemoteUITest, TheServerlessOnlyRemoteUISendsHitsInTheirOwnForm) {
    KelvaneConsole console;
    KelvaneTcpUI remote(&console);
    Service hit;
    hit.serviceId = hashOf(1);
    hit.descId = hashOf(2);
    hit.setOrAddTag("n", "x", MetaTag::kString);
    // The first hit comes with no controller attached and reaches the console. The count must
    // still be 1 after the second, which goes to the controller alone.
    remote.gotService(&hit);
    EXPECT_EQ(1, console.hits);
    GrelmTap tap(&remote);
    ASSERT_TRUE(remote.attach(&tap));
    remote.gotService(&hit);
    remote.detach(&tap);
    zuSelfCleaningRamFile form;
    ASSERT_TRUE(hit.toNetwork(&form));
    std::string body(form.memory_at(0), form.tell());
    // The header is packed little-endian without padding: a protocol byte, a 32-bit length and the
    // message number. The length counts the number byte too, so a body of 30 bytes gives 31 and a
    // frame of 36 bytes.
    std::string expected = vxtest::py_pack("<BIB", {"0xE3", std::to_string(body.size() + 1), "186"}) + body;
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(tap.store.frames()));
    EXPECT_EQ(1, console.hits);
    EXPECT_EQ(0, remote.results().count());
}

// ---- answers and status ------------------------------------------------------------

TEST(BuildDateField, ReadsTheCompilersDateText) {
    // The value packs the years since 2000, the month and the day into one byte each: Jun 24 2005
    // gives 05, 06 and 18 hex. Text that can't be read, a day out of range or a year before 2000
    // gives 0. A day below ten is padded with a second space, as __DATE__ writes it, and "June" is
    // accepted like "Jun".
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"Jun 24 2005", 0x050618}, {"Dec 31 2026", 0x1A0C1F}, {"Jan  1 2000", 0x000101},
        {"Jun 24 1999", 0},        {"Foo 24 2005", 0},        {"Jun 0 2005", 0},
        {"Jun 32 2005", 0},        {"Jun 24", 0},             {"", 0},
        {"June 24 2005", 0x050618},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, buildDateField(c.text)) << c.text;
    EXPECT_EQ(0u, buildDateField(nullptr));
}

TEST_F(RemoteUITest, ClientStatusCarriesEveryFieldInItsPlace) {
    OwnIdentity& own = OwnIdentity::instance();
    own.setMaxUp(0);
    own.setMaxDown(12.5);
    // The identity object is shared by the process, so the measured rate is put back as soon as
    // the status is sent.
    double line = own.lineDown;
    own.lineDown = 3.25;
    int32_t version = 10300;
    own.identity().setOrAddTag("\x11", &version, MetaTag::kInt);
    tap_->sendStatus();
    own.lineDown = line;
    std::vector<std::string> got = lines();
    ASSERT_EQ(1u, got.size());
    const std::string& s = got[0];
    EXPECT_EQ(0u, s.find("199 "));
    uint32_t date = buildDateField(__DATE__);
    // Eight digits and the closing zero. The bytes are written lowest first, as they travel, so
    // 0x050618 becomes 18060500.
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", date & 0xFF, date >> 8 & 0xFF, date >> 16 & 0xFF, date >> 24);
    // Each field is searched with a space before it, so a name can't match at the end of a longer
    // one.
    for (const std::string& field :
         {std::string("version=10300"), std::string("max_down=12.5"), std::string("max_up=0.0"),
          std::string("line_down=3.25"), "admin_port=" + std::to_string(AdminSettings::instance().port()),
          "max_con=" + std::to_string(own.maxCon), "max_con16=" + std::to_string(own.maxCon),
          "pid=" + std::to_string(getpid()), std::string("build_date='") + hex + "'", std::string("recon=1"),
          std::string("serv_remove=1"), std::string("stay_connected=0")})
        EXPECT_NE(std::string::npos, s.find(" " + field)) << field << " in " << s;
}

TEST_F(RemoteUITest, StatusListsCountTheRunningDownloadsAndTheSlots) {
    tap_->sendDownloadStatus();
    tap_->sendUploadStatus();
    EXPECT_EQ((std::vector<std::string>{"197 downloads=[]", "200 slots=[]"}), lines());
    tap_->clear();
    auto* download = new VnlDownload(hashOf(0x50));
    download->retain();
    LLsafe& list = DLPool::instance().downloads();
    // Put into the pool's list directly and taken out right after the send, so the shared pool is
    // left as it was found.
    list.append(download);
    tap_->sendDownloadStatus();
    list.remove(download);
    // The send has already given the download its identity, so asking afterwards returns the
    // number that is in the frame.
    uint32_t id = controllerIdentity(download);
    EXPECT_EQ(std::vector<std::string>{"197 downloads=[(" + std::to_string(id) + ", 1, 0.0, 0, 0, 0)]"}, lines());
    forgetControllerIdentity(download);
    download->release();
}

// Only the start of each line is compared: this test is about order and presence, and the fields
// are checked by the tests above.
TEST_F(RemoteUITest, TheInitialStateIsTheStatusThenEachDownloadThenEachSlot) {
    auto* download = new VnlDownload(hashOf(0x60));
    download->retain();
    auto* slot = new UploadSlot;
    slot->retain();
    DLPool::instance().downloads().append(download);
    UploadPool::instance().slots().append(slot);
    tap_->sendInitialState();
    DLPool::instance().downloads().remove(download);
    UploadPool::instance().slots().remove(slot);
    std::vector<std::string> got = lines();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0u, got[0].find("199 "));
    EXPECT_EQ(0u, got[1].find("188 file={'hash': '" + hexOf(hashOf(0x60)) + "'"));
    EXPECT_EQ(0u, got[2].find("201 file_name='' "));
    forgetControllerIdentity(download);
    forgetControllerIdentity(slot);
    download->release();
    slot->release();
}

TEST_F(RemoteUITest, CrumbRunsJoinEqualWeightsAndEndAtTheFileSize) {
    // Each weight covers 486400 bytes, and equal neighbours join: 1, 1 becomes one run ending at
    // 972800. A weight of -1 is sent as 16 bits and reads 65535. The last run ends at the file
    // size, 1500000, and not at 4 * 486400 = 1945600. No weights give no runs.
    struct Case {
        std::vector<int> weights;
        uint32_t size;
        std::string runs;
    } cases[] = {
        {{2, 2, 2}, 1000000, "[(0, 1000000, 2)]"},
        {{1, 1, -1, 0}, 1500000, "[(0, 972800, 1), (972800, 1459200, 65535), (1459200, 1500000, 0)]"},
        {{3}, 10, "[(0, 10, 3)]"},
        {{}, 0, "[]"},
    };
    for (const Case& c : cases) {
        tap_->clear();
        zuSelfCleaningRamFile body;
        writeCrumbRuns(&body, 77, c.weights, c.size);
        // The body alone has no header, so it is queued as a full message and checked through the
        // same decoder as the rest.
        ASSERT_TRUE(queueControllerMessage(tap_, ControllerMessage::kDownloadDetail, body.memory_at(0), body.tell()));
        EXPECT_EQ(std::vector<std::string>{"174 identity=77 runs=" + c.runs}, lines());
    }
}

TEST(FreeMebibytes, IsZeroWhenTheFileSystemCannotBeAsked) {
    EXPECT_EQ(0.0f, freeMebibytes("/nonexistent/folder/of/no/one"));
    vxtest::TempDir dir;
    EXPECT_GT(freeMebibytes(dir.path().c_str()), 0.0f);
}

TEST_F(RemoteUITest, TheDiskStatusHasItsTwentyBytes) {
    tap_->sendDiskStatus();
    std::vector<std::string> got = lines();
    ASSERT_EQ(1u, got.size());
    // The other values depend on the machine, so only the first field's name and the reserved
    // field are checked. The space after the 0 makes sure the value is exactly 0.
    EXPECT_EQ(0u, got[0].find("175 address="));
    EXPECT_NE(std::string::npos, got[0].find(" reserved=0 "));
}

TEST_F(RemoteUITest, TheServerListIsTheKnownServersInTheirNetworkForm) {
    VandrelGateway gateway(nullptr);
    gateway.init();
    ServerPool* pool = gateway.pool();
    ASSERT_NE(nullptr, pool);
    vxtest::addTwoServers(*pool);
    tap_->sendServerList();
    std::string zero(32, '0');
    // Addresses appear as numbers with their first byte lowest: 16777343 is 0x0100007F, the
    // loopback address.
    EXPECT_EQ((std::vector<std::string>{"170 servers=[{'reserved': '" + zero +
                                        "', 'address': 16777343, 'port': 4661, 'tags': []}, {'reserved': '" + zero +
                                        "', 'address': 33554442, 'port': 4242, 'tags': [('\\x0e', -2)]}]"}),
              lines());
}

// An empty list is still sent as a message, so a controller that asked gets an answer.
TEST_F(RemoteUITest, WithoutAStoreTheSharedListsAreEmpty) {
    tap_->sendSharedFolders();
    tap_->sendSharedFiles();
    EXPECT_EQ((std::vector<std::string>{"172 folders=[]", "173 files=[]"}), lines());
}

// ---- status task ----------------------------------------------------------------------

class ManualPacer : public TaskPacer {
public:
    // Time moves only when a test adds to ms, and sleeping returns at once, so intervals of
    // seconds are tested exactly and without waiting.
    zu_time now() override {
        zu_time t;
        t.set_ms(ms.load());
        return t;
    }
    void sleep_ms(int) override {}
    std::atomic<int64_t> ms{0};
};

// A task listed before the status task: deletes the controller during a
// pass, as the socket pool does.
class ControllerReaper : public TimeSliceTask {
public:
    int doTask(int) override {
        // Acts on the first pass after victim is set. Later passes delete a null pointer, which
        // does nothing.
        delete victim;
        victim = nullptr;
        return 0;
    }
    FrameTap* victim = nullptr;
};

class StatusTaskTest : public RemoteUITest {
protected:
    // One pass that hands the task thread ms milliseconds.
    void pass(int ms) {
        // The clock moves first, so the pass that follows sees the whole step as elapsed time.
        pacer_.ms += ms;
        app_->taskThread().runOnce();
    }
    // Reads just the message numbers, walking from header to header. The length at bytes 1 to 4
    // includes the number at byte 5, so a length of 3 puts the next frame 8 bytes on.
    std::vector<int> numbers() {
        std::vector<int> out;
        std::string f = tap_->frames();
        for (size_t at = 0; at + 5 < f.size();) {
            // The casts to uint8_t keep bytes above 127 from turning negative, and the top byte is
            // widened to unsigned before its shift by 24 so that it can't run into a sign bit.
            uint32_t n = static_cast<uint8_t>(f[at + 1]) | static_cast<uint8_t>(f[at + 2]) << 8 |
                         static_cast<uint8_t>(f[at + 3]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(f[at + 4])) << 24;
            out.push_back(static_cast<uint8_t>(f[at + 5]));
            at += 5 + n;
        }
        return out;
    }
    void SetUp() override {
        // The application must exist before the tap, because the tap's status task runs on its
        // task thread.
        app_ = std::make_unique<Application>(nullptr, nullptr, &pacer_);
        RemoteUITest::SetUp();
        pass(0);
    }
    void TearDown() override {
        // The tap is deleted while the task thread still exists, since its status task may still
        // be listed there.
        RemoteUITest::TearDown();
        app_.reset();
    }
    // Declared before app_, which holds a pointer to it, and so destroyed after it.
    ManualPacer pacer_;
    std::unique_ptr<Application> app_;
};

TEST_F(StatusTaskTest, PushesEveryIntervalOnceAPushIsOn) {
    UIStatusTask* task = tap_->statusTask();
    EXPECT_FALSE(task->listed());
    tap_->setDownloadPush(true);
    tap_->setUploadPush(true);
    // Switching a push on sends the current list at once, before any pass has run.
    EXPECT_EQ((std::vector<int>{197, 200}), numbers());
    tap_->clear();
    pass(0);  // the task joins
    pass(2000);
    pass(1000);
    EXPECT_TRUE(numbers().empty());  // 3000 ms is not past the interval
    pass(1);
    // The passes add up to 3001 ms, the first value past the interval. The task sends uploads
    // before downloads, whatever order they were switched on in, and its count then starts again
    // from zero.
    EXPECT_EQ((std::vector<int>{200, 197}), numbers());
    EXPECT_EQ(0, task->accumulatedMs());
    tap_->clear();
    tap_->setDownloadPush(false);
    pass(3001);
    EXPECT_EQ((std::vector<int>{200}), numbers());
    tap_->clear();
    tap_->setUploadPush(false);
    pass(10000);
    pass(10000);
    EXPECT_TRUE(numbers().empty());
}

// The task's listing changes only when a pass runs, so several switches before it must end in the
// last state asked for. A single 200 also shows that the task was not listed twice.
TEST_F(StatusTaskTest, SwitchingWithinOnePassLeavesTheLastAskedState) {
    tap_->setUploadPush(true);
    pass(0);
    // Off and on again before the next pass.
    tap_->setUploadPush(false);
    tap_->setUploadPush(true);
    tap_->clear();
    pass(0);
    pass(3001);
    EXPECT_EQ((std::vector<int>{200}), numbers());
    // On and off again: nothing more.
    tap_->clear();
    tap_->setDownloadPush(true);
    tap_->setDownloadPush(false);
    tap_->setUploadPush(false);
    tap_->clear();
    pass(0);
    pass(5000);
    EXPECT_TRUE(numbers().empty());
}

TEST_F(StatusTaskTest, NeverRunsAfterItsControllerWasDeletedInThePass) {
    ControllerReaper reaper;
    app_->taskThread().addTask(&reaper);
    // This pass lists the reaper before the push is switched on, so it runs ahead of the status
    // task in every later pass.
    pass(0);
    tap_->setUploadPush(true);
    pass(0);
    ASSERT_TRUE(tap_->statusTask()->listed());
    reaper.victim = tap_;
    // The reaper deletes the tap now, so the fixture must not hold on to it and delete it again.
    tap_ = nullptr;
    // Past the interval: the status task would push to a deleted controller.
    pass(5000);
    EXPECT_EQ(nullptr, reaper.victim);
    for (int i = 0; i < 5; ++i) pass(5000);
    // The reaper is a local object. It is removed, and one more pass is run, before it goes out of
    // scope.
    app_->taskThread().removeTask(&reaper);
    pass(0);
    tap_ = new FrameTap(ui_.get());
}

TEST_F(StatusTaskTest, AControllerDeletedBetweenPassesTakesItsTaskAlong) {
    tap_->setDownloadPush(true);
    pass(0);
    ASSERT_TRUE(tap_->statusTask()->listed());
    delete tap_;
    tap_ = nullptr;
    // Each pass is past the interval, so a task left behind would use its deleted controller here.
    for (int i = 0; i < 3; ++i) pass(5000);
    tap_ = new FrameTap(ui_.get());
}

// ---- threads ----------------------------------------------------------------------------

// Printing threads while controllers come and go: each frame is a whole
// 180, and no thread reaches a controller after it was deleted.
TEST_F(RemoteUITest, PrintingFromOtherThreadsWhileControllersComeAndGo) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    // Holds the threads back until all of them exist, so that their printing overlaps with the
    // attaching below.
    std::atomic<bool> go{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; ++t)
        printers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                ui_->print("line %d of %d", i, t);
                ui_->hashingFile("file");
            }
        });
    go.store(true);
    int rounds = 0;
    std::string all;
    for (; rounds < 200; ++rounds) {
        auto* tap = new FrameTap(ui_.get());
        if (ui_->attach(tap)) {
            std::this_thread::yield();
            // Once detach returns, no printing thread may still be using the tap, because it is
            // deleted a few lines on. The yield before it gives the threads a chance to print
            // while it is attached.
            ui_->detach(tap);
        }
        all += tap->frames();
        delete tap;
    }
    // All threads must be done before the console's calls are read without its lock.
    for (auto& p : printers) p.join();
    // How many frames arrived depends on timing, so only their form is checked. A frame mixed with
    // another would break the decoding of all that follow.
    for (const std::string& line : decoded(all))
        EXPECT_TRUE(line.rfind("180 text='line ", 0) == 0 || line == "195 text='file'") << line;
    // The console saw every line whatever was attached.
    int printed = 0;
    // Only the print lines are counted, 4 * 400 = 1600. The hashing calls go to the console only
    // while nothing is attached, so their number varies.
    for (const std::string& c : console_->calls) printed += c.rfind("print line ", 0) == 0;
    EXPECT_EQ(kThreads * kLines, printed);
}

} // namespace
