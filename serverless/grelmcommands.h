// The console commands of the serverless network, the serverless search
// message and the status block of "g".
//
// Built so far: every command class as the command table makes it (word
// and help text), the serverless search command with its message, and the
// status block. The other commands act on the contact table, the booter,
// the firewall test and the buddy list, which come with the serverless
// network; until then they do nothing.
//
// Threads: every execute and every message runs on the task thread.
#pragma once

#include "app/messageq.h"
#include "app/servant.h"

class ResultCallback;
class ServiceSearch;

// "boot ip port"
class BootstrapSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "retest"
class RetestFirewallSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "upnp"
class UPnPTestSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "uport [port]"
class SetGrelmPortSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vc"
class ViewContactsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vbud"
class ViewBuddiesSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "fbud ip port"
class ForceBuddySC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "dir" (master mode)
class ViewDirectorySC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "verify ip port" (master mode)
class UDPVerifySC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// A serverless-only search: up to four words. The first, when longer than
// 2 characters, is the keyword; each further word longer than 2 characters
// adds a text filter, and the last word that starts with '-' a type filter
// (special tag 3) with the rest of the word; both lower-cased. Posts a
// GrelmSearchMessage without callback; a shorter first word prints the
// "searchTooShort" text and posts nothing.
class GrelmSearchSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// Starts the search through the gateway with node count 0 (a null
// callback: the current serverless UI's). The message holds a reference on
// the search; the callback is not owned.
class GrelmSearchMessage : public MessageQMessage {
public:
    GrelmSearchMessage(ServiceSearch* search, ResultCallback* callback);
    ~GrelmSearchMessage() override;
    void execute() override;

    ServiceSearch* search() const { return search_; }

private:
    ServiceSearch* search_;
    ResultCallback* callback_;
};

// "(open)", "(firewalled)" or "(unclear)"; "ID: %s" with the own node id;
// "%s:%d  (%s:%d)\n" with the own address and door port and the buddy's;
// "Users: %u   Files: %u" with the estimates.
void printGrelmStatus();
