// GrelmGateway: the serverless network's core object and its network
// gateway, one instance reached through a global pointer that the
// constructor sets; and PublishCallback, through which the publishing
// request of an entry reports each acknowledgement.
//
// Built so far: every operation in its final form as far as the
// application core and the connection layer call it, the node black list
// that the serverless socket consults, and the own location link of a
// client whose firewall state is not known yet ("bcp://%s:%d" with the own
// IPv4 and the door port). The contact table, the request engine, the
// publisher, the firewall test, the buddies and the socket come with the
// serverless network itself; until then the gateway has no contacts (a
// search ends at once), publishes nothing, and reaches no user.
//
// Threads: construction, init, start, save and stop on the main thread;
// the rest on the task thread. No lock.
#pragma once

#include "app/publishgateway.h"
#include "serverless/node.h"
#include "zumin/string/zustring.h"

class ConnectionService;
class FirewallTask;
class GrelmUI;
class ResultCallback;
class Service;
class ServiceSearch;
class VNPAnnex;

class PublishCallback {
public:
    // Virtual operations in the system's order.
    virtual ~PublishCallback();
    // Once per acknowledgement of the stored entry: the count the storing
    // node reported and the acknowledgement's index (0 for the first).
    virtual void publishKeywords(Service* entry, int count, int answerIndex) = 0;
};

class GrelmGateway : public PublishGateway, public PublishCallback {
public:
    // The connection service is not owned; a given UI becomes the current
    // GrelmUI.
    GrelmGateway(ConnectionService* service, GrelmUI* ui);
    GrelmGateway(const GrelmGateway&) = delete;
    GrelmGateway& operator=(const GrelmGateway&) = delete;
    // Clears the global pointer when it is this one.
    ~GrelmGateway() override;

    // Virtual operations in the system's order (PublishGateway's part).
    // Nothing: serverless searches enter through startSearch.
    void search(Search* search) override;
    // A new serverless source finder, owned by the caller.
    DownloadSources* newDownloadSources(Download* download) override;
    // The file's location record is published once the firewall state
    // allows it; nothing yet.
    void publishFile(FileMeta* meta) override;
    void publishAll() override;
    // Through a call-back request to the peer's buddy; false (no request
    // went out) yet.
    bool reachUser(UserMeta* peer) override;
    void addServer(uint32_t ipv4, uint16_t port) override;
    // False: the serverless network has no server.
    bool currentServer(uint32_t& ipv4, uint16_t& port) override;
    // The base save, then the serverless settings ("annexPort").
    void save() override;
    // The base init (the word filter), the own link, then the settings.
    void init() override;
    const char* ownLink() override;
    // Nothing yet: keywords are published with the publisher.
    void publishKeywords(Service* entry, int count, int answerIndex) override;

    // Nothing yet: no component to start or stop.
    void start();
    void stop();
    // Without contacts (always, so far): the callback's searchDone with the
    // search's id, and 0. With them a search requester for nodeCount nodes
    // (2 for 0) starts and 1 is answered.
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
    // Nodes whose datagrams the serverless socket drops (a node that
    // claimed search hits it never sent is put here).
    NodeList& nodeBlackList() { return nodeBlackList_; }
    // The serverless UDP socket while it is open, else null; the socket
    // pool owns it. UDP peer streams register with it.
    VNPAnnex* annex() const { return annex_; }
    void setAnnex(VNPAnnex* annex) { annex_ = annex; }
    // The firewall test; null until the serverless network builds it.
    FirewallTask* firewallTask() const { return firewall_; }

    // The one gateway; null when there is none.
    static GrelmGateway* current();

private:
    NodeList nodeBlackList_;
    zu_str ownLink_;
    ConnectionService* service_;
    VNPAnnex* annex_ = nullptr;  // not owned
    FirewallTask* firewall_ = nullptr;
};
