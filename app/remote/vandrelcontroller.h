// The remote control's connections: the door on the admin port and one
// controller per graphical front end. A front end speaks frames of protocol
// 0xE3 whose body is a one-byte message number and its payload (integers
// little-endian, strings string16, hashes 16 raw bytes). Its first frame
// must be the login (100: name, password); every later one is a request.
//
// LOGIN: by the admin name and password (both set; the password checked
// against its PBKDF2 digest) or by the name "local_cookie" and the admin
// cookie (HOLVANTA_ADMIN_COOKIE, at least 32 characters). Secrets are
// compared in constant time; a blank name or password never logs in. The
// digest check takes a good part of a second, so it runs on a worker thread
// and posts its outcome to the task thread; meanwhile the controller reads
// no further frame, and an outcome whose controller has gone is dropped. A
// refused login holds the connection without reading until kRefusedHoldMs
// after its login frame arrived, then closes it, so that guessing costs
// time. A name other than the admin name runs the same check against a
// decoy digest, so a wrong name takes as long to refuse as a wrong
// password and the name does not show through timing. A connection that
// has not logged in within kLoginTimeoutMs is closed. At most kMaxUnlogged
// connections without a login exist: at that cap a new connection closes
// the oldest one that has sent no login frame (one whose login is being
// checked or held is kept), or, when there is none, is closed itself, so
// idle connections cannot lock the real front end out.
// Only one controller is attached to the remote UI at a time.
//
// SEND QUEUE: at most kMaxQueuedBytes wait to be sent to a front end; one
// that does not read and would pass that is dropped (the next round ends
// its connection, which detaches it), and the client goes on.
//
// The door listens on the loopback address only: the admin port is a local
// one, so the cookie login is only ever offered to local peers.
//
// Threads: doors and controllers are socket-pool members and run on the
// task thread, as do the messages they post; the password check alone runs
// on its own short worker thread, which touches nothing but its copy of the
// secret and the shared ticket. Front-end traffic bypasses the byte budgets
// and is not counted in the transfer rates.
//
// The messages a controller sends (sendStatus ... sendSharedFiles, the
// initial state and the status push) are built in app/remote/vandreltcpui.cpp with
// the rest of what the client tells the front end; UIStatusTask, the status
// pusher a controller makes and retires, is declared there too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/tcpconnection.h"
#include "net/tcpdoor.h"

class Download;
class DownloadMQM;
class FileMeta;
class GUIController;
class Search;
class TcpipUI;
class UIStatusTask;
class UploadSlot;
class VandrelTCPUI;
class zu_file;

// What a password check posted to the task thread finds of its controller:
// null once the controller has gone. Read and cleared on the task thread.
struct LoginTicket {
    GUIController* controller = nullptr;
};

class GUIController : public TCPConnection {
public:
    // Message numbers of the login and of the requests every controller
    // understands.
    enum : int {
        kLogin = 100,
        kQuit = 101,
        kCommandLine = 102,
        kSearch = 202,
        kDownloadResult = 207,
        kPauseDownload = 208,
        kResumeDownload = 209,
        kCancelDownload = 210,
        kDownloadPriority = 211,
        kSharedFolders = 215,
        kCountOnly = 216,
        kDownloadPushOn = 217,
        kDownloadPushOff = 218,
        kUploadPushOn = 219,
        kUploadPushOff = 220,
        kSharedFiles = 224,
        kClientStatus = 225,
        kDownloadRecord = 226,
        kDownloadDetail = 227,
        kDiskStatus = 228,
        kUploadPriority = 229,
    };
    // Status push interval (ms).
    static constexpr int kStatusIntervalMs = 3000;
    // A connection not logged in by then is closed (ms of pool rounds).
    static constexpr int kLoginTimeoutMs = 20000;
    // How long a refused login holds its connection, counted from the
    // arrival of the login frame (ms).
    static constexpr int kRefusedHoldMs = 1000;
    // Bytes waiting to be sent to a front end, at most: far more than the
    // largest answer (the shared-file list) of a front end that reads.
    static constexpr int64_t kMaxQueuedBytes = 16 * 1024 * 1024;
    // Connections that have not logged in, at most, at once.
    static constexpr int kMaxUnlogged = 4;
    // The shortest cookie the cookie login accepts.
    static constexpr int kMinCookieLength = 32;
    // The name the cookie login goes by.
    static constexpr const char* kCookieName = "local_cookie";

    // An accepted socket (owned from now on) for the remote UI ui.
    GUIController(zu_socket* socket, TcpipUI* ui);

    // Virtual operations that differ from TCPConnection's, in its order.
    // Detaches from the UI, withdraws the status task, lets go of the
    // search, tells a pending password check that it came too late.
    ~GUIController() override;
    // The round with the byte budgets lifted and this round's bytes not
    // counted; reads nothing while a login is being checked or refused.
    bool doTask() override;
    // The requests every controller understands; true (keep) for all.
    bool handleMessage(int opcode, zu_file* stream) override;
    // The login: 1 keeps the connection (also while the check runs), 2
    // drops it.
    int handleFirstMessage(int opcode, zu_file* stream) override;
    // Counts the time a connection stays without a login.
    void clock(int elapsedMs) override;
    // Any thread: queued unless the queue would pass kMaxQueuedBytes; then
    // the packet is deleted and the front end dropped.
    void queuePacket(TCPPacket* packet) override;

    // The outcome of a password check, on the task thread.
    void passwordChecked(bool accepted);

