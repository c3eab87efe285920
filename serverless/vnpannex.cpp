/*
 * Routes foreign datagrams to the peer stream registered for the sender's IPv4 address. Streams
 * enter the map through addStream and leave through removeStream, and the destructor cuts the
 * remaining ones loose through annexGone. The pointers are borrowed, so a stream must be removed
 * before it is deleted.
 */
#include "serverless/vnpannex.h"

#include "app/appui.h"
#include "net/ipaddress.h"
#include "serverless/grelmgateway.h"
#include "serverless/vnpconnection.h"
#include "zumin/tcpip.h"

VNPAnnex::VNPAnnex(int port, int wait, uint8_t protocolByte) : BlackUDPAnnex(port, wait, protocolByte) {}

VNPAnnex::~VNPAnnex() {
    std::map<uint32_t, VNPConnection*> streams;
    // With the member emptied first, a removeStream call made during annexGone finds nothing and
    // cannot disturb the loop below.
    streams.swap(streams_);
    for (auto& entry : streams) entry.second->annexGone(this);
    if (GrelmGateway* gateway = GrelmGateway::current())
        if (gateway->annex() == this) gateway->setAnnex(nullptr);
}

void VNPAnnex::addStream(VNPConnection* connection) {
    if (connection) streams_[connection->peerIp()] = connection;
}

void VNPAnnex::removeStream(VNPConnection* connection) {
    if (!connection) return;
    auto it = streams_.find(connection->peerIp());
    // A later stream to the same address may have replaced this one.
    if (it != streams_.end() && it->second == connection) {
        streams_.erase(it);
        return;
    }
    // Never keep a stream that goes, whatever its address has become.
    for (it = streams_.begin(); it != streams_.end(); ++it)
        if (it->second == connection) {
            streams_.erase(it);
            return;
        }
}

VNPConnection* VNPAnnex::findStream(uint32_t ipv4) const {
    auto it = streams_.find(ipv4);
    return it == streams_.end() ? nullptr : it->second;
}

void VNPAnnex::handleForeign(int length) {
    if (length <= 0) return;
    AppUI* ui = AppUI::current();
    if (ui && ui->isVerbose()) printDatagram(stream().memory_at(0), length);
    // Taking the opcode here leaves the stream at the message body, where processMsg expects it;
    // length still counts the opcode byte.
    const int opcode = stream().read_8();
    VNPConnection* connection = findStream(addressToIp(sender()));
    if (connection) connection->processMsg(opcode, length, &stream());
}

void VNPAnnex::printDatagram(const char* bytes, int length) {
    AppUI* ui = AppUI::current();
    if (!ui || !bytes) return;
    ui->print("Buffer length: %d", length);
    // Read as unsigned, a byte of 0xFF prints as 255 and not as -1.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    for (int i = 0; i < length; ++i) ui->print("%d", int(b[i]));
    ui->print("--");
}
