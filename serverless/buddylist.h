// BuddyList: the buddy list: buddy, call-back and firewall-test requests of other
// nodes.
//
// A placeholder for now: the handler exists under its name, so that the
// serverless socket's table can be filled, and drops every datagram it is
// handed.
//
// Task thread only.
#pragma once

#include "net/udpannex.h"

class BuddyList : public UDPMessageHandler {
public:
    BuddyList() = default;
    virtual ~BuddyList() = default;
    BuddyList(const BuddyList&) = delete;
    BuddyList& operator=(const BuddyList&) = delete;

    // Dropped.
    void handle(UDPMessage*) override {}
};
