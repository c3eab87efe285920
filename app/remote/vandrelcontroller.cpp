#include "app/remote/vandrelcontroller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/admin_settings.h"
#include "app/application.h"
#include "app/publishgateway.h"
#include "app/remote/vandreltcpui.h"
#include "app/servant.h"
#include "app/stringtable.h"
#include "base/hash128.h"
#include "base/thread.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/localcontroltags.h"
#include "meta/report.h"
#include "meta/search.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "servernet/serverlist.h"
#include "servernet/servermeta.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "servernet/vandrelmessages.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/transfergateway.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

std::atomic<int> GUIController::unlogged_{0};

namespace {

std::atomic<GUIController::PasswordCheck> passwordCheck{nullptr};

bool checkPassword(const char* digest, const char* password) {
    GUIController::PasswordCheck check = passwordCheck.load();
    return check ? check(digest, password) : AdminSettings::digestMatches(digest, password);
}

// The connections that have sent no login frame, oldest first (task thread).
std::vector<GUIController*>& awaitingLogin() {
    static std::vector<GUIController*> controllers;
    return controllers;
}

// A string16 read straight into a secret text, so that no plain copy of a
// password or cookie is left behind. Raises on a short payload, as every
// reader of a request does.
void readSecret(zu_file* stream, zu_secureStr& out) {
    unsigned n = stream->read_16();
    if (n == 0xFFFF) zu_error_at("app/vandrelcontroller", 1)("read string error");
    std::vector<char> bytes(n + 1u, 0);
    try {
        stream->readAll(bytes.data(), n);
    } catch (...) {
        explicit_bzero(bytes.data(), bytes.size());
        throw;
    }
    out = bytes.data();
    explicit_bzero(bytes.data(), bytes.size());
    // A NUL inside the field would cut it short: such a text is no secret
    // anybody set, so it must not match a shorter one.
    if (static_cast<unsigned>(out.length()) != n) out = "\x01";
}

// Equal length and equal bytes; the time taken does not depend on where
// the first difference lies.
bool sameSecret(const char* a, const char* b) {
    size_t n = strlen(a);
    if (n != strlen(b)) return false;
    return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

Hash128 readHash(zu_file* stream) {
    Hash128 hash;
    stream->readAll(hash.data, sizeof hash.data);
    return hash;
}

void printText(const char* key) {
    zu_str text = XMLStringTable::instance().text(key);
    META_PRINT("%s", text.c_str());
}

// The outcome of a password check, carried to the task thread.
class LoginCheckedMQM : public MessageQMessage {
public:
    LoginCheckedMQM(std::shared_ptr<LoginTicket> ticket, bool accepted)
        : ticket_(std::move(ticket)), accepted_(accepted) {}
    void execute() override {
        // The controller may have gone while the check ran.
        if (GUIController* controller = ticket_->controller) controller->passwordChecked(accepted_);
    }

private:
    std::shared_ptr<LoginTicket> ticket_;
    bool accepted_;
};

// A command line from the front end. Nobody waits at the console for its
// listing, so whatever the pager collected is shown as soon as it has run,
// and the pager stops collecting the console's later output.
class RemoteCommandMQM : public CommandMQM {
public:
    explicit RemoteCommandMQM(const char* line) : CommandMQM(line, CommandSource::remote) {}
    void execute() override {
        CommandMQM::execute();
        if (Application* app = Application::current()) app->pager().showAll();
    }
};

// One password check off the task thread. It holds its own copy of the
// secret (wiped when done), of the digest and the ticket, never the
// controller.
class PasswordCheckThread : public Thread {
public:
    PasswordCheckThread(std::shared_ptr<LoginTicket> ticket, const zu_str& digest, const zu_secureStr& password)
        : ticket_(std::move(ticket)), digest_(digest), password_(password) {}
    ~PasswordCheckThread() override { password_.wipe(); }

    // False when no thread could be made (the object is then the caller's
    // to delete). The state mutex is held across the start, so a thread
    // that has already finished cannot delete itself before the state is
    // read.
    bool launch() {
        zu_mutex_guard hold(stateMutex());
        start();
        return state() != Stopped;
    }

    void runOnce() override {
        bool accepted = checkPassword(digest_.c_str(), password_.c_str());
        password_.wipe();
        postMessage(new LoginCheckedMQM(ticket_, accepted), 0);
        requestStop();
    }
    void onFinished() override { delete this; }

private:
    std::shared_ptr<LoginTicket> ticket_;
    zu_str digest_;
    zu_secureStr password_;
};

} // namespace

// ---------------------------------------------------------------- loopback

zu_socket* listenOnLoopback(int port) {
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return nullptr;
    }
    auto* s = new zu_tcpip_sock(zu_tcpip_sock::kStream);
    if (s->error() || !s->set_option(zu_sockopt_reuse_address) || !s->bind_port(port, INADDR_LOOPBACK) ||
        !s->start_listening()) {
        int code = errno;
        delete s;
        errno = code;
        return nullptr;
    }
    s->set_blocking(false);
    return s;
}

