// HybridGateway: the network gateway that joins the server network and the
// serverless network under one search, one source finder per download and
// one publishing path. The application builds it, makes it the current
// PublishGateway, owns it and deletes it.
//
// So far it holds the serverless gateway only, to which searches,
// publishing and reaching a user go; the server network's gateway, its
// server pool and the joined source finders come with the server network.
// Until then no source finder is made.
//
// Threads: construction, init, start, save and stop on the main thread
// while the task thread is not running; the rest on the task thread.
#pragma once

#include "app/publishgateway.h"

class ConnectionService;
class GrelmGateway;
class GrelmUI;

class HybridGateway : public PublishGateway {
public:
    // Builds the serverless gateway with the service (not owned) and the
    // UI's GrelmUI part, which becomes the current one.
    HybridGateway(ConnectionService* service, GrelmUI* ui);
    // Deletes the serverless gateway.
    ~HybridGateway() override;

    void search(Search* search) override;
    DownloadSources* newDownloadSources(Download* download) override;
    void publishFile(FileMeta* meta) override;
    bool reachUser(UserMeta* peer) override;
    // Both networks' settings and lists.
    void save() override;
    // The serverless gateway's init: the word filter, the own link, the
    // serverless settings.
    void init() override;
    const char* ownLink() override;

    // Both networks start (before the task thread) and stop (after it).
    void start();
    void stop();

    GrelmGateway* grelmGateway() const { return grelm_; }

private:
    GrelmGateway* grelm_;  // owned
};
