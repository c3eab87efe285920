// GrelmServer: the request server: answers the requests of other nodes (connect,
// publicize, route, search, publish, verify, suspect node, buddy count).
//
// A placeholder for now: the handler exists under its name, so that the
// serverless socket's table can be filled, and drops every datagram it is
// handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

class GrelmServer : public UDPMessageHandler {
public:
    GrelmServer() = default;
    virtual ~GrelmServer() = default;
    GrelmServer(const GrelmServer&) = delete;
    GrelmServer& operator=(const GrelmServer&) = delete;

    // Dropped.
    void handle(UDPMessage*) override {}
};
