#include "transfer/uploadqueue.h"

void UploadQueue::setGroupPriority(const Hash128&, int) {}
