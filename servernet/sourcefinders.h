// The per-download source finders of the server network and of the two
// networks together (the DownloadSources interface).
//
// VandrelDownloadSources asks the server network for a file's sources at
// most once per kPaceMs per download: the first request goes out on the
// first requestSources after any time was added, and each restarts the
// wait. A request is queued on the connected server and on the pool's UDP
// round (ServerPool::queueSourceRequest).
//
// HybridDownloadSources drives both networks' finders: each call goes to
// the server network's finder, then to the serverless one's.
//
// Threads: the download's (task thread). The hybrid finder owns its two.
#pragma once

#include <cstdint>

#include "servernet/downloadsources.h"

class VandrelDownloadSources : public DownloadSources {
public:
    static constexpr int32_t kPaceMs = 900000;

    void requestSources(FileMeta* meta, int sourceCount) override;
    void addElapsed(int elapsedMs) override;

    int32_t timer() const { return timer_; }

private:
    int32_t timer_ = kPaceMs;  // ms since the last request
};

class HybridDownloadSources : public DownloadSources {
public:
    // Both owned; either may be null.
    HybridDownloadSources(DownloadSources* vandrel, DownloadSources* grelm);
    ~HybridDownloadSources() override;

    void requestSources(FileMeta* meta, int sourceCount) override;
    void addElapsed(int elapsedMs) override;
    void requestNow() override;

    DownloadSources* vandrel() const { return vandrel_; }
    DownloadSources* grelm() const { return grelm_; }

private:
    DownloadSources* vandrel_;
    DownloadSources* grelm_;
};
