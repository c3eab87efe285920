#include "transfer/uploadslot.h"

#include "zumin/string/zustring.h"

double UploadSlot::speed() {
    zu_mutex_guard hold(mutex_);
    return 0;
}

bool UploadSlot::copyPeer(UserMeta*) {
    zu_mutex_guard hold(mutex_);
    return false;
}

const char* UploadSlot::fileName(zu_str* out) {
    zu_mutex_guard hold(mutex_);
    if (!out) return "";
    *out = "";
    return out->c_str();
}

const Hash128* UploadSlot::fileHash() {
    zu_mutex_guard hold(mutex_);
    return nullptr;
}

double UploadSlot::score() {
    zu_mutex_guard hold(mutex_);
    return kEmptyScore;
}

uint32_t UploadSlot::sentBytes() {
    zu_mutex_guard hold(mutex_);
    return 0;
}

void UploadSlot::uploadEnded(Upload* upload) {
    zu_mutex_guard hold(mutex_);
    if (upload && upload == upload_) upload_ = nullptr;
}
