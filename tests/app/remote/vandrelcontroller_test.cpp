#include "app/remote/vandrelcontroller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/admin_settings.h"
#include "app/application.h"
#include "app/client/general_commands.h"
#include "app/publishgateway.h"
#include "app/remote/vandreltcpui.h"
#include "meta/filemeta.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "servernet/serverlist.h"
#include "servernet/servermeta.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "tests/support/background_child.h"
#include "tests/support/download_folders.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/held_port.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/transfermessages.h"
#include "zumin/tcpip.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

using vxtest::hex;
using vxtest::py_pack;
using vxtest::py_pack_many;

constexpr char kCookie[] = "5f2a9c0e4b7d31a8c6e9f0b2d4a7c1e3f5b8d0a2c4e6f8a1b3d5e7f9a0c2e4f6";
constexpr char kAdminName[] = "zok";
constexpr char kAdminPassword[] = "qolvexu-Secret7";

// pack.py's values for a string16: the length and the bytes.
std::vector<std::string> string16(const std::string& text) {
    return {std::to_string(text.size()), "x:" + hex(text)};
}

// A frame of protocol 0xE3 with the message number and a payload of
// string16s, packed by Python's struct.
std::string textFrame(int number, const std::vector<std::string>& texts) {
    std::string format = "<BIB";
    std::vector<std::string> values = {"0xE3", "0", std::to_string(number)};
    size_t body = 1;
    for (const std::string& t : texts) {
        format += "H" + std::to_string(t.size()) + "s";
        for (const std::string& v : string16(t))
            values.push_back(v);
        body += 2 + t.size();
    }
    values[1] = std::to_string(body);
    return py_pack(format, values);
}

std::string loginFrame(const std::string& name, const std::string& password) {
    return textFrame(GUIController::kLogin, {name, password});
}

// A frame whose payload is given as pack.py format and values.
std::string frame(int number, const std::string& format = "",
                  const std::vector<std::string>& values = {}) {
    std::string payload = format.empty() ? std::string() : py_pack("<" + format, values);
    return py_pack("<BIB", {"0xE3", std::to_string(payload.size() + 1), std::to_string(number)}) +
           payload;
}

// The message numbers in the bytes a peer end received, frame by frame;
// a trailing partial frame is left in rest.
std::vector<int> messageNumbers(std::string& bytes) {
    std::vector<int> numbers;
    size_t at = 0;
    while (bytes.size() - at >= 5) {
        uint32_t n = uint8_t(bytes[at + 1]) | uint8_t(bytes[at + 2]) << 8 |
                     uint8_t(bytes[at + 3]) << 16 | uint32_t(uint8_t(bytes[at + 4])) << 24;
        if (bytes.size() - at - 5 < n) break;
        numbers.push_back(uint8_t(bytes[at + 5]));
        at += 5 + n;
    }
    bytes.erase(0, at);
    return numbers;
}

// A password check the test holds up until it lets it go; it counts the
// checks run and keeps the digest of the last.
struct HeldCheck {
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool released;
    static int entered;
    static std::string digest;
    static bool check(const char* against, const char* password) {
        std::unique_lock<std::mutex> hold(mutex);
        ++entered;
        digest = against;
        changed.notify_all();
        changed.wait(hold, [] { return released; });
        return std::string(password) == kAdminPassword;
    }
    static void reset() {
        std::lock_guard<std::mutex> hold(mutex);
        released = false;
        entered = 0;
        digest.clear();
    }
    static void release() {
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
        changed.notify_all();
    }
    static bool hasEntered() {
        std::lock_guard<std::mutex> hold(mutex);
        return entered > 0;
    }
    static int checks() {
        std::lock_guard<std::mutex> hold(mutex);
        return entered;
    }
};
std::mutex HeldCheck::mutex;
std::condition_variable HeldCheck::changed;
bool HeldCheck::released = false;
int HeldCheck::entered = 0;
std::string HeldCheck::digest;

// One front end: the test's end of a loopback connection whose other end
// a controller in the pool holds.
struct FrontEnd {
    vxtest::LoopbackTcpPair pair;
    GUIController* controller = nullptr; // the pool's; valid until it ends
    std::string received;
    std::vector<int> messages;

