#include "transfer/uploadpool.h"

#include "transfer/transferprefs.h"

namespace {

const bool kPoolBuilt = (UploadPool::instance(), true);

} // namespace

UploadPool& UploadPool::instance() {
    static UploadPool pool;
    return pool;
}

void UploadPool::setSlotCount(int n) {
    TransferPrefs& prefs = TransferPrefs::instance();
    if (n == 0) {
        prefs.numSlots = 0;
        return;
    }
    prefs.numSlots = n > kMinimumSlots ? n : kMinimumSlots;
}
