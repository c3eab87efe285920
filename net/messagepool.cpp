#include "net/messagepool.h"

#include <cstring>

#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/serializable.h"
#include "net/connectioninterface.h"
#include "net/friendlist.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "transfer/transferprefs.h"

namespace {

constexpr uint8_t kPrivateMessage = 0x4E;
// A string16 length of 0xFFFF has no stored form.
constexpr size_t kMaxString16 = 0xFFFE;

bool hasHash(const UserMeta& peer) { return !peer.userHash().isZero(); }

// Both records carry a hash: the hashes and the addresses their sockets
// were seen from decide together.
bool sameHashAndAddress(const UserMeta& a, const UserMeta& b) {
    return a.userHash().equals(b.userHash()) && a.address() == b.address();
}

// The session's peer is the one that wrote (findSession).
bool sessionIsSender(const UserMeta& session, const UserMeta& sender) {
    if (!hasHash(sender)) return session.address() == sender.address() && session.port() == sender.port();
    return hasHash(session) && sameHashAndAddress(session, sender);
}

// The session's peer is the one that answered 83.
bool sessionIsRefuser(const UserMeta& session, const UserMeta& sender) {
    if (hasHash(session) && hasHash(sender)) return sameHashAndAddress(session, sender);
    if (isLowId(session.address()))
        return session.address() == sender.address() && session.secondAddress() == sender.secondAddress();
    return session.address() == sender.address();
}

// A waiting session's peer is the one that just connected.
bool sessionIsConnected(const UserMeta& session, const UserMeta& connected) {
    if (hasHash(session) && hasHash(connected)) return sameHashAndAddress(session, connected);
    if (!isLowId(session.address()) && session.address() == connected.address() &&
        session.port() == connected.port())
        return true;
    return session.address() == connected.address() && session.secondAddress() == connected.secondAddress();
}

// "pmAllow" 2: the friend rule, the user hash and the observed address of a
// stored friend; an all-zero hash is nobody's.
bool isFriendSender(const UserMeta& sender) {
    if (!hasHash(sender)) return false;
    return FriendList::instance().findByHash(sender.userHash(), sender.address()) != nullptr;
}

} // namespace

// ---- MessageSession ------------------------------------------------------

MessageSession::MessageSession(const UserMeta& peer) : peer_(peer) {}

MessageSession::~MessageSession() = default;

void MessageSession::takeConnection(ConnectionInterface* connection) {
    if (connection == connection_) return;
    if (connection_) connection_->release();
    connection_ = connection;
    if (connection_) connection_->retain();
}

void MessageSession::connect() {
    ConnectionService* service = ConnectionService::current();
    int result = 4;
    ConnectionInterface* connection = service ? service->connect(&peer_, result, false, 0) : nullptr;
    zu_mutex_guard guard(mutex_);
    if (result == 0 && connection) {
        takeConnection(connection);
        state_ = kConnected;
        return;
    }
    takeConnection(nullptr);
    state_ = result == 1 ? kWaiting : kFailed;
}

bool MessageSession::sendText(const char* text) {
    if (!text || std::strlen(text) > kMaxString16) return false;
    zu_mutex_guard guard(mutex_);
    if (state_ != kConnected || !connection_) return false;
    sendPrivateMessage(connection_, text);
    return true;
}

void MessageSession::onConnectionAdded(ConnectionInterface* connection) {
    if (!connection || state_ != kWaiting) return;
    UserMeta* connected = connection->userMeta();
    if (!connected || !sessionIsConnected(peer_, *connected)) return;
    {
        zu_mutex_guard guard(mutex_);
        takeConnection(connection);
        state_ = kConnected;
    }
    peer_.copyFrom(connected);
    reportChanged();
}

void MessageSession::onConnectionRemoved(ConnectionInterface* connection) {
    {
        zu_mutex_guard guard(mutex_);
        if (!connection || connection != connection_) return;
        // Not released: the connection is being deleted.
        connection_ = nullptr;
    }
    state_ = kClosed;
    reportChanged();
}

void MessageSession::onCantConnect(UserMeta* peer) {
    if (!peer || !peer_.sameUser(peer)) return;
    state_ = kFailed;
    reportChanged();
}

