// CompleteFileThread: the worker thread on which a download's completion
// runs, so that joining and hashing a large file never blocks the task
// thread. Embedded in its download; started once per completion, it runs
// the download's finishCompletion once and stops.
#pragma once

#include "base/thread.h"

class Download;

class CompleteFileThread : public Thread {
public:
    // download: the owner (not owned); none runs nothing.
    explicit CompleteFileThread(Download* download = nullptr) : download_(download) {
        setOwnerDeletes();
    }

    void runOnce() override;

private:
    Download* download_;
};
