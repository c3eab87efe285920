/*
 * Carries requests for the server network from whichever code posts them to the current gateway
 * and its pool. postVandrelMessage picks the queue, and the message's execute later looks up the
 * gateway afresh, so the pool used is the one present at run time, not at posting time. What a
 * message holds is given back in its destructor, so it is also freed when the message is deleted
 * unrun.
 */
#include "servernet/vandrelmessages.h"

#include <atomic>

#include "app/application.h"
#include "meta/search.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"

VandrelConnectMQM::VandrelConnectMQM(ServerAddress* server) : server_(server) {}

VandrelConnectMQM::~VandrelConnectMQM() { delete server_; }

void VandrelConnectMQM::execute() {
    VandrelGateway* gateway = VandrelGateway::current();
    ServerPool* pool = gateway ? gateway->pool() : nullptr;
    // Leaving before server_ is cleared keeps the record with the message, whose destructor then
    // frees it.
    if (!pool) return;
    ServerAddress* server = server_;
    // Cleared before the hand-over, or the destructor would delete a record the pool has taken.
    server_ = nullptr;
    pool->connect(server);
}

void VandrelDisconnectMQM::execute() {
    VandrelGateway* gateway = VandrelGateway::current();
    if (ServerPool* pool = gateway ? gateway->pool() : nullptr) pool->disconnect();
}

namespace {

std::atomic<MessageQ*> testQueue{nullptr};

ServerPool* currentPool() {
    VandrelGateway* gateway = VandrelGateway::current();
    return gateway ? gateway->pool() : nullptr;
}

} // namespace

bool postVandrelMessage(MessageQMessage* message, int32_t delayMs) {
    // Loaded once, so the null check and the post use the same pointer even if another thread
    // swaps the queue.
    if (MessageQ* queue = testQueue.load()) {
        queue->post(message, delayMs);
        return true;
    }
    return postMessage(message, delayMs);
}

void setVandrelMessageQueue(MessageQ* queue) { testQueue.store(queue); }

void VandrelTryNextMessage::execute() {
    if (ServerPool* pool = currentPool()) pool->tryNext();
}

VandrelSearchMessage::VandrelSearchMessage(Search* search) : search_(search) {
    // Keeps the search alive while the message waits in the queue.
    if (search_) search_->retain();
}

VandrelSearchMessage::~VandrelSearchMessage() {
    if (search_) search_->release();
}

void VandrelSearchMessage::execute() {
    if (ServerPool* pool = currentPool()) pool->searchServer(search_, true);
}

void VandrelSearchUserMessage::execute() {
    if (ServerPool* pool = currentPool()) pool->searchServer(search_, false);
}

void VandrelExSearchMessage::execute() {
    if (ServerPool* pool = currentPool()) pool->exSearch(search_, true);
}

void VandrelExSearchUserMessage::execute() {
    if (ServerPool* pool = currentPool()) pool->exSearch(search_, false);
}

void VandrelResetBusyFlag::execute() {
    // Needs only the gateway, so the reset happens even when there is no pool.
    if (VandrelGateway* gateway = VandrelGateway::current()) gateway->busyReset();
}

void VandrelAddServerMQM::execute() {
    if (ServerPool* pool = currentPool()) pool->addServer(address_, port_, true);
}
