#include "transfer/founddownload.h"

#include "transfer/dlpool.h"

FoundDownload::FoundDownload(const Hash128& hash) : download_(DLPool::instance().findDownload(hash)) {}

// g++ 12 at -O2 guesses RefCounter's own destructor behind the virtual call
// in release and reports the guess as a delete at offset 8; the object goes
// through its virtual (most derived) destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
FoundDownload::~FoundDownload() {
    if (download_) download_->release();
}
#pragma GCC diagnostic pop