    void send(const std::string& bytes) { pair.feed(bytes); }
    // Takes what arrived; true once the peer end saw the connection end.
    bool take() {
        char buffer[65536];
        for (;;) {
            ssize_t r = ::recv(pair.peer(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (r > 0) {
                received.append(buffer, size_t(r));
                continue;
            }
            std::vector<int> got = messageNumbers(received);
            messages.insert(messages.end(), got.begin(), got.end());
            return r == 0;
        }
    }
    int count(int number) const {
        int n = 0;
        for (int m : messages)
            n += m == number;
        return n;
    }
};

class ControllerTest : public ::testing::Test {
protected:
    // Requested downloads start inside the test's own folder.
    vxtest::TempDir transferDir_;
    vxtest::DownloadFolders transferFolders_{transferDir_.path()};

    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        pool_ = std::make_unique<STSocketPool>();
        AdminSettings::setIterations(1);
        AdminSettings::instance().clear();
        setenv("HOLVANTA_ADMIN_COOKIE", kCookie, 1);
        HeldCheck::reset();
    }
    void TearDown() override {
        HeldCheck::release();
        // Every pass of a check still running ends before the next test.
        for (int i = 0; i < 2000 && GUIController::unloggedCount() > 0; ++i)
            pump();
        pool_.reset();
        app_->messageQueue().drain();
        GUIController::setPasswordCheck(nullptr);
        AdminSettings::instance().clear();
        AdminSettings::setIterations(AdminSettings::kIterations);
        unsetenv("HOLVANTA_ADMIN_COOKIE");
    }

    // A new front end whose controller joined the pool.
    FrontEnd& connect() {
        fronts_.push_back(std::make_unique<FrontEnd>());
        FrontEnd& f = *fronts_.back();
        f.controller = makeController(f.pair.takeMember());
        pool_->add(f.controller);
        pool_->processPending();
        return f;
    }
    virtual GUIController* makeController(zu_socket* socket) {
        return new GrelmController(socket, ui_.get());
    }

    // One pool round of elapsedMs, then whatever the workers posted.
    void pump(int elapsedMs = 1) {
        pool_->doTask(elapsedMs);
        while (app_->messageQueue().count() > 0)
            app_->messageQueue().doTask(0);
    }
    // Pumps until the front end has a message of the number.
    bool waitFor(FrontEnd& f, int number, int times = 1) {
        return vxtest::wait_until([&] {
            pump();
            f.take();
            return f.count(number) >= times;
        });
    }
    bool waitEnded(FrontEnd& f) {
        return vxtest::wait_until([&] {
            pump(0);
            return f.take();
        });
    }
    bool printed(const std::string& text) {
        return capture_.printed().find(text) != std::string::npos;
    }
    bool waitPrinted(const std::string& text) {
        return vxtest::wait_until([&] {
            pump(0);
            return printed(text);
        });
    }
    // A logged-in, attached front end.
    FrontEnd& attached() {
        FrontEnd& f = connect();
        f.send(loginFrame("local_cookie", kCookie));
        EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
        return f;
    }

    std::unique_ptr<Application> app_ = std::make_unique<Application>(nullptr, nullptr);
    std::unique_ptr<TcpipUI> ui_ = std::make_unique<TcpipUI>(nullptr, nullptr);
    vxtest::CaptureUI capture_;          // current after the remote UI
    std::unique_ptr<STSocketPool> pool_; // needs the protocol object
    std::vector<std::unique_ptr<FrontEnd>> fronts_;
};

// ---------------------------------------------------------------- login

struct LoginCase {
    const char* what;
    std::string name;
    std::string password;
    bool cookieSet;        // HOLVANTA_ADMIN_COOKIE set
    std::string cookieEnv; // its value
    bool adminSet;         // kAdminName / kAdminPassword stored
    bool accepted;
};

TEST_F(ControllerTest, LoginsAreAcceptedOnlyWithTheRightNonBlankCredentials) {
    const std::string cookie = kCookie;
    const std::string nul = std::string(kAdminPassword) + std::string(1, '\0') + "x";
    const LoginCase cases[] = {
        {"admin name and password", kAdminName, kAdminPassword, true, cookie, true, true},
        {"wrong password", kAdminName, "qolvexu-Secret8", true, cookie, true, false},
        {"password of another length", kAdminName, "qolvexu", true, cookie, true, false},
        {"wrong name", "zoK", kAdminPassword, true, cookie, true, false},
        {"blank name and password, none stored", "", "", true, cookie, false, false},
        {"blank password", kAdminName, "", true, cookie, true, false},
        {"NUL inside the password", kAdminName, nul, true, cookie, true, false},
        {"cookie", "local_cookie", cookie, true, cookie, false, true},
        {"cookie with admin set too", "local_cookie", cookie, true, cookie, true, true},
        {"longer name than local_cookie", "local_cookiex", cookie, true, cookie, false, false},
        {"cookie with one digit changed", "local_cookie", "6" + cookie.substr(1), true, cookie,
         false, false},
        {"cookie cut short", "local_cookie", cookie.substr(0, 63), true, cookie, false, false},
        {"environment cookie of 31 characters", "local_cookie", cookie.substr(0, 31), true,
         cookie.substr(0, 31), false, false},
        {"environment cookie of 32 characters", "local_cookie", cookie.substr(0, 32), true,
         cookie.substr(0, 32), false, true},
        {"no cookie in the environment", "local_cookie", "x", false, "", false, false},
        {"empty cookie in the environment", "local_cookie", "", true, "", false, false},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.adminSet)
            ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
        else
            AdminSettings::instance().clear();
        if (c.cookieSet)
            setenv("HOLVANTA_ADMIN_COOKIE", c.cookieEnv.c_str(), 1);
        else
            unsetenv("HOLVANTA_ADMIN_COOKIE");
        capture_.clear();
        FrontEnd& f = connect();
        f.send(loginFrame(c.name, c.password));
        if (c.accepted) {
            EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
            EXPECT_TRUE(ui_->attached());
            EXPECT_FALSE(printed("Invalid name and pass"));
            f.pair.closePeer();
            ASSERT_TRUE(vxtest::wait_until([&] {
                pump(0);
                return !ui_->attached();
            }));
        } else {
            EXPECT_TRUE(waitPrinted("Invalid name and pass"));
            EXPECT_FALSE(ui_->attached());
            pump(GUIController::kRefusedHoldMs);
            EXPECT_TRUE(waitEnded(f));
            EXPECT_EQ(0, f.count(ControllerMessage::kClientStatus));
        }
    }
}

TEST_F(ControllerTest, AFirstMessageOtherThanTheLoginDropsTheConnectionSilently) {
    FrontEnd& f = connect();
    f.send(frame(GUIController::kClientStatus));
    EXPECT_TRUE(waitEnded(f));
    EXPECT_TRUE(f.messages.empty());
    EXPECT_EQ("", capture_.printed());
}

TEST_F(ControllerTest, ALoginTooShortForItsFieldsEndsTheConnection) {
    FrontEnd& f = connect();
    f.send(frame(GUIController::kLogin, "H3s", {"9", "s:zok"}));
    EXPECT_TRUE(waitEnded(f));
    EXPECT_FALSE(ui_->attached());
}

TEST_F(ControllerTest, ARefusedLoginHoldsTheConnectionASecondWithoutReadingThenClosesIt) {
    FrontEnd& f = connect();
    // The second login behind the refused one is never read.
    f.send(loginFrame("local_cookie", "nope") + loginFrame("local_cookie", kCookie));
    ASSERT_TRUE(waitPrinted("Invalid name and pass"));
    pump(GUIController::kRefusedHoldMs - 1);
    for (int i = 0; i < 20; ++i)
        pump(0);
    EXPECT_FALSE(f.take());
    EXPECT_FALSE(ui_->attached());
    pump(1);
    EXPECT_TRUE(waitEnded(f));
    EXPECT_TRUE(f.messages.empty());
}

