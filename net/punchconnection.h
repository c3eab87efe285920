// PunchConnection: a peer connection whose outgoing connect is made from a
// given local port (this client's door port, for call-backs and the
// firewall test). The socket sets the address-reuse and port-sharing
// options before it binds, because the door listens on that port.
//
// Threads and ownership: those of HVConnection; connect runs on a connect
// thread before the pool knows the connection.
#pragma once

#include "net/hvconnection.h"

class PunchConnection : public HVConnection {
public:
    PunchConnection(uint32_t ipv4, int port, uint8_t protocolByte, int localPort, bool keepAlive);
    ~PunchConnection() override;

    // As TCPConnection::connect, from the local port.
    bool connect(SocketPool* pool) override;

    int localPort() const { return localPort_; }

private:
    int32_t localPort_;
};
