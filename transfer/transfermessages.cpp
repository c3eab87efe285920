#include "transfer/transfermessages.h"

#include "transfer/partialfile.h"

PartialHashedMQM::PartialHashedMQM(PartialFile* partial, bool result)
    : partial_(partial), result_(result) {
    if (partial_) partial_->retain();
}

PartialHashedMQM::~PartialHashedMQM() {
    if (partial_) partial_->release();
}

void PartialHashedMQM::execute() {
    if (partial_) partial_->release();
    partial_ = nullptr;
}
