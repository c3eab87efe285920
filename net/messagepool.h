// Private messages: short texts two clients send each other over their
// client-to-client connection.
//   78  string16 text (a receiver keeps at most kMaxTextBytes of it)
//   83  no payload: the receiver does not take private messages from the
//       sender
// The friend handler reads both opcodes and calls receive and peerRefused;
// a false receive is answered with 83 by that handler.
//
// MessagePool is the one process-wide pool of MessageSessions, one per peer
// that has written to this client (or that a MessageOtherMQM named), in
// creation order. The pool is a connection listener (the friend handler
// appends it), so its sessions follow their peer's connection and report
// every change of state and every received text to the current TransferUI.
//
// BOUNDS: a session that has failed or closed (state 3 or 4) and holds no
// connection is removed at the next connection end or failed dial (after
// its last report: a UI keeps no session past it), and at most kMaxSessions
// exist; with that many, a text from a new sender is refused (answered 83,
// not shown), while the peers that have a session go on writing.
//
// WHO WROTE: a session is found by user hash and the address the sender's
// socket was seen from (or, without a hash, by address and port), so a
// hash that peers pass around cannot put a text into another peer's
// session. Texts reach the UI through printableText, so a peer's text
// cannot carry control characters to the console.
//
// REFERENCES: a session holds at most one reference on its connection,
// taken when it takes the connection and given back when it gives the
// connection up for another one. When the connection ends it is only
// forgotten: the connection is going anyway.
//
// Threads: everything runs on the task thread (the friend handler, the
// connection events and the queued message). The pool list's mutex guards
// the list and its lookups; each session's mutex guards its connection
// pointer against sendText.
#pragma once

#include <cstdint>

#include "app/messageq.h"
#include "base/list.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "zumin/threads/linux/mutex.h"

class ConnectionInterface;

class MessageSession {
public:
    enum : int32_t { kConnected = 0, kWaiting = 1, kFailed = 3, kClosed = 4 };

    // A copy of the peer, no connection, waiting.
    explicit MessageSession(const UserMeta& peer);
    // The connection is not touched: at exit the socket pool has gone.
    ~MessageSession();
    MessageSession(const MessageSession&) = delete;
    MessageSession& operator=(const MessageSession&) = delete;

    // Asks the process-wide connection service for a connection to the
    // peer (no keep-alive, no local port): an existing one (result 0) is
    // taken, connected; result 1 (dial queued or call-back asked) waits;
    // anything else (or no service) fails.
    void connect();
    // A 78 frame with the text on the connection while connected; false
    // otherwise, and for a null text or one without a string16 form.
    bool sendText(const char* text);

    // Connection events, from the pool.
    // A waiting session takes a connection to its peer, with the peer's
    // current tags.
    void onConnectionAdded(ConnectionInterface* connection);
    // Its own connection ended: forgotten, closed.
    void onConnectionRemoved(ConnectionInterface* connection);
    // The same user could not be reached: failed, whatever the state.
    void onCantConnect(UserMeta* peer);

    // The peer answered 83: failed, "Is not accepting calls." told.
    void refused();

    int32_t state() const { return state_; }
    const UserMeta& peer() const { return peer_; }
    // Null when there is none; no reference is taken for the caller.
    ConnectionInterface* connection();

private:
    // Under mutex_: gives back the held reference and takes one on the new
    // connection, unless it is the one already held.
    void takeConnection(ConnectionInterface* connection);
    void reportChanged();

    zu_mutex mutex_;
    ConnectionInterface* connection_ = nullptr;  // guarded by mutex_; one reference held
    int32_t state_ = kWaiting;
    UserMeta peer_;
};

class MessagePool : public ConnectionEventHandler {
public:
    // The bytes of a 78 text a receiver keeps.
    enum : unsigned { kMaxTextBytes = 200 };
    // Sessions at most: nobody chats with a thousand peers at once, and a
    // session holds a few hundred bytes.
    enum : int { kMaxSessions = 1000 };
    // What the pool reports for a peer that answered 83.
    static constexpr char kNotAccepting[] = "Is not accepting calls.";

    MessagePool() = default;
    // Deletes every session.
    ~MessagePool();
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // The process-wide pool, built before main.
    static MessagePool& instance();

    // A 78 from a connected sender (its record, whose address is where its
    // socket was seen from). False, and nothing shown, when "pmAllow"
    // refuses it (1; 2 and the sender is no friend) or the sender has no
    // session and kMaxSessions exist; else the sender's session is found or
    // made and connected, the text reported, true.
    bool receive(UserMeta* sender, const char* text);
    // An 83 from the sender: every session of that peer fails.
    void peerRefused(UserMeta* sender);
    // The peer's session, made for a copy of it when there is none; in
    // both cases connected anew. Null when a new one would pass
    // kMaxSessions.
    MessageSession* getSession(const UserMeta* peer);
    // The first session of that peer (see WHO WROTE above), or null.
    MessageSession* findSession(const UserMeta* peer);

    // ConnectionEventHandler: each session's operation of the same name,
    // in list order.
    void connectionAdded(ConnectionInterface* connection) override;
    void connectionRemoved(ConnectionInterface* connection) override;
    void cantConnect(UserMeta* peer) override;

    // MessageSession*, in creation order; walkers hold its mutex.
    LLsafe& sessions() { return sessions_; }

private:
    // Deletes the sessions that failed or closed and hold no connection.
    void removeEnded();

    LLsafe sessions_;  // owned sessions
};

// Opens (or finds) the session of a peer and tells the UI. Nothing in the
// client posts it.
class MessageOtherMQM : public MessageQMessage {
public:
    explicit MessageOtherMQM(const UserMeta& peer) : peer_(peer) {}
    void execute() override;

    const UserMeta& peer() const { return peer_; }

private:
    UserMeta peer_;
};

// The private-message writer of the transfer protocol: opcode 78 and the
// text as string16. Nothing for a null connection or text, or for a text
// of 65,535 bytes or more (no string16 form).
void sendPrivateMessage(ConnectionInterface* connection, const char* text);
