// Stand-ins for the suites of the friends: a connection that keeps every
// frame it is sent and counts the references taken and given back (accepted
// at the door unless the test makes it dialled), a
// connection service whose connect answers what the test scripts and whose
// live connections the test lists, and a TransferUI that counts the friend
// events and keeps the private messages shown. Header-only; task thread.
#pragma once

#include <string>
#include <vector>

#include "app/uicallbacks.h"
#include "base/hash128.h"
#include "net/friendlist.h"
#include "tests/support/stub_connections.h"

namespace vxtest {

class KeepingConnection : public StubConnection {
public:
    KeepingConnection(uint32_t address, uint16_t port, const Hash128& hash, const char* name = "peer") {
        peer.setAddress(address);
        peer.setPort(port);
        peer.setUserHash(hash);
        peer.setName(name);
        seen = address;
    }
    // As a real connection does when it goes.
    ~KeepingConnection() { FriendList::instance().connectionRemoved(this); }
    void retain() override { ++retains; }
    void release() override { ++releases; }
    // Each frame whole: protocol byte, length, opcode, payload.
    void send(Packet* packet, bool) override {
        frames.emplace_back(packet->bytes(), static_cast<size_t>(packet->length()));
        delete packet;
    }
    uint32_t remoteIp() override { return seen; }
    uint16_t remotePort() override { return socketPort; }
    bool isDialled() override { return dialled; }
    // As a connection this client dialled to the address and port.
    void dialledTo(uint16_t port) {
        dialled = true;
        socketPort = port;
    }
    int64_t bytesSent() override { return 7; }
    int64_t bytesReceived() override { return 11; }

    // The opcodes of the frames sent, in order.
    std::vector<int> opcodes() const {
        std::vector<int> out;
        for (const std::string& f : frames) out.push_back(f.size() > 5 ? static_cast<uint8_t>(f[5]) : -1);
        return out;
    }
    int held() const { return retains - releases; }

    std::vector<std::string> frames;
    int retains = 0;
    int releases = 0;
    uint32_t seen;
    uint16_t socketPort = 40000;  // a dialler's own port, as the door sees it
    bool dialled = false;
};

// The process-wide service while it lives.
class ScriptedService : public StubConnectionService {
public:
    ScriptedService() { ConnectionService::setCurrent(this); }
    ~ScriptedService() override {
        if (ConnectionService::current() == this) ConnectionService::setCurrent(nullptr);
    }
    ConnectionInterface* connect(UserMeta*, int& result, bool, int) override {
        ++connects;
        result = connectResult;
        return connectResult == 0 ? answer : nullptr;
    }
    void addLive(ConnectionInterface* connection) { connections().append(connection); }

    int connectResult = 4;
    ConnectionInterface* answer = nullptr;
    int connects = 0;
};

// Becomes the current TransferUI while it lives.
class FriendEventsUI : public TransferUI {
public:
    void friendsChanged() override { ++changed; }
    void peerConnected(UserMeta*) override { ++connected; }
    void peerDisconnected(UserMeta*, uint64_t received, uint64_t sent) override {
        ++disconnected;
        lastReceived = received;
        lastSent = sent;
    }
    void friendFoldersReceived(UserMeta*) override { ++folders; }
    void friendFilesReceived(UserMeta*, const char* folder) override { filesFolders.push_back(folder ? folder : ""); }
    void friendFilesDenied(UserMeta*) override { ++denied; }
    void privateMessageReceived(MessageSession*, const char* text) override { messages.push_back(text); }

    int changed = 0, connected = 0, disconnected = 0, folders = 0, denied = 0;
    uint64_t lastReceived = 0, lastSent = 0;
    std::vector<std::string> filesFolders;
    std::vector<std::string> messages;
};

inline Hash128 filledHash(uint8_t seed) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    Hash128 h;
    h.copyFrom(bytes);
    return h;
}

} // namespace vxtest
