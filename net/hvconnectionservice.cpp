/*
 * Admits, dials, counts and closes client-to-client TCP connections. An accepted socket passes the
 * door's admission test, is wrapped in a connection and listed as un-greeted. An outgoing one
 * starts in connect, which looks for an existing connection, makes room, picks the address to dial
 * and hands the new object to the connect queue. The limits on both ways in are measured against
 * the member count of one socket pool. The pool is built before the queue that uses it and deleted
 * after it.
 */
#include "net/hvconnectionservice.h"

#include <algorithm>
#include <memory>

#include "app/appui.h"
#include "app/application.h"
#include "app/options.h"
#include "app/publishgateway.h"
#include "base/printabletext.h"
#include "base/xml.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/connectqueue.h"
#include "net/hvconnection.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/punchconnection.h"
#include "net/socketpool.h"
#include "zumin/tcpip.h"

namespace {

constexpr char kNoGoodPort[] = "Error: Port In Use Already. There is no good previous port, please change in Options";
constexpr char kResetPort[] = "Error: Port In Use Already. Resetting to previous port %d";
// Backlog hint handed to listen (the socket layer listens with its own).
constexpr int kListenWait = 1000;

// May be null, so callers test the result before printing.
AppUI* ui() { return AppUI::current(); }

}  // namespace

// --- HVDoor ---

HVDoor::HVDoor(int port, uint8_t protocolByte) : TCPDoor(port), protocolByte_(protocolByte) {
    reusePort_ = true;  // punch connections dial from this port
}

HVDoor::~HVDoor() = default;

bool HVDoor::acceptAllowed() { return admitPeer(); }

Connection* HVDoor::newConnection(zu_socket* socket) {
    auto* connection = new HVConnection(socket, protocolByte_);
    listUngreeted(connection, socket);
    return connection;
}

// Static, so that doors of other classes keep the same bounds. Without a current service nothing
// is admitted, since no pool could take the connection.
bool HVDoor::admitPeer() {
    ConnectionService* service = ConnectionService::current();
    if (!service) return false;
    const int64_t bound = UngreetedSet::doorBound(OwnIdentity::instance().maxCon);
    if (auto* hv = dynamic_cast<HVConnectionService*>(service))
        return hv->ungreeted().admit(service->connectionCount(), bound);
    return service->connectionCount() < bound;
}

void HVDoor::listUngreeted(HVConnection* connection, zu_socket* socket) {
    auto* hv = dynamic_cast<HVConnectionService*>(ConnectionService::current());
    auto* tcp = dynamic_cast<zu_tcpip_sock*>(socket);
    if (!hv || !connection) return;
    // The address object from remote_address is owned here and freed on return; the set gets only
    // the IPv4 taken from it.
    std::unique_ptr<zu_tcpip_address> peer(tcp ? tcp->remote_address() : nullptr);
    hv->ungreeted().add(connection, addressToIp(peer.get()));
}

// The door shares its port, so its own bind could succeed beside another sharing socket. The probe
// leaves port sharing off to find such a socket, and closes on return, which frees the port for
// the door.
bool HVDoor::portFree(int port) {
    zu_tcpip_sock probe(zu_tcpip_sock::kStream);
    return !probe.error() && probe.set_option(zu_sockopt_reuse_address) && probe.bind_port(port);
}

// --- HVConnectionService ---

HVConnectionService::HVConnectionService(int protocolByte, int defaultDoorPort)
    : defaultDoorPort_(defaultDoorPort), savedDoorPort_(defaultDoorPort), protocolByte_(static_cast<uint8_t>(protocolByte)) {
    setCurrent(this);
    auto* pool = new STSocketPool();
    socketPool_ = pool;
    queue_ = new ConnectQueue(pool, 0);
    // The thread is remembered because shutdown must withdraw the pool from the same one. Without
    // an application no task thread runs the pool.
    if (Application* app = Application::current()) {
        taskThread_ = &app->taskThread();
        taskThread_->addTask(pool);
    }
}

HVConnectionService::~HVConnectionService() {
    // A service deleted without shutdown still lets its pool and queue go,
    // while the base part (the live list the connections leave) is whole.
    shutdown();
}

