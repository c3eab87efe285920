// HybridGateway: the network gateway that joins the server network and the
// serverless network under one search, one source finder per download and
// one publishing path. The application builds it, makes it the current
// PublishGateway, owns it and deletes it.
//
// It holds the server network's gateway (first) and the serverless
// gateway. Searches go to both; publishing a file goes to the serverless
// gateway; a user known through a server (an id from it and the server's
// address) or with no user hash is reached through the server network,
// any other through the serverless one. Each download gets a finder that
// drives both networks' finders.
//
// Threads: construction, init, start, save and stop on the main thread
// while the task thread is not running; the rest on the task thread.
#pragma once

#include "app/publishgateway.h"

class ConnectionService;
class GrelmGateway;
class GrelmUI;
class VandrelGateway;

class HybridGateway : public PublishGateway {
public:
    // Builds the server network's gateway with the service (not owned),
    // then the serverless gateway with the service and the UI's GrelmUI
    // part, which becomes the current one.
    HybridGateway(ConnectionService* service, GrelmUI* ui);
    // Deletes both gateways.
    ~HybridGateway() override;

    void search(Search* search) override;
    DownloadSources* newDownloadSources(Download* download) override;
    void publishFile(FileMeta* meta) override;
    // The server network's: offering every shared file.
    void publishAll() override;
    bool reachUser(UserMeta* peer) override;
    void addServer(uint32_t ipv4, uint16_t port) override;
    bool currentServer(uint32_t& ipv4, uint16_t& port) override;
    // Both networks' settings and lists, the server network first.
    void save() override;
    // Both gateways' init, the server network first: the server pool and
    // the list settings; the word filter, the own link, the serverless
    // settings.
    void init() override;
    const char* ownLink() override;

    // Both networks start (before the task thread) and stop (after it).
    void start();
    void stop();

    VandrelGateway* vandrelGateway() const { return vandrel_; }
    GrelmGateway* grelmGateway() const { return grelm_; }

private:
    VandrelGateway* vandrel_;  // owned
    GrelmGateway* grelm_;      // owned
};
