// The command interpreter. Servant keeps the command objects in two lists,
// the command list and the master list (consulted first, only in master
// mode), and runs a command line by offering it to them in registration
// order until one accepts it: the first object with the line's word wins.
// ServantCommand is the base of every console command: its word, its help
// text and execute(). CommandMQM and DoCmdMsg carry lines to the task
// thread.
//
// Threads: doCommand() and every execute() run on the task thread, one at a
// time, so commands need no lock against the protocol tasks. The console
// thread posts a line, then waits for the done flag; the run flag ends the
// main loop. Both flags are written by one thread and read by another
// (atomic). The lists are filled while the application is built, before
// the task thread starts, and not changed afterwards. The servant owns the
// command objects of both lists.
#pragma once

#include <atomic>
#include <memory>

#include "app/messageq.h"
#include "app/pageviewer.h"
#include "app/usercommand.h"
#include "base/list.h"
#include "zumin/error.h"
#include "zumin/string/zustring.h"

class ServantCommand {
public:
    // help may be empty: the command is then left out of the help listing.
    ServantCommand(const char* word, const char* help);
    ServantCommand(const ServantCommand&) = delete;
    ServantCommand& operator=(const ServantCommand&) = delete;

    // Virtual operations in the system's order.
    virtual void execute(UserCommand& command) = 0;
    virtual ~ServantCommand();
    // When the line's word is this command's word (ASCII letters folded):
    // execute() and true; else false.
    virtual bool tryExecute(UserCommand& command);

    const zu_str& word() const { return word_; }
    const zu_str& help() const { return help_; }

    // The answer of a command whose work is not built yet: one text (key
    // "notAvailable") for all of them, so a user never mistakes silence
    // for success.
    static void printNotAvailable();

protected:
    zu_str word_;
    zu_str help_;
};

class Servant {
public:
    // Empty lists, master mode off, prompt "> ", run flag set.
    Servant();
    Servant(const Servant&) = delete;
    Servant& operator=(const Servant&) = delete;

    // Virtual operations in the system's order.
    // Deletes the command objects of both lists.
    virtual ~Servant();
    // A line no command accepted: the unknown-command text.
    virtual void unknownCommand(const char* line);
    // Prints "<question>?(y or n): " and reads one console line: true when
    // it starts with y or Y.
    virtual bool askYesNo(const char* question);

    // Runs one command line (task thread): the master list first in master
    // mode, then the command list; the unknown-command text when no command
    // accepts a non-empty line; then the done flag is set.
    void doCommand(const char* line, CommandSource source = CommandSource::program);
    // The heading and the help text of every listed command that has one,
    // in registration order; the master list is never listed.
    void printHelp();
    // One console step (main thread): the prompt, one line, and the line run
    // on the task thread while this thread waits for it. A line that is
    // exactly "q" is answered here. A line past 254 characters is refused
    // whole ("lineTooLong"). The end of standard input clears the run flag:
    // nobody is left to type.
    void processConsoleLine();
    // Posts the line as a CommandMQM and waits until it has run, acting on
    // stop signals meanwhile (main thread).
    void runAndWait(const char* line, CommandSource source);

    // How the console's waits act on a stop signal: the client's start-up
    // installs a taker that waits at most ms milliseconds for one and, when
    // one came, starts the shut-down. Until then a wait only looks at the
    // done flag. Set once, before the console is read.
    using StopSignalTaker = void (*)(int ms);
    static void setStopSignalTaker(StopSignalTaker taker);

    // Registration (while the application is built). The servant takes the
    // object; null is ignored.
    void addCommand(ServantCommand* command);
    void addMasterCommand(ServantCommand* command);
    LL& commands() { return commands_; }
    LL& masterCommands() { return masterCommands_; }

    bool isMaster() const { return master_.load(); }
    void setMaster(bool on) { master_.store(on); }
    bool isRunning() const { return running_.load(); }
    void setRunning(bool on) { running_.store(on); }
    bool isDone() const { return done_.load(); }
    void setDone(bool on) { done_.store(on); }
    const zu_str& prompt() const { return prompt_; }
    PageViewer& pager() { return pager_; }

private:
    std::atomic<bool> done_{false};
    LL commands_;        // ServantCommand*, owned
    LL masterCommands_;  // ServantCommand*, owned
    std::atomic<bool> master_{false};
    zu_str prompt_;
    std::atomic<bool> running_{true};
    PageViewer pager_;
};

// A command line for the task thread: runs it through the current
// application's interpreter.
class CommandMQM : public MessageQMessage {
public:
    explicit CommandMQM(const char* line, CommandSource source = CommandSource::program);
    void execute() override;

private:
    zu_secureStr line_;  // may hold a password
    CommandSource source_;
};

// A command line whose poster may wait for it: done (when given) is set
// once the line has run.
class DoCmdMsg : public MessageQMessage {
public:
    DoCmdMsg(const char* line, std::shared_ptr<std::atomic<bool>> done);
    void execute() override;

private:
    zu_secureStr line_;
    std::shared_ptr<std::atomic<bool>> done_;
};

// Formats a command line (the whole text, no length limit) and posts it to
// the current application; false when there is none.
bool postCommand(const char* format, ...) ZU_PRINTF(1, 2);
// The same, then waits in 1-second steps until the line has run. On the
// task thread the line runs at once (waiting there would wait for itself).
// False when there is no application or it stopped before running the line.
bool runCommandAndWait(const char* format, ...) ZU_PRINTF(1, 2);