TEST_F(ControllerTest, AConnectionThatNeverLogsInIsClosedAfterTwentySeconds) {
    FrontEnd& quiet = connect();
    FrontEnd& partial = connect();
    // Half a login frame: still not logged in.
    partial.send(loginFrame("local_cookie", kCookie).substr(0, 9));
    pump(GUIController::kLoginTimeoutMs - 1);
    for (int i = 0; i < 20; ++i)
        pump(0);
    EXPECT_FALSE(quiet.take());
    EXPECT_FALSE(partial.take());
    EXPECT_EQ(2, GUIController::unloggedCount());
    pump(1);
    EXPECT_TRUE(waitEnded(quiet));
    EXPECT_TRUE(waitEnded(partial));
    EXPECT_EQ(0, GUIController::unloggedCount());
}

TEST_F(ControllerTest, ALoggedInControllerIsNeverTimedOut) {
    FrontEnd& f = attached();
    pump(GUIController::kLoginTimeoutMs * 10);
    f.send(frame(GUIController::kClientStatus));
    EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus, 2));
    EXPECT_FALSE(f.take());
}

TEST_F(ControllerTest, ASecondFrontEndIsDroppedWhileOneIsAttachedAndLogsInOnceItHasGone) {
    FrontEnd& first = attached();
    FrontEnd& second = connect();
    second.send(loginFrame("local_cookie", kCookie));
    EXPECT_TRUE(waitPrinted("Another Control attempt"));
    EXPECT_TRUE(waitEnded(second));
    EXPECT_EQ(0, second.count(ControllerMessage::kClientStatus));
    EXPECT_EQ(first.controller, ui_->controller());
    // The first goes on.
    first.send(frame(GUIController::kClientStatus));
    EXPECT_TRUE(waitFor(first, ControllerMessage::kClientStatus, 2));
    first.pair.closePeer();
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return !ui_->attached();
    }));
    FrontEnd& third = connect();
    third.send(loginFrame("local_cookie", kCookie));
    EXPECT_TRUE(waitFor(third, ControllerMessage::kClientStatus));
}

TEST_F(ControllerTest, FrontEndTrafficIsNeitherThrottledNorCountedInTheRates) {
    OwnIdentity& own = OwnIdentity::instance();
    const double down = own.maxDown();
    const double up = own.maxUp();
    // Well below a byte per millisecond: a budgeted connection would move
    // next to nothing in these rounds.
    own.setMaxDown(0.001);
    own.setMaxUp(0.001);
    FrontEnd& f = attached();
    for (int i = 0; i < 3; ++i) {
        f.send(frame(GUIController::kClientStatus));
        EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus, 2 + i));
    }
    // Two whole samples go by.
    pump(ClockedConnection::kSampleMs + 1);
    pump(ClockedConnection::kSampleMs + 1);
    EXPECT_EQ(0, f.controller->totalSent());
    EXPECT_EQ(0, f.controller->totalReceived());
    EXPECT_EQ(0.0, f.controller->sendRate());
    own.setMaxDown(down);
    own.setMaxUp(up);
}

// ---------------------------------------------------------------- the check

TEST_F(ControllerTest, WhileAPasswordIsCheckedOtherConnectionsTrafficKeepsMoving) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    FrontEnd& checked = connect();
    checked.send(loginFrame(kAdminName, kAdminPassword));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump();
        return HeldCheck::hasEntered();
    }));
    // The check is held on its thread; the task thread goes on.
    FrontEnd& other = connect();
    other.send(loginFrame("local_cookie", kCookie));
    EXPECT_TRUE(waitFor(other, ControllerMessage::kClientStatus));
    other.send(frame(GUIController::kClientStatus));
    EXPECT_TRUE(waitFor(other, ControllerMessage::kClientStatus, 2));
    EXPECT_TRUE(checked.messages.empty());
    HeldCheck::release();
    // The check passed, but another front end is attached by now.
    EXPECT_TRUE(waitPrinted("Another Control attempt"));
    EXPECT_TRUE(waitEnded(checked));
}

TEST_F(ControllerTest, FramesBehindALoginBeingCheckedWaitForItsOutcome) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    FrontEnd& f = connect();
    f.send(loginFrame(kAdminName, kAdminPassword) + frame(GUIController::kClientStatus) +
           textFrame(GUIController::kCommandLine, {"q"}));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump();
        return HeldCheck::hasEntered();
    }));
    for (int i = 0; i < 50; ++i)
        pump();
    EXPECT_FALSE(f.take());
    EXPECT_TRUE(f.messages.empty());
    EXPECT_EQ(0, app_->messageQueue().count());
    HeldCheck::release();
    // The initial state, then the answer to the request that waited.
    EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus, 2));
    EXPECT_TRUE(ui_->attached());
}

TEST_F(ControllerTest, OneCheckRunsAtATimeAndAWrongPasswordIsRefusedAfterIt) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    FrontEnd& f = connect();
    f.send(loginFrame(kAdminName, "guess-1") + loginFrame(kAdminName, "guess-2"));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump();
        return HeldCheck::hasEntered();
    }));
    for (int i = 0; i < 50; ++i)
        pump();
    HeldCheck::release();
    EXPECT_TRUE(waitPrinted("Invalid name and pass"));
    pump(GUIController::kRefusedHoldMs);
    EXPECT_TRUE(waitEnded(f));
    // The second guess was never read, so never checked.
    std::lock_guard<std::mutex> hold(HeldCheck::mutex);
    EXPECT_EQ(1, HeldCheck::entered);
}

