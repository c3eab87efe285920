// Messages of the transfer subsystem, run once on the task thread and then
// deleted by the queue. Each owns what it carries (copies, or counted
// references), so that the objects live until the message has run.
//
// So far what the hash thread posts and the two messages that start a
// download and add a source to one.
#pragma once

#include "app/messageq.h"
#include "base/hash128.h"
#include "meta/filemeta.h"
#include "zumin/string/zustring.h"

class AccessInterface;
class PartialFile;

// The hash thread verified a loaded partial file. Takes its own reference
// on the partial file and releases it when it has run (or is deleted
// unrun). The download that waits for the verification is told by the
// downloads; nothing more to do yet.
class PartialHashedMQM : public MessageQMessage {
public:
    PartialHashedMQM(PartialFile* partial, bool result);
    ~PartialHashedMQM() override;
    void execute() override;

    PartialFile* partialFile() const { return partial_; }
    bool result() const { return result_; }

private:
    PartialFile* partial_;
    bool result_;
};

// Starts a download of a copy of the record into the group (not owned; the
// store's, which outlives the queue) with the target folder. When the pool
// is already downloading or already has the file, "%s %s." is printed with
// the matching text and the file name.
class DownloadMQM : public MessageQMessage {
public:
    DownloadMQM(const FileMeta& record, AccessInterface* group, const char* folder);
    void execute() override;

    FileMeta& record() { return record_; }
    AccessInterface* group() const { return group_; }
    const zu_str& folder() const { return folder_; }

private:
    FileMeta record_;
    AccessInterface* group_;
    zu_str folder_;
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
