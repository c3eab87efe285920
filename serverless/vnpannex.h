// VNPAnnex: the serverless network's UDP socket. Datagrams that begin with
// the serverless protocol byte are the network's own and go to its
// handlers (BlackUDPAnnex). Every other datagram is foreign: it is shown
// (byte by byte, in verbose mode only, since any host may send one) and,
// when a UDP peer stream exists for its sender's IPv4, handed to that
// stream, which reads it as one of its messages.
//
// Streams are keyed by the peer's raw IPv4 alone: at most one per address.
// The map does not own them; a stream registers itself when it is built
// and leaves when it is deleted. An annex that goes first tells every
// stream still listed, so that none keeps its socket.
//
// Task thread only, like every annex.
#pragma once

#include <cstdint>
#include <map>

#include "serverless/blackudpannex.h"

class VNPConnection;

class VNPAnnex : public BlackUDPAnnex {
public:
    VNPAnnex(int port, int wait, uint8_t protocolByte);
    // Forgets every stream (they are not deleted, but lose the socket), and
    // stops being the serverless gateway's socket.
    ~VNPAnnex() override;

    // The stream stands at the first byte; length = the datagram's size.
    void handleForeign(int length) override;

    // streams[connection's peer IPv4] = connection, replacing an earlier
    // one; null ignored.
    void addStream(VNPConnection* connection);
    // Erases the connection's entry when it is its own; null ignored.
    void removeStream(VNPConnection* connection);
    // The stream of a peer address; null for none.
    VNPConnection* findStream(uint32_t ipv4) const;
    int streamCount() const { return static_cast<int>(streams_.size()); }

    // "Buffer length: %d", then one line with each byte's value (0..255),
    // then "--", each through the console's print.
    static void printDatagram(const char* bytes, int length);

private:
    std::map<uint32_t, VNPConnection*> streams_;  // not owned
};
