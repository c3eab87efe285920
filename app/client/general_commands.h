// The general console commands: "?" and "help" (the help listing, paged),
// "master", "q", "echo", "verbose", "lines" and "ver"; PrintHelpSC is the
// help listing without the pager, which nothing registers. Each runs on the
// task thread, reaches the interpreter that runs it through the typed line
// (or the current application) and prints through the current UI.
#pragma once

#include "app/servant.h"

// Collects the help listing and a line with the documentation address in
// the pager, which the console shows once the command has finished.
class VandrelHelpSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

class PrintHelpSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "master -..." turns master mode off; "master" with anything else, or
// alone, turns it on.
class SetMasterSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// Clears the run flag. A line typed at the console asks first; a "q" from
// the command line or a remote front end never waits on console input.
class QuitSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

class EchoSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "verbose -..." off, anything else on.
class SetVerboseSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "lines n" sets the pager's lines per page (no range check); without a
// number it prints the current value.
class SetScreenLinesSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

class VersionSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};
