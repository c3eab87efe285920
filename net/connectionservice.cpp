#include "net/connectionservice.h"

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/usermeta.h"
#include "net/blacklist.h"
#include "net/connectioninterface.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"

namespace {

ConnectionService* currentService = nullptr;

ConnectionInterface* asConnection(void* item) { return static_cast<ConnectionInterface*>(item); }

// Calls tell on every listener in registration order. The walk goes over a
// copy, and skips a listener that an earlier one unregistered meanwhile, so
// a listener may add or remove listeners while it is told.
template <typename Tell>
void tellListeners(LL& listeners, Tell tell) {
    LL snapshot(listeners);
    LLIterator it(&snapshot);
    while (void* item = it.next())
        if (listeners.contains(item)) tell(static_cast<ConnectionEventHandler*>(item));
}

// Whether the record of a live connection (its address is where its socket
// was seen) and a sought record name the same place. A hash alone proves
// nothing, since peers pass hashes around: a peer is its hash seen at its
// address. A low id stated in a hello is no place either: anyone may state
// one (the call-back ties decide those).
bool sameWhereabouts(const UserMeta& live, const UserMeta& sought) { return live.address() == sought.address(); }

// Two records that both know a user hash are told apart by it.
bool hashesAgree(const UserMeta& a, const UserMeta& b) {
    return a.userHash().isZero() || b.userHash().isZero() || a.userHash().equals(b.userHash());
}

bool soughtLowId(const UserMeta& peer) { return peer.address() != 0 && isLowId(peer.address()); }

int currentDoorPort() {
    ConnectionService* service = ConnectionService::current();
    return service ? service->doorPort() : 0;
}

// The transfer UI's listen-failure text names the door port.
const bool kDoorPortInstalled = (TransferUI::setDoorPortSource(&currentDoorPort), true);

} // namespace

ConnectionService* ConnectionService::current() { return currentService; }

void ConnectionService::setCurrent(ConnectionService* service) { currentService = service; }

ConnectionService::ConnectionService() {
    for (MessageHandler*& h : handlers_) h = nullptr;
}

ConnectionService::~ConnectionService() {
    if (currentService == this) currentService = nullptr;
}

ConnectionInterface* ConnectionService::connectIndirect(UserMeta*) { return nullptr; }

void ConnectionService::setHandler(int opcode, MessageHandler* handler) {
    if (opcode < 0 || opcode >= kOpcodes) return;
    handlers_[opcode] = handler;
}

MessageHandler* ConnectionService::handler(int opcode) const {
    return opcode >= 0 && opcode < kOpcodes ? handlers_[opcode] : nullptr;
}

void ConnectionService::sendToAll(Packet* packet) {
    if (!packet) return;
    LLIterator it(&connections_);
    while (void* item = it.next())
        if (Packet* copy = packet->clone()) asConnection(item)->send(copy, false);
    delete packet;
}

int ConnectionService::dispatch(UserMeta* sender, int opcode, zu_file* stream) {
    if (sender && sender->sameUser(&OwnIdentity::instance().identity())) {
        // This client reached its own door: the connection ends instead.
        ConnectionInterface* self = findConnection(sender);
        return self ? self->close() : 0;
    }
    MessageHandler* h = handler(opcode);
    return h ? h->handle(sender, opcode, stream) : 0;
}

int ConnectionService::connectionCount() { return 0; }

double ConnectionService::totalOutRate() { return 0; }

void ConnectionService::setDoorPort(int) {}

int ConnectionService::doorPort() { return 0; }

void ConnectionService::saveOptions() { OwnIdentity::instance().save(AppOptions::current()); }

void ConnectionService::loadOptions() {
    AppOptions* options = AppOptions::current();
    OwnIdentity::instance().load(options);
    zu_str path;
    path.format("%s%cblacklist.txt", options ? options->dataFolder().c_str() : "", '/');
    PersistedBlacklist::instance().load(path.c_str());
}