namespace {

// Whether an accepted peer is on this machine's loopback range (127/8).
bool fromLoopback(zu_socket* socket) {
    std::unique_ptr<zu_tcpip_address> peer(socket ? socket->remote_address() : nullptr);
    return peer && peer->ip()[0] == 127;
}

// The socket is closed at once unless its peer is local and there is room
// for one more connection without a login (made, when needed, by closing
// the oldest one that has sent no login frame).
template <typename Make> Connection* localConnection(zu_socket* socket, Make make) {
    const bool room =
        GUIController::unloggedCount() < GUIController::kMaxUnlogged || GUIController::closeOldestAwaiting();
    if (room && fromLoopback(socket)) return make(socket);
    socket->cancel();
    delete socket;
    return nullptr;
}

bool listenDoor(zu_socket*& socket, int port) {
    if (socket) return false;
    errno = 0;
    zu_socket* s = listenOnLoopback(port);
    if (!s) {
        int code = errno;
        META_PRINT_ERROR("TCPDoor: can't listen on port %d: %s", port, strerror(code));
        return false;
    }
    socket = s;
    return true;
}

} // namespace

// ---------------------------------------------------------------- doors

VandrelControllerDoor::VandrelControllerDoor(int port, VandrelTCPUI* ui) : TCPDoor(port), ui_(ui) {}

Connection* VandrelControllerDoor::newConnection(zu_socket* socket) {
    return localConnection(socket, [this](zu_socket* s) { return new VandrelController(s, ui_); });
}

bool VandrelControllerDoor::listen(int) {
    return listenDoor(socket_, port_);
}

GrelmControllerDoor::GrelmControllerDoor(int port, TcpipUI* ui) : TCPDoor(port), ui_(ui) {}

Connection* GrelmControllerDoor::newConnection(zu_socket* socket) {
    return localConnection(socket, [this](zu_socket* s) { return new GrelmController(s, ui_); });
}

bool GrelmControllerDoor::listen(int) {
    return listenDoor(socket_, port_);
}

// ---------------------------------------------------------------- reaching out

namespace {

// The running download of the file, handed to use; the pool's reference
// is let go afterwards. Nothing for a file not being downloaded.
template <typename Use> void withDownload(const Hash128& hash, Use use) {
    Download* download = DLPool::instance().findDownload(hash);
    if (!download) return;
    use(download);
    download->release();
}

ServerPool* serverPool() {
    VandrelGateway* gateway = VandrelGateway::current();
    return gateway ? gateway->pool() : nullptr;
}

} // namespace

void GUIController::setPasswordCheck(PasswordCheck check) {
    passwordCheck.store(check);
}

// ---------------------------------------------------------------- controller

GUIController::GUIController(zu_socket* socket, TcpipUI* ui)
    : TCPConnection(socket, 0xE3), statusTask_(new UIStatusTask(this, kStatusIntervalMs)), ui_(ui),
      search_(new Search()) {
    search_->retain();
    search_->retain();
    unlogged_.fetch_add(1);
    awaitingLogin().push_back(this);
}

