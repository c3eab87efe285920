// ConnectionService: the base of the client-to-client connection service.
// It keeps the live peer connections, the listeners told when one is added,
// removed or cannot be made, and a table of 256 message handlers by opcode
// through which every later message of a peer reaches the component that
// registered for it (the last registration for an opcode wins). It loads
// and saves this client's own identity and connection options and loads
// the IP blacklist. The concrete service (with the socket pool, the connect
// queue and the door) derives from it and makes itself the process-wide
// service.
//
// Threads: dispatch, sendToAll, the connection and listener calls and the
// handlers run on the task thread; registrations happen while the
// application is built, before the task thread starts. Nothing here is
// locked. The service owns neither the connections (the socket pool does)
// nor the handlers and listeners (their components do). Listeners are told
// in a walk over a copy of their list that skips one unregistered
// meanwhile, so a listener may register or unregister while it is told.
#pragma once

#include <cstdint>

#include "app/messageq.h"
#include "base/list.h"
#include "net/callbackties.h"

class ConnectionInterface;
class Packet;
class STSocketPool;
class TCPPacket;
class UserMeta;
class XMLNode;
class zu_file;

// Receives the messages of the opcodes it registered for.
class MessageHandler {
public:
    // The stream stands after the opcode; the answer goes back to the
    // dispatcher's caller.
    virtual int handle(UserMeta* sender, int opcode, zu_file* stream) = 0;

protected:
    ~MessageHandler() = default;
};

class ConnectionEventHandler {
public:
    // Virtual operations in the system's order.
    virtual void connectionAdded(ConnectionInterface* connection) = 0;
    virtual void connectionRemoved(ConnectionInterface* connection) = 0;
    virtual void cantConnect(UserMeta* peer) = 0;

protected:
    ~ConnectionEventHandler() = default;
};

class ConnectionService {
public:
    static constexpr int kOpcodes = 256;

    // Empty lists, every handler null.
    ConnectionService();
    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

    // Virtual operations in the system's order.
    // Stops being the process-wide service when it is.
    virtual ~ConnectionService();
    virtual TCPPacket* newPacket(int bodyLength) = 0;
    virtual TCPPacket* newXmlPacket(int opcode, const XMLNode* node) = 0;
    // The live connection to the peer (result 0), or null with result 1
    // (queued or call-back asked), 3 (this client, or an unreachable low
    // id) or 4 (no room). A non-zero localPort dials from that port.
    virtual ConnectionInterface* connect(UserMeta* peer, int& result, bool keepAlive,
                                         int localPort) = 0;
    // Null here.
    virtual ConnectionInterface* connectIndirect(UserMeta* peer);
    // handlers[opcode] = handler (null clears it); an opcode outside 0..255
    // is ignored.
    virtual void setHandler(int opcode, MessageHandler* handler);
    // A clone of the finalized packet to every live connection, then the
    // packet is deleted.
    virtual void sendToAll(Packet* packet);
    // A message from this client itself (sender is the same user as the own
    // identity) closes that connection and answers its close(); any other
    // goes to the opcode's handler, whose answer is returned; no handler: 0.
    virtual int dispatch(UserMeta* sender, int opcode, zu_file* stream);
    // 0 here.
    virtual int connectionCount();
    // 0 here; bytes per millisecond.
    virtual double totalOutRate();
    // Nothing here.
    virtual void setDoorPort(int port);
    // 0 here.
    virtual int doorPort();
    // The own identity's keys into the current options tree.
    virtual void saveOptions();
    // The own identity's keys from the current options tree, then the
    // blacklist from "blacklist.txt" in the settings folder (a missing file
    // leaves it empty).
    virtual void loadOptions();
    // Nothing here.
    virtual void shutdown();

    // The first live connection whose peer is the same user as peer
    // (UserMeta::sameUser) seen at peer's address, or null; null for a null
    // peer. For a low id: the connection tied to it (callbackAnswers), or
    // one whose own address is that low id; never one whose peer merely
    // stated it. No reference is taken.
    ConnectionInterface* findConnection(const UserMeta* peer);
    // The live connection whose own record sender is (the one a message
    // came on), else findConnection(sender). Looking up by user alone would
    // find the first connection with that hash, and answer a peer that
    // copies another's hash on the other's connection.
    ConnectionInterface* connectionOf(const UserMeta* sender);
    // The live connection connect may hand out for peer: findConnection's
    // for a known user hash. A zero hash names a peer by where it listens,
    // which only a dial proves (anyone can dial in and claim the port): then
    // only a connection this client dialled to the peer's address and port.
    ConnectionInterface* findReachable(const UserMeta* peer);
    // Called by a peer connection once its hello was accepted: listed once,
    // then every listener told in registration order. One already listed
    // is only reported in verbose mode.
    void connectionAdded(ConnectionInterface* connection);
    // Called from a peer connection's destructor: unlisted, and when it was
    // listed every listener is told.
    void connectionRemoved(ConnectionInterface* connection);
    // Every listener's cantConnect, in registration order.
    void notifyCantConnect(UserMeta* peer);

    // CALL-BACKS (net/callbackties.h). A server was asked to have the peer
    // of that low id dial this client.
    void expectCallback(uint32_t lowId);
    // A peer's identity change (0x4D) naming address, on the connection it
    // came on. Accepted only on a listed incoming connection, and only for
    // the socket's own address or 0 (nothing changes) or for a low id this
    // client asked a call-back from within CallbackTies::kAskMs (the
    // connection is then tied to it: true with *tied set). The address the
    // connection is known by never changes here.
    bool acceptIdChange(ConnectionInterface* connection, uint32_t address, bool* tied);
    // Whether the connection is the call-back of the low-id peer: tied to
    // its low id, and no user hash on either side tells them apart.
    bool callbackAnswers(ConnectionInterface* connection, const UserMeta* peer) const;
    CallbackTies& callbackTies() { return ties_; }

    // The listing of "vp": "%d %s." with the connection count; in master
    // mode the socket pool's members and the total rates, else each live
    // peer connection's number and name (through printableText).
    void printConnections(bool master);

    // ConnectionInterface*, in the order they were added.
    LL& connections() { return connections_; }
    // ConnectionEventHandler*: components append and remove themselves.
    LL& listeners() { return listeners_; }
    MessageHandler* handler(int opcode) const;
    // The pool that drives the connections; null here.
    STSocketPool* socketPool() const { return socketPool_; }

    // The process-wide service; null when there is none.
    static ConnectionService* current();
    static void setCurrent(ConnectionService* service);

protected:
    LL connections_;
    LL listeners_;
    MessageHandler* handlers_[kOpcodes];
    // Set by the concrete service, which owns it.
    STSocketPool* socketPool_ = nullptr;
    CallbackTies ties_;
};

// Moves the door on the task thread. Nothing posts it.
class SetDoorPortMQM : public MessageQMessage {
public:
    SetDoorPortMQM(ConnectionService* service, int port) : service_(service), port_(port) {}
    void execute() override;

private:
    ConnectionService* service_;  // not owned
    int port_;
};