void ConnectionService::shutdown() {}

ConnectionInterface* ConnectionService::connectionOf(const UserMeta* sender) {
    if (!sender) return nullptr;
    LLIterator it(&connections_);
    while (void* item = it.next()) {
        auto* connection = static_cast<ConnectionInterface*>(item);
        if (connection->userMeta() == sender) return connection;
    }
    return findConnection(sender);
}

ConnectionInterface* ConnectionService::findConnection(const UserMeta* peer) {
    if (!peer) return nullptr;
    if (soughtLowId(*peer)) {
        ConnectionInterface* tied = ties_.tiedTo(peer->address());
        if (tied && connections_.contains(tied) && callbackAnswers(tied, peer)) return tied;
    }
    LLIterator it(&connections_);
    while (void* item = it.next()) {
        ConnectionInterface* c = asConnection(item);
        const UserMeta* live = c->userMeta();
        if (live && live->sameUser(peer) && sameWhereabouts(*live, *peer)) return c;
    }
    return nullptr;
}

ConnectionInterface* ConnectionService::findReachable(const UserMeta* peer) {
    if (!peer || !peer->userHash().isZero()) return findConnection(peer);
    LLIterator it(&connections_);
    while (void* item = it.next())
        if (isDialledTo(asConnection(item), peer->address(), peer->port())) return asConnection(item);
    return nullptr;
}

void ConnectionService::connectionAdded(ConnectionInterface* connection) {
    if (!connection) return;
    if (!connections_.addUnique(connection)) {
        if (AppUI* ui = AppUI::current()) ui->printVerbose("ConnectionInterface already on list\n");
        return;
    }
    tellListeners(listeners_, [connection](ConnectionEventHandler* h) { h->connectionAdded(connection); });
}

void ConnectionService::connectionRemoved(ConnectionInterface* connection) {
    ties_.forget(connection);
    if (!connection || !connections_.remove(connection)) return;
    tellListeners(listeners_, [connection](ConnectionEventHandler* h) { h->connectionRemoved(connection); });
}

void ConnectionService::notifyCantConnect(UserMeta* peer) {
    tellListeners(listeners_, [peer](ConnectionEventHandler* h) { h->cantConnect(peer); });
}

void ConnectionService::expectCallback(uint32_t lowId) { ties_.asked(lowId); }

bool ConnectionService::acceptIdChange(ConnectionInterface* connection, uint32_t address, bool* tied) {
    if (tied) *tied = false;
    // Only the side that was dialled can be answering its own ask.
    if (!connection || !connections_.contains(connection) || connection->isDialled() || !connection->isDirect())
        return false;
    // 0 names the socket's own address too.
    if (address == 0 || address == connection->remoteIp()) return true;
    if (!ties_.tie(connection, address)) return false;
    if (tied) *tied = true;
    return true;
}

bool ConnectionService::callbackAnswers(ConnectionInterface* connection, const UserMeta* peer) const {
    if (!connection || !peer || !soughtLowId(*peer) || ties_.tiedId(connection) != peer->address()) return false;
    const UserMeta* live = connection->userMeta();
    return live && hashesAgree(*live, *peer);
}

void ConnectionService::printConnections(bool master) {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%d %s.", connectionCount(), uiText("connections").c_str());
    if (master) {
        double in = 0, out = 0;
        if (socketPool_) {
            socketPool_->listMembers();
            in = socketPool_->totalReceiveRate();
            out = socketPool_->totalSendRate();
        }
        ui->print("%s: %.1f %.1f", uiText("total").c_str(), in, out);
        return;
    }
    int n = 0;
    zu_str name;
    LLIterator it(&connections_);
    while (void* item = it.next()) {
        UserMeta* peer = asConnection(item)->userMeta();
        ui->print("(%d) %s", ++n, printableText(peer ? peer->name() : "", &name));
    }
}

void SetDoorPortMQM::execute() {
    if (service_) service_->setDoorPort(port_);
}
