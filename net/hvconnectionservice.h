// HVConnectionService: the client-to-client connection service of this
// client, with its protocol byte (0xE3) and its door port (option
// "doorPort", default 4662). The application builds the one service and
// owns it; the constructor makes it the process-wide service. It owns the
// socket pool every connection, door and UDP socket runs on, the connect
// queue that dials outgoing connections on connect threads, and reaches
// the listening door (HVDoor) that the pool owns once added.
//
// THE DOOR admits while the pool's members other than un-greeted
// connections are below min(maxCon + 10, 2 x maxCon); connections still
// waiting for their hello have a cap of their own of that size, at which
// the oldest of the address holding the most is closed to make room
// (net/ungreetedset.h). Peers that connect and never greet so cannot shut
// real peers out.
//
// A door is moved by opening the new one first: a port that is busy leaves
// the old door listening. Door sockets share their port (SO_REUSEPORT) so
// that punch connections can dial from it; a plain address-reuse bind
// checks first that no other socket listens there.
//
// Threads: built, loaded, saved and shut down on the main thread; connect,
// makeRoom, setDoorPort and the listing on the task thread. The door
// pointer is cleared by the door's destructor (TCPDoor::watchedBy), so the
// service never uses a door the pool deleted.
#pragma once

#include <cstdint>

#include "net/connectionservice.h"
#include "net/tcpdoor.h"
#include "net/ungreetedset.h"

class ConnectQueue;
class HVConnection;
class TaskThread;
class TCPConnection;

class HVDoor : public TCPDoor {
public:
    HVDoor(int port, uint8_t protocolByte);
    ~HVDoor() override;

    // admitPeer: the door's bounds with the un-greeted cap.
    bool acceptAllowed() override;
    // An accepted HVConnection around the socket, listed as un-greeted.
    Connection* newConnection(zu_socket* socket) override;

    // The accept bounds every client-to-client door keeps: the process-wide
    // service's members other than un-greeted connections below
    // min(maxCon + 10, 2 x maxCon), and the un-greeted cap of the same size
    // (UngreetedSet::admit). A service without an UngreetedSet counts all
    // its members against the bound.
    static bool admitPeer();
    // Lists an accepted connection as un-greeted with the process-wide
    // service, under its socket's peer address.
    static void listUngreeted(HVConnection* connection, zu_socket* socket);

    // True when no other socket listens on the port: a bind with the
    // address-reuse option alone (connections in TIME_WAIT do not count).
    static bool portFree(int port);

private:
    uint8_t protocolByte_;
};

class HVConnectionService : public ConnectionService {
public:
    HVConnectionService(int protocolByte, int defaultDoorPort);
    // Runs shutdown, so the pool, its members and the queue go even when
    // nobody shut the service down.
    ~HVConnectionService() override;

    // Virtual operations in the system's order: those of ConnectionService ...
    TCPPacket* newPacket(int bodyLength) override;
    TCPPacket* newXmlPacket(int opcode, const XMLNode* node) override;
    ConnectionInterface* connect(UserMeta* peer, int& result, bool keepAlive, int localPort) override;
    // The pool's member count (0 without a pool).
    int connectionCount() override;
    double totalOutRate() override;
    // Opens, moves (new door first) or closes the listening door.
    void setDoorPort(int port) override;
    // The own identity's port (0 while no door could be opened).
    int doorPort() override;
    // The base's keys, then "doorPort" and "maxConnecting". "doorPort" is
    // the last port the door listened on in this run, else the stored one:
    // a port the door failed to open, and the own port 0 that follows, are
    // this run's state only, so the next start tries the stored port again.
    void saveOptions() override;
    void loadOptions() override;
    // Deletes the connect queue, then the pool (first withdrawn from the
    // task thread it was given to). Again: nothing.
    void shutdown() override;
    // ... then its own.
    // A PunchConnection when localPort is not 0, else an HVConnection.
    virtual TCPConnection* newConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive,
                                         int localPort);
    // An HVDoor, not yet listening.
    virtual TCPDoor* newDoor(int port, uint8_t protocolByte);
    // False when the queue refused it as a duplicate (it is deleted then).
    virtual bool queueConnect(TCPConnection* connection);

    // The pool's add and remove; nothing without a pool.
    void addConnection(Connection* connection);
    void removeConnection(Connection* connection);
    // True when a new connection may be made; closes droppable peers to
    // make room.
    bool makeRoom();

    int protocolByte() const { return protocolByte_; }
    // The current door, or null.
    TCPDoor* door() const { return door_; }
    ConnectQueue* connectQueue() const { return queue_; }
    // The accepted connections whose hello has not completed.
    UngreetedSet& ungreeted() { return ungreeted_; }

private:
    ConnectQueue* queue_ = nullptr;  // owned
    TaskThread* taskThread_ = nullptr;  // runs the pool; the application's
    TCPDoor* door_ = nullptr;        // the pool's once added
    int32_t defaultDoorPort_;
    int32_t savedDoorPort_;          // what saveOptions stores as "doorPort"
    uint8_t protocolByte_;
    // Outlives the pool (shutdown deletes the pool, whose members leave it).
    UngreetedSet ungreeted_;
};
