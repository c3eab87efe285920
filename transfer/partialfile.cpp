#include "transfer/partialfile.h"

bool PartialFile::verifyParts() { return true; }
