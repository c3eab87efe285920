// FirewallTask: the firewall test: the answers to its test and buddy requests.
//
// A placeholder for now: the handler exists under its name, so that the
// serverless socket's table can be filled, and drops every datagram it is
// handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

class FirewallTask : public UDPMessageHandler {
public:
    FirewallTask() = default;
    virtual ~FirewallTask() = default;
    FirewallTask(const FirewallTask&) = delete;
    FirewallTask& operator=(const FirewallTask&) = delete;

    // Dropped.
    void handle(UDPMessage*) override {}
};
