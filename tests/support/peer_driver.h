// A small client of the connection layer alone, for tests that run two
// peers as two processes: each has its own HOME, its own identity (one per
// process) and its own door, and dials and accepts through the client's
// connection service. The test starts the test binary again with a filter
// that selects a disabled test calling runPeerDriver(), reads its standard
// output and writes its commands into a FIFO.
//
// Environment: VX_PEER_NAME (the name), VX_PEER_PORT (the door port; 0 or
// none: a free one, kept until the door listens on it), VX_PEER_COMMANDS
// (a FIFO the test writes the commands into).
// Prints "DOOR <port>" and then "READY <32 hex digits of its user hash>"
// once the door listens (so the port's line is whole when READY shows),
// then one line per event:
//   "added <name>" / "removed <name>"  a peer listed or unlisted
//   "unlisted gone"                    a connection that was never greeted
//                                      ended (a refused duplicate)
//   "connect <result>"                 the service's answer to a dial
//   "got <name> <text>"                a message of kSayOpcode arrived
// Commands, one per line: "dial <port>" (the service's connect to the peer
// at 127.0.0.1), "redial <port>" (one more connection to it, past the
// service's look-up, as a peer that opens a second connection would), "vp"
// (the listing of the command vp, then "END"), "say <text>" (to every live
// peer), "quit".
//
// Threads: the driver's main thread is its task thread; dials run on
// connect threads. Header-only: only tests that link the connection layer
// use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hash128.h"
#include "meta/serializable.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "net/hvconnection.h"
#include "net/hvconnectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/capture_ui.h"
#include "tests/support/held_port.h"
#include "tests/support/real_clock.h"
#include "zumin/file/file.h"
#include "zumin/tcpip.h"

namespace vxtest {

constexpr int kSayOpcode = 200;

inline void driverLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class DriverConnection : public HVConnection {
public:
    using HVConnection::HVConnection;
    ~DriverConnection() override {
        if (!listed()) driverLine("unlisted gone");
    }
};

class DriverDoor : public HVDoor {
public:
    using HVDoor::HVDoor;
    Connection* newConnection(zu_socket* socket) override { return new DriverConnection(socket, 0xE3); }
};

class DriverService : public HVConnectionService, public ConnectionEventHandler, public MessageHandler {
public:
    DriverService() : HVConnectionService(0xE3, 0) {
        listeners().append(static_cast<ConnectionEventHandler*>(this));
        setHandler(kSayOpcode, this);
    }
    // The connections go while this listener can still hear of them.
    ~DriverService() override {
        shutdown();
        listeners().remove(static_cast<ConnectionEventHandler*>(this));
        setHandler(kSayOpcode, nullptr);
    }

    TCPConnection* newConnection(uint32_t ipv4, int port, uint8_t protocolByte, bool keepAlive,
                                 int localPort) override {
        if (localPort) return HVConnectionService::newConnection(ipv4, port, protocolByte, keepAlive, localPort);
        return new DriverConnection(ipv4, port, protocolByte, keepAlive);
    }
    TCPDoor* newDoor(int port, uint8_t protocolByte) override { return new DriverDoor(port, protocolByte); }

    void connectionAdded(ConnectionInterface* c) override { driverLine(std::string("added ") + c->userMeta()->name()); }
    void connectionRemoved(ConnectionInterface* c) override {
        driverLine(std::string("removed ") + c->userMeta()->name());
    }
    void cantConnect(UserMeta*) override { driverLine("cant connect"); }
    int handle(UserMeta* sender, int, zu_file* stream) override {
        std::string text(stream->size() - stream->tell(), '\0');
        if (!text.empty()) stream->readAll(&text[0], unsigned(text.size()));
        driverLine(std::string("got ") + sender->name() + " " + text);
        return 0;
    }
};

// Runs until "quit"; 0 when it could listen and read its commands.
inline int runPeerDriver() {
    if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    CaptureUI ui;
    const char* name = std::getenv("VX_PEER_NAME");
    const char* portText = std::getenv("VX_PEER_PORT");
    OwnIdentity& own = OwnIdentity::instance();
    own.load(nullptr);  // a new user hash from the strong random source
    own.identity().setName(name ? name : "peer");

    const char* commands = std::getenv("VX_PEER_COMMANDS");
    // Non-blocking, so that the open does not wait for the test's writer.
    const int input = commands ? open(commands, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (input < 0) return 1;
    {
        DriverService service;
        STSocketPool* pool = service.socketPool();
        {
            HeldPort held;
            const int port = portText && std::atoi(portText) > 0 ? std::atoi(portText) : held.port();
            service.setDoorPort(port);
            pool->processPending();
        }
        if (!service.door()) {
            close(input);
            return 1;
        }
        zu_str hex;
        driverLine("DOOR " + std::to_string(service.doorPort()));
        driverLine(std::string("READY ") + own.identity().userHash().toHex(&hex));

        std::string pending;
        bool running = true;
        RealElapsed clock;  // the pool's timers keep to the real clock
        while (running) {
            pool->doTask(clock.next());
            char buf[512];
            ssize_t n = read(input, buf, sizeof buf);
            if (n <= 0) continue;  // nothing yet, or no writer yet
            pending.append(buf, size_t(n));
            size_t end;
            while (running && (end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("dial ", 0) == 0) {
                    UserMeta peer(textToIp("127.0.0.1"), uint16_t(std::atoi(line.c_str() + 5)));
                    int result = -1;
                    service.connect(&peer, result, true, 0);
                    driverLine("connect " + std::to_string(result));
                } else if (line.rfind("redial ", 0) == 0) {
                    service.queueConnect(service.newConnection(textToIp("127.0.0.1"), std::atoi(line.c_str() + 7),
                                                               0xE3, true, 0));
                } else if (line == "vp") {
                    ui.clear();
                    service.printConnections(false);
                    driverLine(ui.printed() + "END");
                } else if (line.rfind("say ", 0) == 0) {
                    std::string text = line.substr(4);
                    auto* p = new TCPPacket(int(text.size()) + 1, 0xE3);
                    writeU8(&p->payload(), kSayOpcode);
                    writeBytes(&p->payload(), text.data(), unsigned(text.size()));
                    p->finalize();
                    service.sendToAll(p);
                } else if (line == "quit") {
                    running = false;
                }
            }
        }
    }
    close(input);
    return 0;
}

}  // namespace vxtest