    // Status push switches (requests 217 to 220): the flag, the matching
    // status message at once when switched on, and the status task listed
    // while one of the two is on.
    void setDownloadPush(bool on);
    void setUploadPush(bool on);
    bool downloadPush() const { return downloadPush_; }
    bool uploadPush() const { return uploadPush_; }

    bool loggedIn() const { return state_ == State::loggedIn; }
    TcpipUI* ui() const { return ui_; }
    Search* search() const { return search_; }
    UIStatusTask* statusTask() const { return statusTask_; }

    // Controllers alive that have not logged in (task thread).
    static int unloggedCount() { return unlogged_.load(); }
    // Closes the oldest connection that has sent no login frame, and
    // counts it as gone at once; false when there is none (task thread).
    static bool closeOldestAwaiting();

    // Bytes queued and not yet sent; whether the front end was dropped for
    // passing kMaxQueuedBytes.
    int64_t queuedBytes() const { return queuedBytes_.load(); }
    bool overflowed() const { return overflowed_.load(); }

    // The check the worker thread runs on a received password against a
    // digest text; null (the default) is AdminSettings::digestMatches.
    // Tests put in one they can hold up or count. Any thread.
    using PasswordCheck = bool (*)(const char* digest, const char* password);
    static void setPasswordCheck(PasswordCheck check);

    // The request for a download of a copy of the record, stripped of what
    // only this client may set, into the incoming folder of the shared-file
    // group; null for no record. The record stays the caller's.
    static DownloadMQM* downloadRequest(const FileMeta* record);

    // The messages to the front end, each queued on this connection.
    // Built in app/remote/vandreltcpui.cpp.
    void pushStatus();
    void sendInitialState();
    void sendStatus();
    void sendDiskStatus();
    void sendDownloadStatus();
    void sendUploadStatus();
    void sendDownload(Download* download);
    void sendDownloadDetail(Download* download);
    void sendUploadSlot(UploadSlot* slot);
    void sendServerName(const char* name);
    void sendSharedFolders();
    void sendSharedFiles();

protected:
    enum class State { awaitingLogin, checking, refused, loggedIn };

    // The accepted login: attached and the initial state sent (1), or
    // another controller is attached (2).
    int accept();
    // The refused login: "Invalid name and pass", then the hold and close.
    void refuse();
    // Overwrites the frame just read (the login's secrets) with zeros.
    void wipeFrame();
    // Leaves the count of connections without a login, once.
    void leaveUnlogged();
    // The state, and reading paused while a login is checked or refused.
    void setState(State state);
    // Leaves the list of connections that have sent no login frame.
    void leaveAwaiting();
    // The download request (207, 226) posted for the record.
    void postDownload(const FileMeta* record);

    UIStatusTask* statusTask_; // retired (not deleted) by the destructor
    bool uploadPush_ = false;
    bool downloadPush_ = false;
    TcpipUI* ui_;
    Search* search_; // two references held

    State state_ = State::awaitingLogin;
    bool countedUnlogged_ = true;
    int32_t unloggedMs_ = 0;              // ms since accepted, while not logged in
    int32_t holdMs_ = 0;                  // ms since the login frame arrived
    bool decoy_ = false;                  // the check runs against the decoy digest
    std::shared_ptr<LoginTicket> ticket_; // of the check running, if any
    std::atomic<int64_t> queuedBytes_{0}; // frames queued, less the bytes sent
    std::atomic<bool> overflowed_{false};

    static std::atomic<int> unlogged_;
};

// The controller of the client with both networks: adds the server-network
// requests.
class VandrelController : public GUIController {
public:
    enum : int {
        kConnectServer = 200,
        kDisconnectServer = 201,
        kServerList = 213,
        kRemoveServer = 221,
        kAddServer = 222,
        kServerPriority = 223,
    };

    VandrelController(zu_socket* socket, VandrelTCPUI* ui);

    bool handleMessage(int opcode, zu_file* stream) override;

    // Message 170, the known servers; built in app/remote/vandreltcpui.cpp.
    void sendServerList();
};

// The controller of the serverless-only client; nothing builds it.
class GrelmController : public GUIController {
public:
    using GUIController::GUIController;
};

// The admin port's door: a VandrelController for each accepted socket,
// bound to the door's UI, within kMaxUnlogged connections without a login
// (see the top of this file). A peer that is not on the loopback address is
// closed at once, should the door ever listen elsewhere.
class VandrelControllerDoor : public TCPDoor {
public:
    VandrelControllerDoor(int port, VandrelTCPUI* ui);

    Connection* newConnection(zu_socket* socket) override;

    // Listens on 127.0.0.1 only (wait is not used: no proxy listens for
    // the admin port). On a failure "TCPDoor: can't listen on port %d: %s"
    // is printed as an error and false answered. It hides TCPDoor::listen,
    // which listens on every address: call it through this class.
    bool listen(int wait);

    VandrelTCPUI* ui() const { return ui_; }

private:
    VandrelTCPUI* ui_;
};

// The same door for the serverless-only client's remote UI; nothing builds
// it.
class GrelmControllerDoor : public TCPDoor {
public:
    GrelmControllerDoor(int port, TcpipUI* ui);

    Connection* newConnection(zu_socket* socket) override;
    bool listen(int wait);

    TcpipUI* ui() const { return ui_; }

private:
    TcpipUI* ui_;
};

// Listens on the loopback address for a door: the listening socket,
// non-blocking, or null (errno tells why).
zu_socket* listenOnLoopback(int port);