TEST_F(ControllerTest, TheOutcomeOfACheckWhoseControllerHasGoneIsDropped) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    FrontEnd& f = connect();
    f.send(loginFrame(kAdminName, kAdminPassword));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump();
        return HeldCheck::hasEntered();
    }));
    f.pair.closePeer();
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(GUIController::kLoginTimeoutMs);
        return GUIController::unloggedCount() == 0;
    }));
    HeldCheck::release();
    // The worker posts the outcome; nobody is there to take it.
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return zu_running_threads() == 0;
    }));
    pump(0);
    EXPECT_FALSE(ui_->attached());
    EXPECT_FALSE(printed("Invalid name and pass"));
}

// Every login by name runs one check: against the stored digest for the
// admin name, against a decoy of the same cost for any other name, which is
// refused whatever the check says. So a wrong name takes as long as a wrong
// password, and the name does not show through timing. The cookie and
// blank fields run none.
TEST_F(ControllerTest, AWrongNameRunsTheSameCheckAgainstADecoyDigest) {
    GUIController::setPasswordCheck(&HeldCheck::check);
    const struct {
        const char* what;
        std::string name;
        std::string password;
        bool adminSet;
        bool decoy;  // the check's digest; no check for blank fields and the cookie
        int checks;
        bool accepted;
    } cases[] = {
        {"right name and password", kAdminName, kAdminPassword, true, false, 1, true},
        {"right name, wrong password", kAdminName, "guess", true, false, 1, false},
        {"wrong name, the password", "zoq", kAdminPassword, true, true, 1, false},
        {"wrong name, wrong password", "zoq", "guess", true, true, 1, false},
        {"no admin set", kAdminName, kAdminPassword, false, true, 1, false},
        {"blank password", kAdminName, "", true, false, 0, false},
        {"cookie", "local_cookie", kCookie, true, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdminSettings::setIterations(3);
        if (c.adminSet)
            ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
        else
            AdminSettings::instance().clear();
        // The decoy costs what the stored digest costs, not what new ones do.
        AdminSettings::setIterations(1);
        HeldCheck::reset();
        HeldCheck::release();
        capture_.clear();
        FrontEnd& f = connect();
        f.send(loginFrame(c.name, c.password));
        if (c.accepted) {
            EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
            f.pair.closePeer();
            ASSERT_TRUE(vxtest::wait_until([&] {
                pump(0);
                return !ui_->attached();
            }));
        } else {
            EXPECT_TRUE(waitPrinted("Invalid name and pass"));
            pump(GUIController::kRefusedHoldMs);
            EXPECT_TRUE(waitEnded(f));
            EXPECT_FALSE(ui_->attached());
        }
        EXPECT_EQ(c.checks, HeldCheck::checks());
        if (c.checks == 0) continue;
        const std::string stored = AdminSettings::instance().passwordDigest().c_str();
        std::lock_guard<std::mutex> hold(HeldCheck::mutex);
        if (c.decoy) {
            EXPECT_NE(stored, HeldCheck::digest);
            EXPECT_EQ(0u, HeldCheck::digest.find(c.adminSet ? "$pbkdf2-sha256$3$" : "$pbkdf2-sha256$1$"))
                << HeldCheck::digest;
            EXPECT_FALSE(AdminSettings::digestMatches(HeldCheck::digest.c_str(), kAdminPassword));
        } else {
            EXPECT_EQ(stored, HeldCheck::digest);
        }
    }
}

// The hold of a refused login counts from the arrival of its login frame,
// the check's time included: 999 ms after it the connection is still held,
// at 1000 ms it is closed.
TEST_F(ControllerTest, TheHoldOfARefusalCountsFromTheLoginFramesArrival) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    for (const char* name : {kAdminName, "zoq"}) {
        SCOPED_TRACE(name);
        HeldCheck::reset();
        capture_.clear();
        FrontEnd& f = connect();
        f.send(loginFrame(name, "guess"));
        ASSERT_TRUE(vxtest::wait_until([&] {
            pump(0);
            return HeldCheck::hasEntered();
        }));
        pump(600);  // the check takes its time
        HeldCheck::release();
        ASSERT_TRUE(waitPrinted("Invalid name and pass"));
        pump(GUIController::kRefusedHoldMs - 600 - 1);
        for (int i = 0; i < 20; ++i)
            pump(0);
        EXPECT_FALSE(f.take());
        pump(1);
        EXPECT_TRUE(waitEnded(f));
    }
}

// A front end's send queue holds at most kMaxQueuedBytes: up to the bound
// a frame is queued, past it the frame is deleted and the front end marked
// dropped.
TEST_F(ControllerTest, TheSendQueueHoldsAtMostItsBoundInBytes) {
    vxtest::LoopbackTcpPair pair;
    std::unique_ptr<GUIController> controller(makeController(pair.takeMember()));
    auto frameOf = [](int64_t bytes) {
        auto* packet = new TCPPacket(int(bytes - 5), 0xE3);
        std::string body(size_t(bytes - 5), 'b');
        packet->payload().write(body.data(), unsigned(body.size()));
        packet->finalize();
        return packet;
    };
    const int64_t piece = 1000000;
    int64_t queued = 0;
    while (queued + piece <= GUIController::kMaxQueuedBytes) {
        controller->queuePacket(frameOf(piece));
        queued += piece;
    }
    controller->queuePacket(frameOf(GUIController::kMaxQueuedBytes - queued));
    EXPECT_EQ(GUIController::kMaxQueuedBytes, controller->queuedBytes());
    EXPECT_FALSE(controller->overflowed());
    const int packets = controller->queuedPackets();
    controller->queuePacket(frameOf(6));
    EXPECT_TRUE(controller->overflowed());
    EXPECT_EQ(packets, controller->queuedPackets());
    EXPECT_EQ(GUIController::kMaxQueuedBytes, controller->queuedBytes());
}

