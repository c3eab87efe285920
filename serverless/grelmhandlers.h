// The handlers of the serverless network's datagrams, by the component
// that owns each type (see GrelmDatagram::registerHandlers):
//   GrelmServer       the request server: connect, publicize, route,
//                     search, publish, verify, suspect node, buddy count
//   Booter            the connect replies to its boot batches
//   GrelmReplyServer  each answer, handed to the request waiting for its
//                     sender (publicize, route, search, publish, call-back)
//   BuddyList         buddy, call-back and firewall-test requests
//   FirewallTask      the answers to its test and buddy requests
//
// Placeholders for now: each exists under its name, so that the socket's
// table can be filled, and drops every datagram it is handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

// Drops whatever it is handed.
class DroppingHandler : public UDPMessageHandler {
public:
    DroppingHandler() = default;
    DroppingHandler(const DroppingHandler&) = delete;
    DroppingHandler& operator=(const DroppingHandler&) = delete;
    virtual ~DroppingHandler() = default;

    void handle(UDPMessage*) override {}
};

class GrelmServer : public DroppingHandler {};
class Booter : public DroppingHandler {};
class GrelmReplyServer : public DroppingHandler {};
class BuddyList : public DroppingHandler {};
class FirewallTask : public DroppingHandler {
public:
    // Whether port forwarding was attempted.
    bool upnpTried() const { return upnpTried_; }
    // Marks the attempt; no port-forwarding gateway exists, so nothing
    // else happens.
    void tryUPnP() { upnpTried_ = true; }

private:
    bool upnpTried_ = false;
};
