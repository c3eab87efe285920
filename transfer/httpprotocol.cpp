/*
 * Answers every source request with null, whatever the location is.
 */
#include "transfer/httpprotocol.h"

IOtherSourceHandler* HttpProtocol::makeSource(DownloadInterface*, const char*) { return nullptr; }
