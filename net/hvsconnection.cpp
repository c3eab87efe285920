/*
 * Lets a peer connection send through a relay, and keeps connections that have no socket at all.
 * updateRoute picks the relay by the peer's user hash, and send then chooses between relay, socket
 * and dropping the packet. Indirect connections are held in the service's set instead of the pool,
 * and end with their last user or at shutdown.
 */
#include "net/hvsconnection.h"

#include "meta/report.h"
#include "net/packet.h"

// ---------------------------------------------------------------- HVSConnection

HVSConnection::HVSConnection(zu_socket* socket, uint8_t protocolByte, RelaySource* relays)
    : HVConnection(socket, protocolByte), relays_(relays), direct_(true), owner_(nullptr) {}

HVSConnection::HVSConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive, bool direct,
                             RelaySource* relays, const UserMeta* peer, HVSConnectionService* owner)
    : HVConnection(ipv4, port, protocolByte, keepAlive), relays_(relays), direct_(direct), owner_(owner) {
    // Replaces the whole record the base filled from address and port, which brings in the user
    // hash that relays route by.
    if (peer) peer_ = *peer;
}

HVSConnection::~HVSConnection() {
    // Only indirect connections have an owner. During shutdown the set is already empty and the
    // erase finds nothing.
    if (owner_) owner_->forgetIndirect(this);
}

// Takes over the packet on every path. The relay's state is asked again at each send, so a relay
// that is chosen but unusable falls back to the socket, or to dropping the packet when there is
// none.
void HVSConnection::send(Packet* packet, bool noRelay) {
    if (!packet) return;
    if (!noRelay && routed_ && relay_ && relay_->usable()) {
        // The relay path bypasses the base send, so the idle timer is reset here.
        idleMs_ = 1;
        relay_->sendPacket(packet, peer_.userHash());
        return;
    }
    if (direct_) {
        HVConnection::send(packet, noRelay);
        return;
    }
    META_PRINT_VERBOSE("Sending a packet on an indirect connection with no relays\n");
    delete packet;
}

// With two users the first call leaves one and returns; the second reaches 0 and deletes an
// indirect connection, so a caller must not use it afterwards.
void HVSConnection::removeUser() {
    HVConnection::removeUser();
    if (users_ > 0 || direct_) return;
    // Nobody uses an indirect connection any more, and no pool holds it.
    if (listed_)
        if (ConnectionService* service = ConnectionService::current()) service->connectionRemoved(this);
    // Cleared so that the base destructor does not take the connection off the service's list a
    // second time.
    listed_ = false;
    delete this;
}

void HVSConnection::updateRoute(bool) {
    // The old choice is dropped first, so when no relay accepts, or there is no source, the
    // connection ends up unrouted.
    relay_ = nullptr;
    relayIndex_ = -1;
    routed_ = false;
    const int n = relays_ ? relays_->relayCount() : 0;
    for (int i = 0; i < n; ++i) {
        ConnectionRelay* r = relays_->relay(i);
        if (r && r->routeTo(peer_.userHash())) {
            relay_ = r;
            relayIndex_ = i;
            routed_ = true;
            return;
        }
    }
}

// ---------------------------------------------------------------- HVSDoor

HVSDoor::HVSDoor(int port, uint8_t protocolByte, RelaySource* relays)
    : TCPDoor(port), protocolByte_(protocolByte), relays_(relays) {}

bool HVSDoor::acceptAllowed() { return HVDoor::admitPeer(); }

Connection* HVSDoor::newConnection(zu_socket* socket) {
    auto* connection = new HVSConnection(socket, protocolByte_, relays_);
    HVDoor::listUngreeted(connection, socket);
    return connection;
}

// ---------------------------------------------------------------- HVSConnectionService

HVSConnectionService::HVSConnectionService(int protocolByte, int defaultDoorPort)
    : HVConnectionService(protocolByte, defaultDoorPort) {}

// Called here because the base destructor would run only its own shutdown, after the indirect set
// is gone.
HVSConnectionService::~HVSConnectionService() { shutdown(); }

ConnectionInterface* HVSConnectionService::connectIndirect(UserMeta* peer) {
    if (!peer) return nullptr;
    auto* c = new HVSConnection(peer->address(), peer->port(), static_cast<uint8_t>(protocolByte()), false, false,
                                relays_, peer, this);
    indirect_.insert(c);
    connectionAdded(c);
    // Makes the connection leave the service's list when it is deleted.
    c->markListed();
    return c;
}

void HVSConnectionService::shutdown() {
    std::set<HVSConnection*> left;
    // Each deletion erases the connection from indirect_, which would break a loop running over
    // that set; the loop walks a swapped-out copy instead.
    left.swap(indirect_);
    for (HVSConnection* c : left) delete c;
    HVConnectionService::shutdown();
}

TCPDoor* HVSConnectionService::newDoor(int port, uint8_t protocolByte) {
    // The door copies the relay pointer, so a source set later does not reach a door already open.
    return new HVSDoor(port, protocolByte, relays_);
}

HVSConnection* HVSConnectionService::newDirectConnection(uint32_t ipv4, int port, bool keepAlive) {
    return new HVSConnection(ipv4, port, static_cast<uint8_t>(protocolByte()), keepAlive, true, relays_, nullptr,
                             nullptr);
}
