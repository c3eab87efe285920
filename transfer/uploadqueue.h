// UploadQueue: the peers waiting for an upload, one group per requested
// file. So far only what the shared-file store asks of it; the groups, the
// ranks and "uploadq.dat" come with the uploads.
//
// A member of the upload pool; used on the task thread.
#pragma once

#include "base/hash128.h"

class UploadQueue {
public:
    UploadQueue() = default;
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Sets the priority of the file's group when there is one; the
    // threshold stays. No group exists yet: nothing.
    void setGroupPriority(const Hash128& hash, int priority);
};
