// GrelmDownloadSources: the serverless network's source finder of one
// download. So far it asks nothing: the serverless searches it starts come
// with the request engine.
#pragma once

#include "servernet/downloadsources.h"

class GrelmDownloadSources : public DownloadSources {
public:
    void requestSources(FileMeta*, int) override {}
};
