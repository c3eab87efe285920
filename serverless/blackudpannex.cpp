#include "serverless/blackudpannex.h"

#include "net/ipaddress.h"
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
    deliver(h, opcode, length - 1);
}
