// Stand-ins of the connection layer for the tests of what sits on it:
//   StubConnectionService  builds plain frames of protocol 0xE3 and reaches
//                          nobody (connect answers 4 and no connection)
//   StubConnection         a live connection to its peer record that drops
//                          what it is sent and counts nothing
// Tests override what they watch. Header-only; task thread.
#pragma once

#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/connectionservice.h"
#include "net/packet.h"

namespace vxtest {

class StubConnectionService : public ConnectionService {
public:
    TCPPacket* newPacket(int bodyLength) override { return new TCPPacket(bodyLength, 0xE3); }
    TCPPacket* newXmlPacket(int, const XMLNode*) override { return nullptr; }
    ConnectionInterface* connect(UserMeta*, int& result, bool, int) override {
        result = 4;
        return nullptr;
    }
};

class StubConnection : public ConnectionInterface {
public:
    void addUser() override {}
    void removeUser() override {}
    int close() override { return 0; }
    void retain() override {}
    void release() override {}
    UserMeta* userMeta() override { return &peer; }
    TCPPacket* newPacket(int bodyLength) override { return new TCPPacket(bodyLength, 0xE3); }
    TCPPacket* newXmlPacket(int, const XMLNode*) override { return nullptr; }
    void send(Packet* packet, bool) override { delete packet; }
    int64_t bytesSent() override { return 0; }
    int64_t bytesReceived() override { return 0; }
    double inRate() override { return 0; }
    double outRate() override { return 0; }
    void updateRoute(bool) override {}
    bool isDirect() override { return true; }
    bool isDroppable() override { return false; }
    bool isVNPStream() override { return false; }
    uint32_t remoteIp() override { return 0; }
    uint16_t remotePort() override { return 0; }

    UserMeta peer;
};

}  // namespace vxtest