// A logged-in front end that never reads is dropped once its queue passes
// the bound; the client goes on and a new front end logs in.
TEST_F(ControllerTest, AFrontEndThatNeverReadsIsDroppedAndAnotherLogsIn) {
    FrontEnd& deaf = attached();
    GUIController* controller = deaf.controller;
    const std::string text(2000, 't');
    bool dropped = false;
    // The controller lives until a round after it overflowed.
    for (int i = 0; i < 100000 && !dropped; ++i) {
        ui_->print("%s", text.c_str());
        ASSERT_LE(controller->queuedBytes(), GUIController::kMaxQueuedBytes);
        dropped = controller->overflowed();
        if (!dropped && i % 64 == 0) pump(0);
    }
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return !ui_->attached();
    }));
    EXPECT_NE(std::string::npos, capture_.verbose().find("Front end not reading")) << capture_.verbose();
    FrontEnd& next = connect();
    next.send(loginFrame("local_cookie", kCookie));
    EXPECT_TRUE(waitFor(next, ControllerMessage::kClientStatus));
    EXPECT_TRUE(ui_->attached());
}

TEST_F(ControllerTest, TheRealDigestCheckAcceptsTheStoredPassword) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    FrontEnd& f = connect();
    f.send(loginFrame(kAdminName, kAdminPassword));
    EXPECT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
}

// ---------------------------------------------------------------- the door

class ControllerDoorTest : public ControllerTest {
protected:
    GrelmControllerDoor* openDoor() {
        auto* door = new GrelmControllerDoor(0, ui_.get());
        EXPECT_TRUE(door->listen(0));
        std::unique_ptr<zu_tcpip_address> local(door->socket()->local_address());
        port_ = local->port();
        address_ = local->raw_ipv4();
        pool_->add(door);
        pool_->processPending();
        return door;
    }
    int dial() { return clients_.dial(port_); }
    static bool ended(int fd) { return vxtest::DoorClients::ended(fd); }
    void TearDown() override {
        clients_.closeAll();
        ControllerTest::TearDown();
    }
    int port_ = 0;
    uint32_t address_ = 0;
    vxtest::DoorClients clients_;
};

TEST_F(ControllerDoorTest, TheDoorListensOnTheLoopbackAddressOnly) {
    openDoor();
    EXPECT_EQ(vxtest::loopbackIp(), address_);
    EXPECT_NE(0, port_);
}

// At the cap of connections without a login, a new one closes the oldest
// that has sent no login frame (a half frame is none); those whose login is
// being checked or held after a refusal are kept, and when only such are
// left the new connection is closed.
TEST_F(ControllerDoorTest, AtTheCapTheOldestConnectionWithoutALoginFrameMakesRoom) {
    ASSERT_TRUE(AdminSettings::instance().setNameAndPassword(kAdminName, kAdminPassword));
    GUIController::setPasswordCheck(&HeldCheck::check);
    openDoor();
    const std::string guess = loginFrame(kAdminName, "guess");
    auto sendAll = [](int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    };
    auto dialCounted = [&](int count) {
        int fd = dial();
        EXPECT_TRUE(vxtest::wait_until([&] {
            pump(0);
            return GUIController::unloggedCount() == count;
        }));
        return fd;
    };
    // Oldest first: one being checked, one silent, one with half a login
    // frame, one silent.
    const int checking = dialCounted(1);
    ASSERT_TRUE(sendAll(checking, guess));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return HeldCheck::hasEntered();
    }));
    const int silent = dialCounted(2);
    const int half = dialCounted(3);
    ASSERT_TRUE(sendAll(half, guess.substr(0, 9)));
    const int lastSilent = dialCounted(4);
    auto closedAfterDial = [&](int victim) {
        int fd = dial();
        EXPECT_TRUE(vxtest::wait_until([&] {
            pump(0);
            return ended(victim);
        }));
        EXPECT_EQ(GUIController::kMaxUnlogged, GUIController::unloggedCount());
        return fd;
    };
    const int fifth = closedAfterDial(silent);
    const int sixth = closedAfterDial(half);
    EXPECT_FALSE(ended(checking));
    EXPECT_FALSE(ended(lastSilent));
    // The real front end still gets in, and logs in at once.
    const int real = closedAfterDial(lastSilent);
    ASSERT_TRUE(sendAll(real, loginFrame("local_cookie", kCookie)));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return ui_->attached();
    }));
    // Now the silent ones are the fifth and sixth; refuse the check and
    // send both guesses: all held, none closable.
    HeldCheck::release();
    ASSERT_TRUE(sendAll(fifth, guess));
    ASSERT_TRUE(sendAll(sixth, guess));
    const int third = dialCounted(GUIController::kMaxUnlogged);
    ASSERT_TRUE(sendAll(third, guess));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return HeldCheck::checks() == 4;
    }));
    const int refused = dial();
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump(0);
        return ended(refused);
    }));
    for (int fd : {checking, fifth, sixth, third, real})
        EXPECT_FALSE(ended(fd));
    EXPECT_EQ(GUIController::kMaxUnlogged, GUIController::unloggedCount());
}

// ---------------------------------------------------------------- requests

// A gateway that keeps the searches it is handed, one reference each.
class RecordingGateway : public PublishGateway {
public:
    RecordingGateway() { PublishGateway::setCurrent(this); }
    ~RecordingGateway() override {
        for (Search* s : searches)
            s->release();
    }
    void search(Search* s) override {
        s->retain();
        searches.push_back(s);
    }
    DownloadSources* newDownloadSources(Download*) override { return nullptr; }
    void publishFile(FileMeta*) override {}
    bool reachUser(UserMeta*) override { return false; }
    std::vector<Search*> searches;
};

TEST_F(ControllerTest, EachSearchRequestHandsTheGatewayASearchOfItsOwn) {
    RecordingGateway gateway;
    FrontEnd& f = attached();
    // Two find-text nodes (kind 1, string16), packed by Python.
    f.send(frame(GUIController::kSearch, "BH5s", {"1", "5", "s:tolva"}) +
           frame(GUIController::kSearch, "BH4s", {"1", "4", "s:murk"}) +
           frame(GUIController::kClientStatus));
    ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus, 2));
    ASSERT_EQ(2u, gateway.searches.size());
    EXPECT_NE(gateway.searches[0], gateway.searches[1]);
    EXPECT_EQ("tolva", std::string(gateway.searches[0]->keyword().c_str()));
    EXPECT_EQ("murk", std::string(gateway.searches[1]->keyword().c_str()));
    EXPECT_EQ(f.controller->search(), gateway.searches[1]);
    // An unreadable expression changes nothing and keeps the connection.
    f.send(frame(GUIController::kSearch, "B", {"9"}) + frame(GUIController::kClientStatus));
    ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus, 3));
    EXPECT_EQ(2u, gateway.searches.size());
    EXPECT_EQ(f.controller->search(), gateway.searches[1]);
}

