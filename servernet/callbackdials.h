// CallbackDials: the dials this client makes because its server asked it
// to call a peer (0x35). Once such a dial is greeted, the peer hears this
// client's identity change (0x4D, u32 address, u32 second address) naming
// the id the server gave this client, so that the peer that asked for the
// call-back can tell which of its low-id sources it reached.
//
// Bounds: a dial waits at most kDialMs for its connection and at most
// kMaxDials wait (the oldest goes first); the call-back pace of the server
// connection (one dial per address per 10 s) keeps them fewer still.
//
// One process-wide instance, registered as a listener of the connection
// service that a dial was made on. Times are ExServerAnnex::now()
// milliseconds. Task thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "net/connectionservice.h"

class CallbackDials : public ConnectionEventHandler {
public:
    static constexpr int64_t kDialMs = 60000;
    static constexpr size_t kMaxDials = 64;

    static CallbackDials& instance();

    // A dial to address:port was queued on the service; when it is
    // greeted the peer is sent identityAddress.
    void dialled(ConnectionService* service, uint32_t address, uint16_t port, uint32_t identityAddress);

    // Virtual operations in the system's order.
    void connectionAdded(ConnectionInterface* connection) override;
    void connectionRemoved(ConnectionInterface* connection) override;
    void cantConnect(UserMeta* peer) override;

    // The identity change on the connection: identityAddress, then this
    // client's own second address.
    static void sendIdentity(ConnectionInterface* connection, uint32_t identityAddress);
    // What a client tells the peer it calls back: the server-given id when
    // it is a low id, else its own address (the id when none is known).
    static uint32_t identityAddress(uint32_t clientId);

    size_t waiting() const { return dials_.size(); }
    void clear() { dials_.clear(); }

private:
    struct Dial {
        uint32_t address;
        uint16_t port;
        uint32_t identityAddress;
        int64_t at;  // ms
    };
    std::deque<Dial> dials_;  // oldest first
};
