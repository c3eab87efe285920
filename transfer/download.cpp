#include "transfer/download.h"

#include "meta/filemeta.h"
#include "transfer/dlprogress.h"
#include "transfer/partialfile.h"

Download::~Download() {
    if (partial_) partial_->release();
}

void Download::addSourceText(const char*) {}

const char* Download::fileName() { return partial_ ? partial_->meta()->fileName() : nullptr; }

uint32_t Download::fileSize() { return partial_ ? partial_->size() : 0; }

uint32_t Download::crumbCount() { return partial_ ? static_cast<uint32_t>(partial_->meta()->crumbCount()) : 0; }

double Download::availability() {
    DLProgress* table = progress();
    if (!table) return 0;
    unsigned count = table->crumbCount();
    if (count == 0) return 0;
    unsigned seen = 0;
    for (unsigned i = 0; i < count; ++i)
        if (table->weight(i) != 0) ++seen;
    return static_cast<double>(seen) / count;
}