void MessageSession::refused() {
    state_ = kFailed;
    if (TransferUI* ui = TransferUI::current()) {
        ui->privateMessageReceived(this, MessagePool::kNotAccepting);
        ui->messageSessionChanged(this);
    }
}

ConnectionInterface* MessageSession::connection() {
    zu_mutex_guard guard(mutex_);
    return connection_;
}

void MessageSession::reportChanged() {
    if (TransferUI* ui = TransferUI::current()) ui->messageSessionChanged(this);
}

// ---- MessagePool ---------------------------------------------------------

MessagePool::~MessagePool() {
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) delete static_cast<MessageSession*>(item);
    sessions_.clear();
}

MessagePool& MessagePool::instance() {
    static MessagePool pool;
    return pool;
}

bool MessagePool::receive(UserMeta* sender, const char* text) {
    if (!sender) return false;
    const int allow = TransferPrefs::instance().pmAllow.load();
    if (allow == TransferPrefs::kAllowNobody) return false;
    if (allow == TransferPrefs::kAllowFriends && !isFriendSender(*sender)) return false;
    MessageSession* session = getSession(sender);
    if (!session) return false;
    zu_str shown;
    printableText(text, &shown);
    if (TransferUI* ui = TransferUI::current()) ui->privateMessageReceived(session, shown.c_str());
    return true;
}

void MessagePool::peerRefused(UserMeta* sender) {
    if (!sender) return;
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) {
        auto* session = static_cast<MessageSession*>(item);
        if (sessionIsRefuser(session->peer(), *sender)) session->refused();
    }
}

MessageSession* MessagePool::getSession(const UserMeta* peer) {
    MessageSession* session;
    {
        zu_mutex_guard guard(sessions_.mutex);
        session = findSession(peer);
        if (!session) {
            if (sessions_.count() >= kMaxSessions) removeEnded();
            if (sessions_.count() >= kMaxSessions) return nullptr;
            session = new MessageSession(peer ? *peer : UserMeta());
            sessions_.append(session);
        }
    }
    session->connect();
    return session;
}

MessageSession* MessagePool::findSession(const UserMeta* peer) {
    if (!peer) return nullptr;
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) {
        auto* session = static_cast<MessageSession*>(item);
        if (sessionIsSender(session->peer(), *peer)) return session;
    }
    return nullptr;
}

void MessagePool::connectionAdded(ConnectionInterface* connection) {
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) static_cast<MessageSession*>(item)->onConnectionAdded(connection);
}

void MessagePool::connectionRemoved(ConnectionInterface* connection) {
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) static_cast<MessageSession*>(item)->onConnectionRemoved(connection);
    removeEnded();
}

void MessagePool::cantConnect(UserMeta* peer) {
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) static_cast<MessageSession*>(item)->onCantConnect(peer);
    removeEnded();
}

void MessagePool::removeEnded() {
    zu_mutex_guard guard(sessions_.mutex);
    LLIterator it(&sessions_);
    while (void* item = it.next()) {
        auto* session = static_cast<MessageSession*>(item);
        const int32_t state = session->state();
        if ((state != MessageSession::kFailed && state != MessageSession::kClosed) || session->connection()) continue;
        it.removeCurrent();
        delete session;
    }
}

// ---- MessageOtherMQM -----------------------------------------------------

void MessageOtherMQM::execute() {
    MessageSession* session = MessagePool::instance().getSession(&peer_);
    if (!session) return;
    if (TransferUI* ui = TransferUI::current()) ui->messageSessionChanged(session);
}

// ---- writer --------------------------------------------------------------

void sendPrivateMessage(ConnectionInterface* connection, const char* text) {
    if (!connection || !text) return;
    const size_t length = std::strlen(text);
    if (length > kMaxString16) return;
    TCPPacket* packet = connection->newPacket(int(1 + 2 + length));
    if (!packet) return;
    writeU8(&packet->payload(), kPrivateMessage);
    zustrwrite(text, &packet->payload());
    packet->finalize();
    connection->send(packet, false);
}