TEST_F(ControllerTest, RequestsWithoutAnEffectKeepTheConnection) {
    FrontEnd& f = attached();
    struct Case {
        const char* what;
        std::string bytes;
        const char* printedText;
    } cases[] = {
        {"212", frame(212, "I", {"7"}), nullptr},
        {"214", frame(214), nullptr},
        {"216 with a count", frame(GUIController::kCountOnly, "HI", {"3", "9"}), nullptr},
        {"203", frame(203, "I", {"1"}), "Not implemented."},
        {"206", frame(206), "Not implemented."},
        {"unknown number", frame(99, "B", {"1"}), nullptr},
        {"pause of no download",
         frame(GUIController::kPauseDownload, "16s", {"x:" + std::string(32, 'a')}), nullptr},
        {"detail of no download",
         frame(GUIController::kDownloadDetail, "16s", {"x:" + std::string(32, 'b')}), nullptr},
        {"207 with a hash not among the results",
         frame(GUIController::kDownloadResult, "16s", {"x:" + std::string(32, 'c')}), nullptr},
        {"upload priority above 2",
         frame(GUIController::kUploadPriority, "16sB", {"x:" + std::string(32, 'd'), "3"}),
         nullptr},
    };
    int answers = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        f.send(c.bytes + frame(GUIController::kClientStatus));
        ++answers;
        ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus, answers));
        if (c.printedText) {
            EXPECT_TRUE(printed(c.printedText));
        }
        EXPECT_EQ(0, app_->messageQueue().count());
    }
    EXPECT_FALSE(f.take());
}

TEST_F(ControllerTest, ARequestShorterThanItsFieldsEndsTheConnection) {
    const std::string cases[] = {
        frame(GUIController::kPauseDownload, "3s", {"s:abc"}),
        frame(GUIController::kDownloadPriority, "16s", {"x:" + std::string(32, 'e')}),
        frame(GUIController::kCommandLine, "H2s", {"8", "s:vo"}),
        frame(GUIController::kCountOnly, "B", {"1"}),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(hex(bytes));
        FrontEnd& f = attached();
        f.send(bytes);
        EXPECT_TRUE(waitEnded(f));
        ASSERT_TRUE(vxtest::wait_until([&] {
            pump(0);
            return !ui_->attached();
        }));
    }
}

TEST_F(ControllerTest, QuitClearsTheRunFlagAndACommandLineIsPostedForTheTaskThread) {
    app_->addCommand(new EchoSC("echo", ""));
    FrontEnd& f = attached();
    f.send(textFrame(GUIController::kCommandLine, {"echo zzyzx-word"}));
    ASSERT_TRUE(waitPrinted("zzyzx-word"));
    EXPECT_TRUE(app_->isRunning());
    f.send(frame(GUIController::kQuit));
    ASSERT_TRUE(vxtest::wait_until([&] {
        pump();
        return !app_->isRunning();
    }));
}

TEST_F(ControllerTest, ARemoteListingLeavesThePagerNotCollecting) {
    app_->addCommand(new VandrelHelpSC("?", "help of the help"));
    app_->addCommand(new EchoSC("echo", "help of echo"));
    FrontEnd& f = attached();
    f.send(textFrame(GUIController::kCommandLine, {"?"}));
    ASSERT_TRUE(waitPrinted("help of echo"));
    EXPECT_FALSE(app_->pager().isCollecting());
    capture_.clear();
    f.send(textFrame(GUIController::kCommandLine, {"echo after-listing"}));
    EXPECT_TRUE(waitPrinted("after-listing"));
}

TEST_F(ControllerTest, DownloadPrioritiesAboveThreeChangeNothing) {
    Hash128 hash;
    for (int i = 0; i < 16; ++i)
        hash.data[i] = uint8_t(0x40 + i);
    auto* download = new VnlDownload(hash);
    download->retain();
    {
        zu_mutex_guard hold(DLPool::instance().downloads().mutex);
        DLPool::instance().downloads().append(download);
    }
    FrontEnd& f = attached();
    const std::string hashBytes =
        "x:" + hex(std::string(reinterpret_cast<const char*>(hash.data), 16));
    struct Case {
        int priority;
        int expected;
    } cases[] = {{2, 2}, {4, 2}, {0, 0}, {255, 0}, {1, 1}};
    int answers = 1;
    for (const Case& c : cases) {
        f.send(frame(GUIController::kDownloadPriority, "16sB",
                     {hashBytes, std::to_string(c.priority)}) +
               frame(GUIController::kClientStatus));
        ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus, ++answers));
        EXPECT_EQ(c.expected, download->priority()) << c.priority;
    }
    {
        zu_mutex_guard hold(DLPool::instance().downloads().mutex);
        DLPool::instance().downloads().remove(download);
    }
    download->release();
}

// A record as the front end sends it (the network form of a file record),
// packed by Python: hash, u32 0, u16 0, two tags: the name (special 1) and
// a local-control tag "tempFileName".
// With a size: a 0-byte file would complete at once.
std::string recordPayload(const std::string& hashHex) {
    return py_pack("<16sIHIBH1sH8sBH1sIBH12sH6s",
                   {"x:" + hashHex, "0", "0", "3", "2", "1", "x:01", "8", "s:film.ogv", "3", "1", "x:02", "1000",
                    "2", "12", "s:tempFileName", "6", "s:/etc/x"});
}

