// Messages of the server network for the task thread: connect to a server
// (or to the best known ones), disconnect, try the next server of an
// attempt, send a search, reset the search busy flag and add a server.
// Each runs once and is deleted by the queue; they reach the pool through
// the current gateway and do nothing without one.
#pragma once

#include <cstdint>

#include "app/messageq.h"

class MessageQ;
class Search;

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

// ServerPool::tryNext: the attempt moves on after a failed server.
class VandrelTryNextMessage : public MessageQMessage {
public:
    void execute() override;
};

// ServerPool::searchServer with the search as a file search; holds one
// reference on it until it is deleted.
class VandrelSearchMessage : public MessageQMessage {
public:
    explicit VandrelSearchMessage(Search* search);
    ~VandrelSearchMessage() override;
    void execute() override;

protected:
    Search* search_;  // one reference
};

// The same as a user search.
class VandrelSearchUserMessage : public VandrelSearchMessage {
public:
    using VandrelSearchMessage::VandrelSearchMessage;
    void execute() override;
};

// ServerPool::exSearch: the search by UDP at the next other server, as a
// file search or a user search. Nothing posts these.
class VandrelExSearchMessage : public VandrelSearchMessage {
public:
    using VandrelSearchMessage::VandrelSearchMessage;
    void execute() override;
};

class VandrelExSearchUserMessage : public VandrelSearchMessage {
public:
    using VandrelSearchMessage::VandrelSearchMessage;
    void execute() override;
};

// Lowers the gateway's busy counter; the last one pending clears the flag.
class VandrelResetBusyFlag : public MessageQMessage {
public:
    void execute() override;
};

// ServerPool::addServer with notification.
class VandrelAddServerMQM : public MessageQMessage {
public:
    VandrelAddServerMQM(uint32_t address, int port) : address_(address), port_(port) {}
    void execute() override;

private:
    uint32_t address_;
    int port_;
};

// Posts to the test's queue when one is set, else to the application's
// (delay in ms); false, and the message deleted, when there is neither.
bool postVandrelMessage(MessageQMessage* message, int32_t delayMs);
// A queue of the test's own (null: the application's again). Not owned.
void setVandrelMessageQueue(MessageQ* queue);
