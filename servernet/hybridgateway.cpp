#include "servernet/hybridgateway.h"

#include "serverless/grelmgateway.h"

HybridGateway::HybridGateway(ConnectionService* service, GrelmUI* ui)
    : grelm_(new GrelmGateway(service, ui)) {}

HybridGateway::~HybridGateway() { delete grelm_; }

void HybridGateway::search(Search* search) { grelm_->search(search); }

DownloadSources* HybridGateway::newDownloadSources(Download*) { return nullptr; }

void HybridGateway::publishFile(FileMeta* meta) { grelm_->publishFile(meta); }

bool HybridGateway::reachUser(UserMeta* peer) { return grelm_->reachUser(peer); }

void HybridGateway::save() { grelm_->save(); }

void HybridGateway::init() { grelm_->init(); }

const char* HybridGateway::ownLink() { return grelm_->ownLink(); }

void HybridGateway::start() { grelm_->start(); }

void HybridGateway::stop() { grelm_->stop(); }
