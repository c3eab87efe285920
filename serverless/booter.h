// Booter: the booter: takes the contacts of the connect replies that answer its
// boot batches.
//
// A placeholder for now: the handler exists under its name, so that the
// serverless socket's table can be filled, and drops every datagram it is
// handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

class Booter : public UDPMessageHandler {
public:
    Booter() = default;
    virtual ~Booter() = default;
    Booter(const Booter&) = delete;
    Booter& operator=(const Booter&) = delete;

    // Dropped.
    void handle(UDPMessage*) override {}
};