TCPPacket* HVConnectionService::newPacket(int bodyLength) { return new TCPPacket(bodyLength, protocolByte_); }

// The body is the opcode byte followed by the text without a terminating zero: 20 characters of
// XML give a body length of 21, and a null node gives the opcode alone, length 1.
TCPPacket* HVConnectionService::newXmlPacket(int opcode, const XMLNode* node) {
    zu_str text;
    if (node) node->toText(&text, zu_str(""));
    int length = static_cast<int>(text.length());
    auto* packet = new TCPPacket(length + 1, protocolByte_);
    uint8_t op = static_cast<uint8_t>(opcode);
    packet->payload().write(&op, 1);
    if (length > 0) packet->payload().write(text.c_str(), static_cast<unsigned>(length));
    return packet;
}

// Returns a connection only when a live one already reaches the peer (result 0). A null return
// with result 1 means a dial or a call-back is under way, 3 that the peer is null, the own user or
// a low id that could not be reached, and 4 that no room could be made.
ConnectionInterface* HVConnectionService::connect(UserMeta* peer, int& result, bool keepAlive, int localPort) {
    result = 3;
    if (!peer) return nullptr;
    OwnIdentity& own = OwnIdentity::instance();
    if (peer->sameUser(&own.identity())) return nullptr;
    if (ConnectionInterface* live = findReachable(peer)) {
        result = 0;
        return live;
    }
    if (!makeRoom()) {
        if (AppUI* u = ui()) u->printVerbose("Can't make new connection.\n");
        result = 4;
        return nullptr;
    }
    // A low id is not an address that can be dialled, so the gateway is asked to reach the user
    // instead.
    if (isLowId(peer->address())) {
        PublishGateway* gateway = PublishGateway::current();
        result = gateway && gateway->reachUser(peer) ? 1 : 3;
        return nullptr;
    }
    uint32_t dialIp = peer->address();
    const UserMeta& self = own.identity();
    // Equal public addresses with an inner address on both sides suggest one shared router, so the
    // peer is dialled inside that network.
    if (self.innerAddress() && peer->innerAddress() && peer->address() == self.address())
        dialIp = peer->innerAddress();
    result = 1;
    TCPConnection* c = newConnection(dialIp, peer->port(), protocolByte_, keepAlive, localPort);
    if (!c) return nullptr;
    if (auto* hv = dynamic_cast<HVConnection*>(c)) {
        // The constructor knew only the address to dial, which may be the inner one. The record
        // gets the peer's public and inner addresses back here.
        hv->userMeta()->setAddress(peer->address());
        hv->userMeta()->setInnerAddress(peer->innerAddress());
    }
    if (!queue_) {
        delete c;
        return nullptr;
    }
    // The queue owns the connection from here and deletes a duplicate at once, so it must not be
    // touched after this call.
    queueConnect(c);
    return nullptr;
}

int HVConnectionService::connectionCount() { return socketPool_ ? socketPool_->memberCount() : 0; }

double HVConnectionService::totalOutRate() { return socketPool_ ? socketPool_->totalSendRate() : 0; }

TCPConnection* HVConnectionService::newConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive,
                                                  int localPort) {
    if (localPort != 0) return new PunchConnection(ipv4, port, protocolByte, localPort, keepAlive);
    return new HVConnection(ipv4, port, protocolByte, keepAlive);
}

TCPDoor* HVConnectionService::newDoor(int port, uint8_t protocolByte) { return new HVDoor(port, protocolByte); }

bool HVConnectionService::queueConnect(TCPConnection* connection) {
    if (!queue_) {
        delete connection;
        return false;
    }
    return queue_->enqueue(connection);
}

void HVConnectionService::addConnection(Connection* connection) {
    if (socketPool_ && connection) socketPool_->add(connection);
}

void HVConnectionService::removeConnection(Connection* connection) {
    if (socketPool_ && connection) socketPool_->remove(connection);
}

