/*
 * Runs one completion, then requests the stop even without a download.
 */
#include "transfer/completionthread.h"

#include "transfer/download.h"

void CompleteFileThread::runOnce() {
    if (download_) download_->finishCompletion();
    requestStop();
}
