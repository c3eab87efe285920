// The console commands of the server network and of the combined search,
// and the message that carries a typed search to both networks. Each
// command is made with its word and help text only.
//
// Built so far: "vandrel" (the server-network switch), "g" (the status of
// both networks), "s" (the combined search, whose serverless part runs),
// "vr" (the serverless results) and "d" (a result downloaded). The server
// list, connection and search commands act on the server pool and the
// server connection, which come with the server network; until then they
// do nothing.
//
// Threads: every execute and every message runs on the task thread.
#pragma once

#include "app/messageq.h"
#include "app/servant.h"

class FileMeta;
class ResultCallback;
class ServiceSearch;
class HybridClient;

// "g"
class GetVandrelStatsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "glist [url]"
class VandrelGetServerListSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vm"
class VandrelPrintServerListSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "n ip [port]"
class VandrelAddServerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "b [number]"
class VandrelRemoveServerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "c [number]"
class VandrelConnectServerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "x"
class VandrelDisconnectServerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "auto (+|-)"
class VandrelSetAutoconnectServerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vandrel (enable|disable)": "+" or a word starting "enabl" switches the
// server network on, "-" or one starting "disab" off (case-sensitive);
// another word prints "Invalid syntax."; then the state line.
class VandrelEnableDisableVaSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vr [n]": result n (from 1) in detail, else the whole list as a table.
class ViewVandrelResultsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "d n": result n (from 1) becomes a download into the incoming folder.
class VandrelDownloadSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;

    // Result n (from 1) of the application's results as a download's
    // record: its tags without those that steer local downloads, its
    // DescID as the file hash. False for no such result.
    static bool downloadRecord(HybridClient* app, int n, FileMeta* out);
};

// "s word [word [word [word]]]": the first word (at least 3 characters) is
// the keyword; each further word of 3 or more characters a text term; the
// last word that starts with '-' also names the file type. Empties the
// results and posts a HybridSearchMQM.
class HybridSearchSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// One typed search for both networks: the serverless part starts through
// the serverless gateway with the callback (null: none is told). The server
// part comes with the server connection. Holds a reference on the search;
// the callback is not owned.
class HybridSearchMQM : public MessageQMessage {
public:
    HybridSearchMQM(ServiceSearch* search, ResultCallback* callback);
    ~HybridSearchMQM() override;
    void execute() override;

    ServiceSearch* search() const { return search_; }

private:
    ServiceSearch* search_;
    ResultCallback* callback_;
};