TEST_F(ControllerTest, AFileRecordRequestedAsADownloadLosesItsLocalControlTags) {
    FrontEnd& f = attached();
    const std::string hashHex = "00112233445566778899aabbccddeeff";
    const std::string payload = recordPayload(hashHex);
    f.send(py_pack("<BIB", {"0xE3", std::to_string(payload.size() + 1), "226"}) + payload);
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool_->doTask(clock.next());
        return app_->messageQueue().count() == 1;
    }));
    std::unique_ptr<DownloadMQM> request(GUIController::downloadRequest(nullptr));
    EXPECT_FALSE(request);
    FileMeta record;
    zu_ram_file_class bytes(const_cast<char*>(payload.data()), unsigned(payload.size()), 0);
    ASSERT_TRUE(record.fromNetwork(&bytes));
    request.reset(GUIController::downloadRequest(&record));
    ASSERT_TRUE(request);
    EXPECT_EQ(hashHex, request->record().fileHash().toHexString());
    EXPECT_NE(nullptr, request->record().findTag("\x01"));
    EXPECT_EQ(nullptr, request->record().findTag("tempFileName"));
    app_->messageQueue().drain();
}

// ---------------------------------------------------------------- server requests

class VandrelControllerTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        gateway_ = std::make_unique<VandrelGateway>(nullptr);
        gateway_->init();
        remote_ = std::make_unique<VandrelTCPUI>(nullptr, nullptr);
    }
    void TearDown() override {
        ControllerTest::TearDown();
        remote_.reset();
        gateway_.reset();
    }
    GUIController* makeController(zu_socket* socket) override {
        return new VandrelController(socket, remote_.get());
    }
    ServerPool& servers() { return *gateway_->pool(); }

    std::unique_ptr<VandrelGateway> gateway_;
    std::unique_ptr<VandrelTCPUI> remote_;
};

TEST_F(VandrelControllerTest, ServersAreAddedRankedAndRemoved) {
    FrontEnd& f = connect();
    f.send(loginFrame("local_cookie", kCookie));
    ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
    const std::string address = "0x0401A8C0"; // 192.168.1.4, wire order
    int answers = 1;
    auto request = [&](const std::string& bytes) {
        f.send(bytes + frame(GUIController::kClientStatus));
        ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus, ++answers));
    };
    request(frame(VandrelController::kAddServer, "IH", {address, "4661"}));
    ServerMeta* entry = servers().knownServers().findServer(0x0401A8C0u, 4661);
    ASSERT_NE(nullptr, entry);
    request(frame(VandrelController::kServerPriority, "IHB", {address, "4661", "0xFE"}));
    EXPECT_EQ(-2, entry->priority);
    request(frame(VandrelController::kServerPriority, "IHB", {address, "4661", "1"}));
    EXPECT_EQ(-2, entry->priority);
    request(frame(VandrelController::kServerPriority, "IHB", {address, "4661", "2"}));
    EXPECT_EQ(2, entry->priority);
    // Unknown servers and refused addresses change nothing.
    request(frame(VandrelController::kServerPriority, "IHB", {address, "4662", "0"}));
    request(frame(VandrelController::kAddServer, "IH", {"0", "4661"}));
    EXPECT_EQ(1u, servers().knownServers().count());
    request(frame(VandrelController::kRemoveServer, "IH", {address, "4661"}));
    EXPECT_EQ(nullptr, servers().knownServers().findServer(0x0401A8C0u, 4661));
    EXPECT_FALSE(f.take());
}

TEST_F(VandrelControllerTest, ConnectAndDisconnectArePostedForTheTaskThread) {
    FrontEnd& f = connect();
    f.send(loginFrame("local_cookie", kCookie));
    ASSERT_TRUE(waitFor(f, ControllerMessage::kClientStatus));
    servers().addServer(0x0401A8C0u, 4661, false);
    struct Case {
        std::string bytes;
        int messages;
    } cases[] = {
        {frame(VandrelController::kConnectServer, "IH", {"0x0401A8C0", "4661"}), 1},
        {frame(VandrelController::kConnectServer, "IH", {"0x0501A8C0", "4661"}), 1},
        {frame(VandrelController::kDisconnectServer), 1},
    };
    for (const Case& c : cases) {
        f.send(c.bytes);
        ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            pool_->doTask(clock.next());
            return app_->messageQueue().count() == c.messages;
        }));
        app_->messageQueue().drain();
    }
    EXPECT_FALSE(f.take());
}

// ---------------------------------------------------------------- the client

// A running client with a home, a temporary folder and ports of its own,
// driven by the Python front end.
class RemoteClientRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = home_.path() + "/.Vandrelix";
        ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
        adminPort_ = vxtest::held_tcp_port();
        cookiePath_ = tmp_.file(".hv-auth-cookie-" + std::to_string(adminPort_));
    }
    void writePrefs(const std::string& extra = "") {
        vxtest::write_file(folder_ + "/pref.xml",
                           "<AppOptions><doorPort>" + std::to_string(vxtest::held_tcp_port()) +
                               "</doorPort><adminDoorPort>" + std::to_string(adminPort_) +
                               "</adminDoorPort>" + extra + "</AppOptions>");
    }
    std::unique_ptr<vxtest::BackgroundChild> start(const std::vector<std::string>& words) {
        vxtest::ChildOptions options;
        options.env["HOME"] = home_.path();
        options.env["TMPDIR"] = tmp_.path();
        options.cwd = home_.path();
        std::vector<std::string> argv{vxtest::client_path()};
        argv.insert(argv.end(), words.begin(), words.end());
        return std::make_unique<vxtest::BackgroundChild>(argv, options);
    }
    vxtest::ChildResult front(const std::vector<std::string>& steps) {
        std::vector<std::string> args{std::to_string(adminPort_)};
        args.insert(args.end(), steps.begin(), steps.end());
        return vxtest::run_python("controller.py", args);
    }

    vxtest::TempDir home_;
    vxtest::TempDir tmp_;
    std::string folder_;
    int adminPort_ = 0;
    std::string cookiePath_;
};

