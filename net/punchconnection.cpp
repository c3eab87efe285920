/*
 * Passes localPort_ and the address-reuse option to the inherited dial, so that the connect leaves
 * from a chosen port.
 */
#include "net/punchconnection.h"

#include "zumin/tcpip.h"

PunchConnection::PunchConnection(uint32_t ipv4, int port, uint8_t protocolByte, int localPort, bool keepAlive)
    : HVConnection(ipv4, port, protocolByte, keepAlive), localPort_(localPort) {}

PunchConnection::~PunchConnection() = default;

bool PunchConnection::connect(SocketPool* pool) { return dial(pool, zu_sockopt_reuse_address, localPort_, true); }
