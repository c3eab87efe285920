/*
 * Forwards each call to the server network's gateway, the serverless one, or both. Where both take
 * part as statements, the server network goes first, at shutdown too. Neither pointer is checked,
 * because both are set in the constructor and deleted only in the destructor.
 */
#include "servernet/hybridgateway.h"

#include "meta/usermeta.h"
#include "servernet/sourcefinders.h"
#include "servernet/vandrelgateway.h"
#include "serverless/grelmgateway.h"

HybridGateway::HybridGateway(ConnectionService* service, GrelmUI* ui)
    : vandrel_(new VandrelGateway(service)), grelm_(new GrelmGateway(service, ui)) {}

HybridGateway::~HybridGateway() {
    delete vandrel_;
    delete grelm_;
}

void HybridGateway::search(Search* search) {
    vandrel_->search(search);
    grelm_->search(search);
}

DownloadSources* HybridGateway::newDownloadSources(Download* download) {
    // The combined finder is given one finder from each network. C++ leaves the order of the two
    // argument calls open, so neither may depend on the other having run.
    return new HybridDownloadSources(vandrel_->newDownloadSources(download), grelm_->newDownloadSources(download));
}

void HybridGateway::publishFile(FileMeta* meta) { grelm_->publishFile(meta); }

void HybridGateway::publishAll() { vandrel_->publishAll(); }

bool HybridGateway::reachUser(UserMeta* peer) {
    if (!peer) return false;
    // A user known through a server (an id from it and the server's
    // address), or known by nothing but its address, goes through the
    // server network; the chosen network's answer stands.
    const bool throughServer = (peer->address() > 1 && peer->secondAddress() != 0) || peer->userHash().isZero();
    // With address 5, a second address and a hash, the server network is asked; with address 1 and
    // a hash, the serverless one. A false answer is not retried on the other network.
    return throughServer ? vandrel_->reachUser(peer) : grelm_->reachUser(peer);
}

void HybridGateway::addServer(uint32_t ipv4, uint16_t port) { vandrel_->addServer(ipv4, port); }

bool HybridGateway::currentServer(uint32_t& ipv4, uint16_t& port) {
    return vandrel_->currentServer(ipv4, port);
}

void HybridGateway::save() {
    vandrel_->save();
    grelm_->save();
}

void HybridGateway::init() {
    vandrel_->init();
    grelm_->init();
}

const char* HybridGateway::ownLink() { return grelm_->ownLink(); }

void HybridGateway::start() {
    vandrel_->start();
    grelm_->start();
}

void HybridGateway::stop() {
    vandrel_->stop();
    grelm_->stop();
}
