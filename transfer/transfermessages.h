// Messages of the transfer subsystem, run once on the task thread and then
// deleted by the queue. Each carries counted references on what it names,
// so that the objects live until the message has run.
//
// So far only what the hash thread posts.
#pragma once

#include "app/messageq.h"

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
