// TCPDoor: a listening socket in the socket pool. Each active round it
// accepts at most one connection, keeps it when the subclass allows
// (acceptAllowed) and the IP blacklist lets its peer in, and has the
// subclass build the connection around the socket (newConnection), which
// then joins the pool. A refused connection is closed at once.
//
// A door without a socket prints "TCPDoor: socket NULL" and removes itself
// in its first active round; one whose listening socket reports an error
// removes itself. The pool deletes it at the end of that round, so an owner
// that keeps a pointer to its door registers it with watchedBy: the pointer
// is cleared when the door is deleted, and the owner never uses a deleted
// door.
//
// Threads: task thread only (listen runs where the owner builds the door,
// before the pool knows it).
#pragma once

#include "net/connection.h"

class TCPDoor : public ClockedConnection {
public:
    // No socket until listen.
    explicit TCPDoor(int port);
    // Clears the owner's pointer (watchedBy) when it still names this door.
    ~TCPDoor() override;

    // Virtual operations in the system's order: those of Connection ...
    // True when a connection was accepted, kept or not.
    bool doTask() override;
    // Remembers the pool even without a socket, so that a door that cannot
    // listen can still remove itself.
    bool attach(SocketPool* pool) override;
    const char* describe(zu_str& text) override;  // "TCPDoor"
    // ... then its own.
    // Whether an incoming connection may be kept. Here: always.
    virtual bool acceptAllowed();
    // Builds the connection around an accepted, non-blocking socket, which
    // it then owns.
    virtual Connection* newConnection(zu_socket* socket) = 0;

    // Listens on the port (wait passes to a proxy). False at once with a
    // socket already or without a TCP/IP protocol object; on a failure
    // "TCPDoor: can't listen on port %d: %s" is printed as an error.
    bool listen(int wait);
    int port() const { return port_; }
    // holder: the owner's pointer to this door, set to null when the door
    // is deleted (by the pool or by anyone). Null stops the watching.
    void watchedBy(TCPDoor** holder) { holder_ = holder; }

protected:
    int32_t port_;
    // Set by a subclass whose port outgoing sockets also bind: the listening
    // socket then shares its port (SO_REUSEPORT).
    bool reusePort_ = false;
    TCPDoor** holder_ = nullptr;
};
