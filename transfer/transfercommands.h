// The console commands of the transfer subsystem: sharing folders,
// viewing and changing downloads, uploads and the upload queue, and setting
// the transfer options. Each is made with its word and help text only.
//
// Built so far: "pral" and "fral", which set who may send private messages
// and view the shared folders. The others act on the downloads, uploads,
// upload queue and shared-folder listings that come with the transfers;
// until then they do nothing.
//
// Threads: every execute runs on the task thread.
#pragma once

#include "app/servant.h"

// "a folder"
class AddSharedDirSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "a+ folder"
class AddSharedDirSubSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "adds hash location"
class AddSourceSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "dld"
class DLDetailSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "dllink link"
class DownloadFromLinkSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "dumax [down up]"
class SetDownUpSpeedSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "fral [n]"
class SetFriendAllowSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "horde [-]"
class SetHordeSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "in [folder]"
class SetIncomingDirSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "line [speed]"
class SetLineDownSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "m n option"
class ModifyDLSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "pral [n]"
class SetPriMsgAllowSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "refresh [name]"
class RefreshSharedDirsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "save [-]"
class SetSaveCorruptedSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "space"
class ViewSpaceSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "sup"
class SetUploadPrioritySC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "temp [folder]"
class SetTempDirSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "u n"
class UnshareDirSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vd"
class ViewDownloadsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vf [n]"
class ViewSharedFilesSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vpart"
class ViewPartnersSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vups"
class ViewUploadSlotsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vq [summary | verbose]"
class ViewUploadQSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vs"
class ViewSharedDirSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vso"
class ViewSourceCrumbsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vu"
class ViewUploadsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "ups [n]"
class SetUploadSlotsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "ping n"
class PingPeerSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// "vg hash (master mode)"
class ViewGapsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};
