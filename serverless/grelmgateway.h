// GrelmGateway: the serverless network's core object, one instance reached
// through a global pointer that the constructor sets, and PublishCallback,
// through which the publishing request of an entry reports each
// acknowledgement.
//
// Built so far: the operations that the application core and the
// connection layer call, in their final form, and the own location link of
// a client whose firewall state is not known yet ("bcp://%s:%d" with the
// own IPv4 and the door port). The contact table, the request engine, the
// publisher, the firewall test and the socket come with the serverless
// network itself; until then the gateway has no contacts, so a search ends
// at once and nothing is published.
//
// Threads: construction, init, start, save and stop on the main thread;
// the rest on the task thread. No lock.
#pragma once

#include "zumin/string/zustring.h"

class ConnectionService;
class GrelmUI;
class ResultCallback;
class Service;
class ServiceSearch;

class PublishCallback {
public:
    // Virtual operations in the system's order.
    virtual ~PublishCallback();
    // Once per acknowledgement of the stored entry: the count the storing
    // node reported and the acknowledgement's index (0 for the first).
    virtual void publishKeywords(Service* entry, int count, int answerIndex) = 0;
};

class GrelmGateway : public PublishCallback {
public:
    // The connection service is not owned. A given UI's GrelmUI part would
    // become the current one.
    GrelmGateway(ConnectionService* service, GrelmUI* ui);
    GrelmGateway(const GrelmGateway&) = delete;
    GrelmGateway& operator=(const GrelmGateway&) = delete;
    // Clears the global pointer when it is this one.
    ~GrelmGateway() override;

    // The serverless settings ("annexPort").
    virtual void save();
    // The own link refreshed, then the serverless settings loaded.
    virtual void init();
    // The own link's text.
    virtual const char* ownLink();
    // Nothing yet: keywords are published with the publisher.
    void publishKeywords(Service* entry, int count, int answerIndex) override;

    // Nothing yet: no component to start or stop.
    void start();
    void stop();
    // Without contacts (always, so far): 0. With them a search requester
    // for nodeCount nodes (2 for 0) would start and 1 be answered.
    int startSearch(ServiceSearch* search, ResultCallback* callback, int nodeCount);
    // Hands the entry to the publisher's queue; 1. Nothing is kept yet.
    int publish(Service* service, bool frontOfQueue, double republishFactor,
                PublishCallback* callback, int nodeCount);
    // Removes pending and published entries of the same ServiceID and
    // DescID; nothing yet.
    void unpublish(Service* service);
    // Rebuilds the own link.
    void refreshLink();
    // The link of the current firewall state into out; answers its text.
    const char* ownLinkText(zu_str* out);

    ConnectionService* connectionService() const { return service_; }

    // The one gateway; null when there is none.
    static GrelmGateway* current();

private:
    ConnectionService* service_;
    zu_str ownLink_;
};
