/*
 * Turns file records into hash-and-size requests and queues them in arrival order, scanning the
 * whole queue before each append.
 */
#include "servernet/sourcerequest.h"

#include <algorithm>

#include "meta/filemeta.h"

bool SourceRequestQueue::requestFor(const FileMeta* meta, SourceRequest& out) {
    if (!meta) return false;
    out.hash = meta->fileHash();
    out.size = meta->size();
    return true;
}

bool SourceRequestQueue::push(const FileMeta* meta) {
    SourceRequest request;
    return requestFor(meta, request) && push(request);
}

bool SourceRequestQueue::push(const SourceRequest& request) {
    if (std::find(queue_.begin(), queue_.end(), request) != queue_.end()) return false;
    queue_.push_back(request);
    return true;
}

// A negative n drops nothing, and an n past the end empties the queue.
void SourceRequestQueue::dropFront(int n) {
    while (n-- > 0 && !queue_.empty()) queue_.pop_front();
}