GUIController::~GUIController() {
    if (ticket_) ticket_->controller = nullptr;
    if (ui_) ui_->detach(this);
    statusTask_->retire();
    statusTask_ = nullptr;
    leaveAwaiting();
    leaveUnlogged();
    search_->release();
    search_->release();
}

void GUIController::setState(State state) {
    state_ = state;
    // A frame behind a login being checked or refused stays unread.
    setReadPaused(state == State::checking || state == State::refused);
}

void GUIController::leaveAwaiting() {
    std::vector<GUIController*>& awaiting = awaitingLogin();
    for (auto it = awaiting.begin(); it != awaiting.end(); ++it) {
        if (*it != this) continue;
        awaiting.erase(it);
        return;
    }
}

bool GUIController::closeOldestAwaiting() {
    std::vector<GUIController*>& awaiting = awaitingLogin();
    if (awaiting.empty()) return false;
    GUIController* oldest = awaiting.front();
    awaiting.erase(awaiting.begin());
    // Gone from the count now: the pool deletes it at the end of the round.
    oldest->leaveUnlogged();
    if (oldest->pool_)
        oldest->pool_->remove(oldest);
    else
        oldest->setClosing();
    return true;
}

void GUIController::leaveUnlogged() {
    if (!countedUnlogged_) return;
    countedUnlogged_ = false;
    unlogged_.fetch_sub(1);
}

void GUIController::clock(int elapsedMs) {
    TCPConnection::clock(elapsedMs);
    if (state_ == State::loggedIn || elapsedMs <= 0) return;
    // Saturating: a huge elapsed time still counts as past the limits.
    auto add = [elapsedMs](int32_t& total) {
        total = total > INT32_MAX - elapsedMs ? INT32_MAX : total + elapsedMs;
    };
    add(unloggedMs_);
    if (state_ == State::refused || state_ == State::checking) add(holdMs_);
    bool timedOut = unloggedMs_ >= kLoginTimeoutMs;
    bool heldEnough = state_ == State::refused && holdMs_ >= kRefusedHoldMs;
    if ((timedOut || heldEnough) && pool_) pool_->remove(this);
}

bool GUIController::doTask() {
    if (overflowed_.load() && pool_) {
        META_PRINT_VERBOSE("Front end not reading: over %lld bytes to send, dropped\n",
                           static_cast<long long>(kMaxQueuedBytes));
        pool_->remove(this);
        return false;
    }
    // Front-end traffic is neither throttled nor counted in the rates.
    int32_t receive = ByteBudgets::receive;
    int32_t send = ByteBudgets::send;
    ByteBudgets::receive = ByteBudgets::kUnlimited;
    ByteBudgets::send = ByteBudgets::kUnlimited;
    bool work = TCPConnection::doTask();
    ByteBudgets::receive = receive;
    ByteBudgets::send = send;
    queuedBytes_.fetch_sub(bytesSent_);
    bytesSent_ = 0;
    bytesReceived_ = 0;
    return work;
}

void GUIController::queuePacket(TCPPacket* packet) {
    if (!packet) return;
    if (!packet->closeAfter()) {
        const int64_t size = packet->length();
        if (overflowed_.load() || queuedBytes_.fetch_add(size) + size > kMaxQueuedBytes) {
            if (!overflowed_.exchange(true)) queuedBytes_.fetch_sub(size);
            delete packet;
            return;
        }
    }
    TCPConnection::queuePacket(packet);
}

// ---------------------------------------------------------------- login

void GUIController::wipeFrame() {
    // The login frame held the secrets too.
    zu_ram_file_class& frame = reader_->payload();
    if (char* bytes = frame.memory_at(0)) explicit_bzero(bytes, frame.size());
}