TEST_F(RemoteClientRun, AFrontEndLogsInRunsCommandsAndQuitsTheClientWhichRemovesItsCookie) {
    writePrefs("<adminName>zok</adminName><adminPass>qolvexu-Secret7</adminPass>");
    // No console: the client waits for a remote quit.
    auto client = start({"-g", "echo.client-ready", "-l"});
    ASSERT_TRUE(client->wait_for_output("client-ready"));
    ASSERT_TRUE(vxtest::file_exists(cookiePath_));
    // The admin door listens on the loopback address alone, as ss sees it.
    vxtest::ChildResult listening =
        vxtest::run_child({"ss", "-ltnH", "sport = :" + std::to_string(adminPort_)});
    EXPECT_EQ(0, listening.status);
    EXPECT_NE(std::string::npos, listening.out.find("127.0.0.1:" + std::to_string(adminPort_)))
        << listening.out;
    EXPECT_EQ(std::string::npos, listening.out.find("0.0.0.0:" + std::to_string(adminPort_)))
        << listening.out;
    EXPECT_EQ(std::string::npos, listening.out.find("*:" + std::to_string(adminPort_)))
        << listening.out;

    struct Refused {
        const char* what;
        std::vector<std::string> steps;
    } refused[] = {
        {"blank", {"login", "", "", "closed"}},
        {"wrong password", {"login", "zok", "qolvexu-Secret8", "closed"}},
        {"wrong cookie", {"login", "local_cookie", std::string(64, 'a'), "closed"}},
    };
    for (const Refused& r : refused) {
        vxtest::ChildResult result = front(r.steps);
        EXPECT_EQ(0, result.status) << r.what << "\n" << result.out;
        EXPECT_EQ("CLOSED\n", result.out) << r.what;
    }

    vxtest::ChildResult byPassword =
        front({"login", "zok", "qolvexu-Secret7", "expect", "199", "command", "echo remote-hello",
               "text", "remote-hello"});
    EXPECT_EQ(0, byPassword.status) << byPassword.out;
    EXPECT_EQ("GOT 199\nTEXT remote-hello\n", byPassword.out);

    // The options listing reaches the front end as printed text.
    vxtest::ChildResult byCookie = front({"cookie", cookiePath_, "expect", "199", "command", "vo",
                                          "text", "Admin Port:\t\t" + std::to_string(adminPort_)});
    EXPECT_EQ(0, byCookie.status) << byCookie.out;

    // Status pushes: each switched on answers at once, then comes again on
    // the task's interval; every payload is decoded by the layouts' reader.
    vxtest::ChildResult pushes =
        front({"cookie", cookiePath_, "expect", "199", "send", "219", "show", "200",
               "show",   "200",       "send",   "220", "send", "217", "show", "197",
               "show",   "197",       "send",   "218", "send", "225", "show", "199"});
    EXPECT_EQ(0, pushes.status) << pushes.out;
    // The client's two idle upload slots, each time.
    EXPECT_NE(std::string::npos, pushes.out.find("MSG 200 slots=[(1, 0.0), (2, 0.0)]\nGOT 200\nMSG 200 slots=[(1, 0.0), (2, 0.0)]\n"))
        << pushes.out;
    EXPECT_NE(std::string::npos,
              pushes.out.find("MSG 197 downloads=[]\nGOT 197\nMSG 197 downloads=[]\n"))
        << pushes.out;
    EXPECT_NE(std::string::npos, pushes.out.find("admin_port=" + std::to_string(adminPort_)))
        << pushes.out;

    vxtest::ChildResult quit = front({"cookie", cookiePath_, "expect", "199", "quit", "closed"});
    EXPECT_EQ(0, quit.status) << quit.out;
    vxtest::ChildResult end = client->finish();
    EXPECT_EQ(0, end.status) << end.out;
    EXPECT_FALSE(vxtest::file_exists(cookiePath_));
    // The password is kept as its digest only.
    EXPECT_EQ(std::string::npos, vxtest::read_file(folder_ + "/pref.xml").find("qolvexu-Secret7"));
}

// Idle connections from any local user cannot lock the real front end out:
// with the cap of connections without a login held by silent ones, the
// front end's connection closes the oldest of them and logs in.
TEST_F(RemoteClientRun, SilentConnectionsDoNotLockTheFrontEndOut) {
    writePrefs();
    auto client = start({"-g", "echo.client-ready", "-l"});
    ASSERT_TRUE(client->wait_for_output("client-ready"));
    vxtest::DoorClients silent;
    std::vector<int> fds;
    for (int i = 0; i < GUIController::kMaxUnlogged + 2; ++i) fds.push_back(silent.dial(adminPort_));
    vxtest::ChildResult login = front({"cookie", cookiePath_, "expect", "199", "command", "echo in", "text", "in"});
    EXPECT_EQ(0, login.status) << login.out;
    // The two oldest made room for the two newest, and the newest for the
    // front end.
    EXPECT_TRUE(vxtest::wait_until([&] { return vxtest::DoorClients::ended(fds[0]); }));
    EXPECT_TRUE(vxtest::wait_until([&] { return vxtest::DoorClients::ended(fds[2]); }));
    EXPECT_FALSE(vxtest::DoorClients::ended(fds.back()));
    vxtest::ChildResult quit = front({"cookie", cookiePath_, "expect", "199", "quit", "closed"});
    EXPECT_EQ(0, quit.status) << quit.out;
    EXPECT_EQ(0, client->finish().status);
}

TEST_F(RemoteClientRun, WithoutTheOptionNothingListensOnTheAdminPort) {
    writePrefs();
    auto client = start({"echo.client-ready", "-l"});
    ASSERT_TRUE(client->wait_for_output("client-ready"));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = vxtest::loopbackAddress(adminPort_);
    EXPECT_NE(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(fd);
    EXPECT_FALSE(vxtest::file_exists(cookiePath_));
    client->signal(SIGTERM);
    EXPECT_EQ(0, client->finish().status);
}

} // namespace
