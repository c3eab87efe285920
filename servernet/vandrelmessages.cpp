#include "servernet/vandrelmessages.h"

#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"

VandrelConnectMQM::VandrelConnectMQM(ServerAddress* server) : server_(server) {}

VandrelConnectMQM::~VandrelConnectMQM() { delete server_; }

void VandrelConnectMQM::execute() {
    VandrelGateway* gateway = VandrelGateway::current();
    ServerPool* pool = gateway ? gateway->pool() : nullptr;
    if (!pool) return;
    ServerAddress* server = server_;
    server_ = nullptr;
    pool->connect(server);
}

void VandrelDisconnectMQM::execute() {
    VandrelGateway* gateway = VandrelGateway::current();
    if (ServerPool* pool = gateway ? gateway->pool() : nullptr) pool->disconnect();
}