int GUIController::handleFirstMessage(int opcode, zu_file* stream) {
    leaveAwaiting();
    if (opcode != kLogin) return 2;
    // The hold of a refusal counts from here, however long the check takes.
    holdMs_ = 0;
    zu_secureStr name;
    zu_secureStr password;
    try {
        readSecret(stream, name);
        readSecret(stream, password);
    } catch (...) {
        wipeFrame();
        throw;
    }
    wipeFrame();

    if (name.is_empty() || password.is_empty()) {
        refuse();
        return 1;
    }
    const char* cookie = getenv("HOLVANTA_ADMIN_COOKIE");
    if (cookie && strlen(cookie) >= static_cast<size_t>(kMinCookieLength) &&
        sameSecret(name.c_str(), kCookieName) && sameSecret(password.c_str(), cookie))
        return accept();

    AdminSettings& admin = AdminSettings::instance();
    zu_secureStr adminName = admin.name();
    // Any other name gets the same check, against the decoy, and is then
    // refused whatever the check says.
    decoy_ = adminName.is_empty() || !admin.hasPassword() || !sameSecret(name.c_str(), adminName.c_str());
    const zu_str digest = decoy_ ? admin.decoyDigest() : admin.passwordDigest();
    ticket_ = std::make_shared<LoginTicket>();
    ticket_->controller = this;
    auto* check = new PasswordCheckThread(ticket_, digest, password);
    if (!check->launch()) {
        delete check;
        ticket_->controller = nullptr;
        ticket_.reset();
        refuse();
        return 1;
    }
    setState(State::checking);
    return 1;
}

void GUIController::passwordChecked(bool accepted) {
    if (ticket_) ticket_->controller = nullptr;
    ticket_.reset();
    if (state_ != State::checking) return;
    if (!accepted || decoy_) {
        refuse();
        return;
    }
    if (accept() == 2 && pool_) pool_->remove(this);
}

int GUIController::accept() {
    if (!ui_ || !ui_->attach(this)) {
        printText("anotherControl");
        setState(State::refused);
        return 2;
    }
    setState(State::loggedIn);
    leaveUnlogged();
    sendInitialState();
    return 1;
}

void GUIController::refuse() {
    printText("invalidNamePass");
    setState(State::refused);
}

// ---------------------------------------------------------------- requests

void GUIController::setDownloadPush(bool on) {
    downloadPush_ = on;
    if (on) sendDownloadStatus();
    statusTask_->pushChanged();
}

void GUIController::setUploadPush(bool on) {
    uploadPush_ = on;
    if (on) sendUploadStatus();
    statusTask_->pushChanged();
}

DownloadMQM* GUIController::downloadRequest(const FileMeta* record) {
    if (!record) return nullptr;
    FileMeta copy(*record);
    // What only this client may set never comes from the front end.
    stripLocalControlTags(&copy);
    TransferGateway* transfers = TransferGateway::current();
    AccessInterface* group =
        transfers ? transfers->accessGateway().findGroup(BCPAccessGateway::kGroupName) : nullptr;
    zu_str folder = TransferPrefs::instance().incomingFolder();
    return new DownloadMQM(copy, group, folder.c_str());
}

void GUIController::postDownload(const FileMeta* record) {
    postMessage(downloadRequest(record), 0);
}

