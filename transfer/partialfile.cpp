#include "transfer/partialfile.h"

void PartialFile::setupFromMeta(FileMeta* meta) {
    meta_.copyFrom(meta);
    size_ = meta_.size();
    partCount_ = meta_.partCount();
}

bool PartialFile::verifyParts() { return true; }
