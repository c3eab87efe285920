// PublishGateway: the base of the network gateways, as the shared-file
// library uses it: the store hands every newly shared file to the current
// gateway for publishing. One current gateway is reachable globally; the
// destructor clears it when it is this one.
//
// Only the operations the shared-file library calls are here so far; the
// networks add the rest.
#pragma once

class FileMeta;

class PublishGateway {
public:
    PublishGateway();
    virtual ~PublishGateway();
    PublishGateway(const PublishGateway&) = delete;
    PublishGateway& operator=(const PublishGateway&) = delete;

    // One shared file, stripped of private tags; the gateway copies what it
    // keeps, the record stays the caller's.
    virtual void publishFile(FileMeta* meta) = 0;
    // Does nothing here.
    virtual void publishAll();

    static PublishGateway* current();
    static void setCurrent(PublishGateway* gateway);
};
