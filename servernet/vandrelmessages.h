// Messages of the server network that the commands and the remote front
// end post for the task thread: connect to a server (or to the best known
// ones) and disconnect. Each runs once and is deleted by the queue.
#pragma once

#include <cstdint>

#include "app/messageq.h"

// The 8-byte server record a connect request names: IPv4 address (four
// bytes in wire order) and TCP port.
struct ServerAddress {
    uint32_t address = 0;
    uint32_t port = 0;
};

// ServerPool::connect with the server, or with none: the best known
// servers. The message owns the record until it hands it to the pool.
class VandrelConnectMQM : public MessageQMessage {
public:
    explicit VandrelConnectMQM(ServerAddress* server);
    ~VandrelConnectMQM() override;
    void execute() override;

    const ServerAddress* server() const { return server_; }

private:
    ServerAddress* server_;  // owned; null: the best servers
};

// ServerPool::disconnect.
class VandrelDisconnectMQM : public MessageQMessage {
public:
    void execute() override;
};
