// BlackUDPAnnex: the base of the serverless network's UDP socket. Its own
// datagrams are dispatched by type byte as UDPDynamicAnnex does, except
// that a datagram whose sender (IPv4 address and UDP port) is on the
// serverless gateway's node black list is dropped first, and so is one
// whose payload cannot hold its type's layout (GrelmDatagram::fits; a
// verbose line). Foreign datagrams and everything else are
// UDPDynamicAnnex's. It adds no fields: the list is the current gateway's
// (none without a gateway).
//
// Task thread only, like every annex.
#pragma once

#include "net/udpannex.h"

class BlackUDPAnnex : public UDPDynamicAnnex {
public:
    BlackUDPAnnex(int port, int wait, uint8_t protocolByte) : UDPDynamicAnnex(port, wait, protocolByte) {}

    // No opcode, no handler, a black-listed sender or a payload too short
    // for the type: dropped; else the handler's handle.
    void handleOwn(int length) override;
};