// Closes as many droppable connections as the pool is over maxCon. With maxCon 50 and 53 members
// the excess is 3: three droppable peers give true, but if the list ends after two, excess stays 1
// and the result is false, although those two were closed.
bool HVConnectionService::makeRoom() {
    int maxCon = OwnIdentity::instance().maxCon;
    int n = connectionCount();
    if (n < maxCon) return true;
    int excess = n - maxCon;
    LLIterator it(&connections_);
    while (excess > 0) {
        void* item = it.next();
        if (!item) break;
        auto* c = static_cast<ConnectionInterface*>(item);
        if (!c->isDroppable()) continue;
        UserMeta* peer = c->userMeta();
        if (AppUI* u = ui()) {
            zu_str name;
            u->printVerbose("Too many peers dropping: %s\n", printableText(peer ? peer->displayName() : "", &name));
        }
        c->close();
        --excess;
    }
    return excess <= 0;
}

// Does nothing for the port already in use or one above 65535; zero or less closes the door. The
// own identity takes the new port before the door opens, so each failure path below has to set it
// again. Moving from 4662 to a busy 5000 sets 5000, fails, and puts 4662 back while the old door
// goes on listening.
void HVConnectionService::setDoorPort(int port) {
    if ((door_ && port == door_->port()) || port > 65535) return;
    int previous = door_ ? door_->port() : -1;
    UserMeta& own = OwnIdentity::instance().identity();
    if (port > 0) own.setPort(static_cast<uint16_t>(port));
    if (port <= 0) {
        if (door_) {
            door_->watchedBy(nullptr);
            removeConnection(door_);
            door_ = nullptr;
        }
        return;
    }
    // The new door first: a busy port leaves the old one listening.
    TCPDoor* fresh = socketPool_ && HVDoor::portFree(port) ? newDoor(port, protocolByte_) : nullptr;
    if (fresh && fresh->listen(kListenWait)) {
        if (door_) {
            // The old door must stop watching first: its destructor clears the watched pointer,
            // which by then may hold the new door.
            door_->watchedBy(nullptr);
            removeConnection(door_);
        }
        door_ = fresh;
        door_->watchedBy(&door_);
        addConnection(door_);
        savedDoorPort_ = port;
        return;
    }
    // A door that failed to listen was never given to the pool, so it is freed here; null is fine.
    delete fresh;
    AppUI* u = ui();
    if (previous > 0 && door_) {
        if (u) u->print(kResetPort, previous);
        own.setPort(static_cast<uint16_t>(previous));
        return;
    }
    if (u) u->print("%s", kNoGoodPort);
    own.setPort(0);
}

int HVConnectionService::doorPort() { return OwnIdentity::instance().identity().port(); }

void HVConnectionService::saveOptions() {
    ConnectionService::saveOptions();
    AppOptions* options = AppOptions::current();
    if (!options) return;
    options->setInt(ConnectionKeys::kDoorPort, savedDoorPort_);
    // After shutdown there is no queue and 0 would be stored, so options have to be saved before
    // it.
    options->setInt(ConnectionKeys::kMaxConnecting, queue_ ? static_cast<int>(queue_->limit()) : 0);
}

void HVConnectionService::loadOptions() {
    ConnectionService::loadOptions();
    int port = defaultDoorPort_;
    int maxConnecting = 0;
    if (AppOptions* options = AppOptions::current()) {
        options->getInt(ConnectionKeys::kDoorPort, &port);
        options->getInt(ConnectionKeys::kMaxConnecting, &maxConnecting);
    }
    // Set before the door is tried, so a stored port that is busy today is still the one saved
    // again.
    savedDoorPort_ = port;
    setDoorPort(port);
    // A negative value becomes 0, because the cast alone would turn -1 into 4294967295.
    if (queue_) queue_->setLimit(maxConnecting < 0 ? 0 : static_cast<uint32_t>(maxConnecting));
}

// The queue goes first because it works on the pool. The door stops watching before the pool
// deletes it, and the cleared pointers make a second call harmless.
void HVConnectionService::shutdown() {
    delete queue_;
    queue_ = nullptr;
    if (door_) door_->watchedBy(nullptr);
    door_ = nullptr;
    // The task thread must never run a pool that is gone.
    if (taskThread_ && socketPool_) taskThread_->removeTask(socketPool_);
    taskThread_ = nullptr;
    delete socketPool_;
    socketPool_ = nullptr;
}
