// The friend commands of the console: "gfr" (list friends, view or fetch a
// friend's folders and files, download one of them), "afr" (add the peer of
// a live connection), "afri" (add by typed address and port) and "rfr"
// (remove). They work on the process-wide friend list; "afr" and "afri"
// hold the connection service (not owned).
//
// Threads: every execute runs on the task thread (the interpreter's).
#pragma once

#include "app/servant.h"

class ConnectionService;

// "gfr", "gfr f [r]", "gfr f d [r]", "gfr f d n": numbers count from 1;
// "r" ignores the cache. The download of file n goes to the incoming
// folder with the friend as its source.
class GetFriendSC : public ServantCommand {
public:
    GetFriendSC(const char* word, const char* help) : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};

// "afr n": the peer of live connection n (the order of "vp"), with the
// address its socket was seen from. An index without a connection does
// nothing; no number prints "invalid peer index:".
class AddFriendPeerSC : public ServantCommand {
public:
    AddFriendPeerSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

// "afri a.b.c.d port": a friend at that address and door port, its user
// hash learnt when it first connects from there.
class AddFriendSC : public ServantCommand {
public:
    AddFriendSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

// "rfr n": removes friend n; prints nothing.
class RemoveFriendSC : public ServantCommand {
public:
    RemoveFriendSC(const char* word, const char* help) : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};
