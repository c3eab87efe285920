// The relayed variants of the client-to-client service: a service whose
// connections can also reach a peer through a relay, when no direct TCP
// connection exists. Nothing in the client builds them.
//
//   RelaySource / ConnectionRelay  where relays come from: a relay can be
//                      asked to route to a user hash, says whether it is
//                      usable now, and sends a packet for the peer.
//   HVSConnection      an HVConnection that sends through its chosen relay
//                      while routed, else directly when it is direct; an
//                      indirect one (no socket) is deleted as soon as its
//                      last user leaves.
//   HVSDoor            the listening door of such a service: the same
//                      accept bounds as HVDoor (net/hvconnectionservice.h),
//                      building direct HVSConnections.
//   HVSConnectionService  HVConnectionService with a relay source, indirect
//                      connections (connectIndirect) and HVSDoors.
//
// Ownership: the relay source and its relays belong to whoever set them; a
// relay owns a packet handed to sendPacket. The service owns the indirect
// connections it made until they delete themselves; shutdown deletes the
// ones left. Threads: the task thread, as every peer connection.
#pragma once

#include <cstdint>
#include <set>

#include "net/hvconnection.h"
#include "net/hvconnectionservice.h"
#include "net/tcpdoor.h"

class Hash128;
class HVSConnectionService;

class ConnectionRelay {
public:
    virtual ~ConnectionRelay() = default;
    // Whether this relay takes packets for the user hash (it then routes).
    virtual bool routeTo(const Hash128& userHash) = 0;
    // Whether it can send now.
    virtual bool usable() = 0;
    // Sends the finalized packet to the user; the relay owns it from now.
    virtual void sendPacket(Packet* packet, const Hash128& userHash) = 0;
};

class RelaySource {
public:
    virtual ~RelaySource() = default;
    // The relays, asked in index order.
    virtual int relayCount() = 0;
    virtual ConnectionRelay* relay(int index) = 0;
};

class HVSConnection : public HVConnection {
public:
    // Accepted at an HVSDoor: direct, keep-alive set.
    HVSConnection(zu_socket* socket, uint8_t protocolByte, RelaySource* relays);
    // Dialled (direct) or indirect (no socket; owner tells the service that
    // made it), with a copy of the peer record.
    HVSConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive, bool direct,
                  RelaySource* relays, const UserMeta* peer, HVSConnectionService* owner);
    ~HVSConnection() override;

    // The relay when routed, not refused and usable; else directly when
    // direct; else "Sending a packet on an indirect connection with no
    // relays\n" in verbose mode (the packet is deleted).
    void send(Packet* packet, bool noRelay) override;
    // The last user of an indirect connection: it leaves the service's list
    // and is deleted at once.
    void removeUser() override;
    // Asks each relay in turn to route to the peer's user hash; the first
    // that accepts is chosen and the routed flag set; none clears it. The
    // flag given is not used.
    void updateRoute(bool routed) override;
    bool isDirect() override { return direct_; }
    // An indirect connection was never dialled to the peer's address.
    bool isDialled() override { return direct_ && HVConnection::isDialled(); }

    ConnectionRelay* chosenRelay() const { return relay_; }

private:
    RelaySource* relays_;      // not owned
    ConnectionRelay* relay_ = nullptr;  // not owned
    int relayIndex_ = -1;      // the chosen relay's entry in the source
    bool direct_;
    HVSConnectionService* owner_;  // indirect ones only
};

class HVSDoor : public TCPDoor {
public:
    HVSDoor(int port, uint8_t protocolByte, RelaySource* relays);

    // The bounds of every client-to-client door (HVDoor::admitPeer).
    bool acceptAllowed() override;
    // A direct HVSConnection with the relay source, listed as un-greeted.
    Connection* newConnection(zu_socket* socket) override;

private:
    uint8_t protocolByte_;
    RelaySource* relays_;  // not owned
};

class HVSConnectionService : public HVConnectionService {
public:
    HVSConnectionService(int protocolByte, int defaultDoorPort);
    ~HVSConnectionService() override;

    // A new indirect HVSConnection for the peer's address and port (no
    // keep-alive flag, a copy of the peer record), listed at once.
    ConnectionInterface* connectIndirect(UserMeta* peer) override;
    // Deletes the indirect connections left, then HVConnectionService's.
    void shutdown() override;
    // An HVSDoor with the relay source.
    TCPDoor* newDoor(int port, uint8_t protocolByte) override;

    // A direct HVSConnection for an address (nothing in the client uses it).
    HVSConnection* newDirectConnection(uint32_t ipv4, int port, bool keepAlive);

    void setRelaySource(RelaySource* relays) { relays_ = relays; }
    RelaySource* relaySource() const { return relays_; }
    int indirectCount() const { return static_cast<int>(indirect_.size()); }

    // An indirect connection deleting itself.
    void forgetIndirect(HVSConnection* connection) { indirect_.erase(connection); }

private:
    RelaySource* relays_ = nullptr;  // not owned
    std::set<HVSConnection*> indirect_;
};
