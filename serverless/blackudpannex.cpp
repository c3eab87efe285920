#include "serverless/blackudpannex.h"

#include "meta/report.h"
#include "net/ipaddress.h"
#include "serverless/grelmdatagram.h"
#include "serverless/grelmgateway.h"
#include "serverless/node.h"
#include "zumin/tcpip.h"

void BlackUDPAnnex::handleOwn(int length) {
    int opcode = 0;
    if (!takeOpcode(length, opcode)) return;
    UDPMessageHandler* h = handler(opcode);
    if (!h) return;
    const zu_tcpip_address* from = sender();
    GrelmGateway* gateway = GrelmGateway::current();
    if (from && gateway && gateway->nodeBlackList().findAddress(addressToIp(from), from->port()))
        return;
    // A datagram too short for its type's layout never reaches a handler,
    // whose read would end the round for the datagrams after it.
    const int payload = length - 1;
    if (!GrelmDatagram::fits(opcode, stream().memory_at(stream().tell()), payload)) {
        zu_str address;
        META_PRINT_VERBOSE("Dropped serverless datagram of type %d from %s:%d: %d bytes\n", opcode,
                           from ? addressToText(from, address) : "?", from ? from->port() : 0, payload);
        return;
    }
    deliver(h, opcode, payload);
}
