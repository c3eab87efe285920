// ConnectionInterface: what the transfers, the friends, the private
// messages and the serverless network hold for one live peer connection.
// The client-to-client connection implements it (a TCP connection, or a
// peer stream carried over the serverless UDP socket).
//
// Threads: every operation runs on the task thread. Ownership: the socket
// pool owns the connection; a holder keeps it open with addUser (and
// retain), and never deletes it through this interface.
#pragma once

#include <cstdint>

class Packet;
class TCPPacket;
class UserMeta;
class XMLNode;

class ConnectionInterface {
public:
    // Virtual operations in the system's order.
    // A component starts using the connection: user count + 1, idle timer
    // 0, reference + 1.
    virtual void addUser() = 0;
    // User count - 1, reference - 1.
    virtual void removeUser() = 0;
    // Queues a close marker: the connection ends after the packets already
    // queued. Its answer is what the dispatch of a message from this client
    // itself answers.
    virtual int close() = 0;
    virtual void retain() = 0;
    // Reference - 1; at 0 or below a connection without the keep-alive
    // flag closes.
    virtual void release() = 0;
    // The peer's record, owned by the connection.
    virtual UserMeta* userMeta() = 0;
    // A frame from the process-wide connection service; bodyLength counts
    // the opcode.
    virtual TCPPacket* newPacket(int bodyLength) = 0;
    virtual TCPPacket* newXmlPacket(int opcode, const XMLNode* node) = 0;
    // Queues a finalized packet, which the connection owns from now on;
    // the idle timer restarts.
    virtual void send(Packet* packet, bool noRelay) = 0;
    virtual int64_t bytesSent() = 0;
    virtual int64_t bytesReceived() = 0;
    // Bytes per millisecond.
    virtual double inRate() = 0;
    virtual double outRate() = 0;
    virtual void updateRoute(bool routed) = 0;
    // True for a direct TCP connection.
    virtual bool isDirect() = 0;
    // No user holds it, it has the keep-alive flag and has been idle more
    // than 5999 ms.
    virtual bool isDroppable() = 0;
    // True for a peer stream carried over UDP.
    virtual bool isVNPStream() = 0;
    // The raw IPv4 of the socket's peer (first octet lowest); 0 without a
    // socket.
    virtual uint32_t remoteIp() = 0;
    // The socket peer's port, host order; 0 without a socket or address.
    virtual uint16_t remotePort() = 0;
    // Whether this client dialled it (a TCP connection it opened, not one
    // accepted at a door nor a peer stream): only then does its remote
    // address and port prove who listens there.
    virtual bool isDialled() { return false; }

protected:
    ~ConnectionInterface() = default;
};

// Whether this client dialled the connection to that raw IPv4 address and
// port (host order): the one proof of who listens there.
inline bool isDialledTo(ConnectionInterface* connection, uint32_t address, uint16_t port) {
    return connection && address != 0 && connection->isDialled() && connection->remoteIp() == address &&
           connection->remotePort() == port;
}
