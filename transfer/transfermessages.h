// Messages of the transfer subsystem: work that must run on the task
// thread, or that one transfer component hands to another. Any thread may
// build and post one; each runs once on the task thread and is then
// deleted by the queue. Each owns what it carries: copies, or counted
// references taken by its constructor and given back by its destructor
// (also when it is deleted unrun).
#pragma once

#include <cstdint>

#include "app/messageq.h"
#include "base/hash128.h"
#include "meta/filemeta.h"
#include "meta/usermeta.h"
#include "zumin/string/zustring.h"

class AccessInterface;
class ConnectionInterface;
class Download;
class FileSourceInterface;
class PartialFile;

// DLPool::checkDiskSpace.
class CheckDiskSpaceMQM : public MessageQMessage {
public:
    void execute() override;
};

// DLPool::pickHighest.
class FigureHighestDLMQM : public MessageQMessage {
public:
    void execute() override;
};

// DLPool::ensureHighest.
class EnsureHighestDLMQM : public MessageQMessage {
public:
    void execute() override;
};

// The base of the messages that carry one download reference.
class DownloadRefMQM : public MessageQMessage {
public:
    // Takes a reference on the download (null: none).
    explicit DownloadRefMQM(Download* download);
    ~DownloadRefMQM() override;
    Download* download() const { return download_; }

protected:
    Download* download_;
};

// The download leaves the pool (DLPool::removeDownload).
class DownloadDoneMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadCancelMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadPauseMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadResumeMQM : public DownloadRefMQM {
public:
    using DownloadRefMQM::DownloadRefMQM;
    void execute() override;
};

class DownloadPriorityMQM : public DownloadRefMQM {
public:
    DownloadPriorityMQM(Download* download, int priority) : DownloadRefMQM(download), priority_(priority) {}
    void execute() override;

private:
    int priority_;
};

// A peer gave us an upload slot. Carries the connection the poster found
// for the peer, with one reference taken here; executing hands it to the
// pool, which gives exactly that reference back. A connection that has
// gone meanwhile is neither used nor released.
class OpenDLSlotMQM : public MessageQMessage {
public:
    OpenDLSlotMQM(const UserMeta& peer, ConnectionInterface* connection);
    // Unrun: the reference is given back while the connection lives.
    ~OpenDLSlotMQM() override;
    void execute() override;

    const UserMeta& peer() const { return peer_; }

private:
    void giveBack();

    UserMeta peer_;
    ConnectionInterface* connection_;  // one reference held, or null
};

// Starts a download of a copy of the record into the group (not owned; the
// store's, which outlives the queue) with the target folder. A record from
// outside (a peer, a server, a search result, a front end) loses its local
// control tags, handler-source tags included, before the pool sees it;
// only the user's own input keeps them. When the pool is already
// downloading or already has the file, "%s %s." is printed with the
// matching text and the file name.
class DownloadMQM : public MessageQMessage {
public:
    enum Origin { kFromOutside, kFromUser };

    DownloadMQM(const FileMeta& record, AccessInterface* group, const char* folder, Origin origin = kFromOutside);
    void execute() override;

    FileMeta& record() { return record_; }
    AccessInterface* group() const { return group_; }
    const zu_str& folder() const { return folder_; }
    Origin origin() const { return origin_; }

private:
    FileMeta record_;
    AccessInterface* group_;
    zu_str folder_;
    Origin origin_;
};

// Adds the location text (a "bcp://" peer link or a handler's location) as
// a source of the running download of the file; nothing when none runs.
class AddSourceMQM : public MessageQMessage {
public:
    AddSourceMQM(const Hash128& hash, const char* location);
    void execute() override;

    const Hash128& hash() const { return hash_; }
    const zu_str& location() const { return location_; }

private:
    Hash128 hash_;
    zu_str location_;
};

// Imports the folder into the temp folder when it is another one, then
// loads every partial download of the temp folder. The gateway runs it at
// once at load.
class LoadTempsMQM : public MessageQMessage {
public:
    explicit LoadTempsMQM(const char* folder) : folder_(folder ? folder : "") {}
    void execute() override;

private:
    zu_str folder_;
};

// The hash thread verified a loaded partial file: its download is told,
// with whether the gap list is empty. Holds a reference on the partial
// file and one on its download.
class PartialHashedMQM : public MessageQMessage {
public:
    PartialHashedMQM(PartialFile* partial, bool result);
    ~PartialHashedMQM() override;
    void execute() override;

    PartialFile* partialFile() const { return partial_; }
    bool result() const { return result_; }

private:
    void giveBack();

    PartialFile* partial_;
    Download* download_;
    bool result_;
};

// The peer (owned copy) as a source of the running download of the file.
class AddUserMetaSourceMQM : public MessageQMessage {
public:
    AddUserMetaSourceMQM(const Hash128& hash, UserMeta* peer) : hash_(hash), peer_(peer) {}  // takes the peer
    ~AddUserMetaSourceMQM() override;
    void execute() override;

private:
    Hash128 hash_;
    UserMeta* peer_;
};

// The upload pool's horde pass on or off; off also drops the highest mark.
class HordeChangeMQM : public MessageQMessage {
public:
    explicit HordeChangeMQM(bool on) : on_(on) {}
    void execute() override;

private:
    bool on_;
};

class SetUploadSlotsMQM : public MessageQMessage {
public:
    explicit SetUploadSlotsMQM(int count) : count_(count) {}
    void execute() override;

private:
    int count_;
};

// The folder (made canonical, when it can be listed) shared in the store.
class AddSharedDirMQM : public MessageQMessage {
public:
    AddSharedDirMQM(const char* path, bool recursive) : path_(path ? path : ""), recursive_(recursive) {}
    void execute() override;

private:
    zu_str path_;
    bool recursive_;
};

// The folder no longer shared, unless it is the incoming folder.
class UnSharedDirMQM : public MessageQMessage {
public:
    explicit UnSharedDirMQM(const char* path) : path_(path ? path : "") {}
    void execute() override;

private:
    zu_str path_;
};

class UploadCancelMQM : public MessageQMessage {
public:
    explicit UploadCancelMQM(const Hash128& hash) : hash_(hash) {}
    void execute() override;

private:
    Hash128 hash_;
};

class UploadPauseMQM : public MessageQMessage {
public:
    UploadPauseMQM(const Hash128& hash, bool paused) : hash_(hash), paused_(paused) {}
    void execute() override;

private:
    Hash128 hash_;
    bool paused_;
};

class SetDlDirMQM : public MessageQMessage {
public:
    explicit SetDlDirMQM(const char* path) : path_(path ? path : "") {}
    void execute() override;

private:
    zu_str path_;
};

// The crumbs a source offers that are still needed, and those it lacks
// that we have. Neither is owned.
class ShowNeededFromSourceMQM : public MessageQMessage {
public:
    ShowNeededFromSourceMQM(FileSourceInterface* source, Download* download) : source_(source), download_(download) {}
    void execute() override;

private:
    FileSourceInterface* source_;
    Download* download_;
};

// The crumbs still needed (not owned).
class ShowNeededStillMQM : public MessageQMessage {
public:
    explicit ShowNeededStillMQM(Download* download) : download_(download) {}
    void execute() override;

private:
    Download* download_;
};
