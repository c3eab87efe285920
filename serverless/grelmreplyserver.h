// GrelmReplyServer: the reply server: hands each answer to the request waiting for its
// sender (publicize, route, search, publish and call-back answers).
//
// A placeholder for now: the handler exists under its name, so that the
// serverless socket's table can be filled, and drops every datagram it is
// handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

class GrelmReplyServer : public UDPMessageHandler {
public:
    GrelmReplyServer() = default;
    virtual ~GrelmReplyServer() = default;
    GrelmReplyServer(const GrelmReplyServer&) = delete;
    GrelmReplyServer& operator=(const GrelmReplyServer&) = delete;

    // Dropped.
    void handle(UDPMessage*) override {}
};
