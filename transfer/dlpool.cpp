#include "transfer/dlpool.h"

namespace {

const bool kPoolBuilt = (DLPool::instance(), true);

} // namespace

DLPool& DLPool::instance() {
    static DLPool pool;
    return pool;
}

Download* DLPool::findDownload(const Hash128&) { return nullptr; }

void DLPool::reannounceAll() {}
