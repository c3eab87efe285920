// The console commands of the connection service: "port" (moves the
// listening door at once), "name" (the own name), "vp" (the connections)
// and "mcon" (the most connections). Each holds the service it works on
// (not owned); the own identity is the process-wide one.
//
// Threads: every execute runs on the task thread (the interpreter's).
#pragma once

#include "app/servant.h"

class ConnectionService;

// "port [n]": without a number the door port; above 65535 (or beyond 32
// bits) "Invalid Arguments"; else, a negative number as 0 (0 closes the
// door), setDoorPort at once and "%d --> %d" with the old and new port,
// printed only when the door moved (a busy port prints the service's error
// alone).
class SetDoorPortSC : public ServantCommand {
public:
    SetDoorPortSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

// "name word": the word (a quoted one may hold blanks) becomes the name and
// the display name; without one, or with an empty one, the error "Invalid
// arguments.".
class SetNameSC : public ServantCommand {
public:
    SetNameSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

// "vp": the pager started, then the service's listing of its connections
// (the pool's members in master mode).
class ViewPeersSC : public ServantCommand {
public:
    ViewPeersSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

// "mcon [n]": a number of 1 or more becomes the maximum ("Done."); below 1
// (or beyond 32 bits) "Invalid Arguments" and nothing changes; without a
// number the current maximum.
class SetMaxConnectionsSC : public ServantCommand {
public:
    SetMaxConnectionsSC(const char* word, const char* help, ConnectionService* service)
        : ServantCommand(word, help), service_(service) {}
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};