bool GUIController::handleMessage(int opcode, zu_file* stream) {
    // Only a logged-in controller gets here; anything else is dropped.
    if (!loggedIn()) return false;
    switch (opcode) {
    case kQuit:
        if (Application* app = Application::current()) app->setRunning(false);
        return true;
    case kCommandLine: {
        zu_secureStr line; // may be "pass name password"
        readSecret(stream, line);
        postMessage(new RemoteCommandMQM(line.c_str()), 0);
        return true;
    }
    case kSearch: {
        // A new object for every search: one still running keeps its own.
        Search* fresh = new Search();
        fresh->retain();
        if (!fresh->read(stream)) {
            fresh->release();
            return true;
        }
        fresh->retain();
        search_->release();
        search_->release();
        search_ = fresh;
        if (PublishGateway* gateway = PublishGateway::current()) gateway->search(search_);
        return true;
    }
    case 203:
    case 204:
    case 205:
    case 206:
        META_PRINT("%s", "Not implemented.");
        return true;
    case kDownloadResult: {
        Hash128 hash = readHash(stream);
        if (const FileMeta* record = ui_ ? ui_->findResult(hash) : nullptr) postDownload(record);
        return true;
    }
    case kPauseDownload:
    case kResumeDownload:
    case kCancelDownload:
        withDownload(readHash(stream), [opcode](Download* download) {
            if (opcode == kPauseDownload) download->pause();
            if (opcode == kResumeDownload) download->resume();
            if (opcode == kCancelDownload) download->cancel();
        });
        return true;
    case kDownloadPriority: {
        Hash128 hash = readHash(stream);
        int priority = stream->read_8();
        if (priority <= 3)
            withDownload(hash, [priority](Download* download) {
                DLPool::instance().setPriority(download, priority);
            });
        return true;
    }
    case 212:
    case 214:
        return true;
    case kSharedFolders:
        sendSharedFolders();
        return true;
    case kCountOnly:
        stream->read_16();
        return true;
    case kDownloadPushOn:
        setDownloadPush(true);
        return true;
    case kDownloadPushOff:
        setDownloadPush(false);
        return true;
    case kUploadPushOn:
        setUploadPush(true);
        return true;
    case kUploadPushOff:
        setUploadPush(false);
        return true;
    case kSharedFiles:
        sendSharedFiles();
        return true;
    case kClientStatus:
        sendStatus();
        return true;
    case kDownloadRecord: {
        FileMeta record;
        if (record.fromNetwork(stream)) postDownload(&record);
        return true;
    }
    case kDownloadDetail:
        withDownload(readHash(stream),
                     [this](Download* download) { sendDownloadDetail(download); });
        return true;
    case kDiskStatus:
        sendDiskStatus();
        return true;
    case kUploadPriority: {
        Hash128 hash = readHash(stream);
        int priority = stream->read_8();
        TransferGateway* transfers = TransferGateway::current();
        if (priority <= 2 && transfers)
            transfers->accessGateway().setFilePriority(hash, static_cast<uint32_t>(priority));
        return true;
    }
    default:
        return TCPConnection::handleMessage(opcode, stream);
    }
}

VandrelController::VandrelController(zu_socket* socket, VandrelTCPUI* ui)
    : GUIController(socket, ui) {}

bool VandrelController::handleMessage(int opcode, zu_file* stream) {
    if (!loggedIn()) return false;
    switch (opcode) {
    case kConnectServer: {
        uint32_t ipv4 = stream->read_32();
        uint16_t port = stream->read_16();
        // A known server by its own record; otherwise the best known ones.
        ServerPool* pool = serverPool();
        ServerMeta* entry = pool ? pool->knownServers().findServer(ipv4, port) : nullptr;
        ServerAddress* server = nullptr;
        if (entry) {
            server = new ServerAddress;
            server->address = entry->address;
            server->port = static_cast<uint32_t>(entry->port);
        }
        postMessage(new VandrelConnectMQM(server), 0);
        return true;
    }
    case kDisconnectServer:
        postMessage(new VandrelDisconnectMQM(), 0);
        return true;
    case kServerList:
        sendServerList();
        return true;
    case kRemoveServer:
    case kAddServer: {
        uint32_t ipv4 = stream->read_32();
        uint16_t port = stream->read_16();
        if (ServerPool* pool = serverPool()) {
            if (opcode == kAddServer)
                pool->addServer(ipv4, port, true);
            else
                pool->removeServer(ipv4, port, true);
        }
        return true;
    }
    case kServerPriority: {
        uint32_t ipv4 = stream->read_32();
        uint16_t port = stream->read_16();
        int priority = static_cast<int8_t>(stream->read_8());
        ServerPool* pool = serverPool();
        bool known = pool && pool->knownServers().findServer(ipv4, port);
        if (known && (priority == -2 || priority == 0 || priority == 2))
            pool->setPriority(ipv4, port, priority);
        return true;
    }
    default:
        return GUIController::handleMessage(opcode, stream);
    }
}
