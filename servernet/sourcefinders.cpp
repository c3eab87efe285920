/*
 * Paces a download's source requests and passes the calls of the two-network finder on to its
 * parts. Elapsed time builds up through addElapsed, and requestSources spends it by queueing the
 * file on the current gateway's pool.
 */
#include "servernet/sourcefinders.h"

#include <algorithm>
#include <climits>

#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"

void VandrelDownloadSources::requestSources(FileMeta* meta, int) {
    // The timer starts at exactly 900000 and the test is strict, so a new finder asks nothing
    // until at least 1 ms is added.
    if (!meta || timer_ <= kPaceMs) return;
    VandrelGateway* gateway = VandrelGateway::current();
    if (ServerPool* pool = gateway ? gateway->pool() : nullptr) pool->queueSourceRequest(meta);
    // The wait restarts even when no gateway or pool took the request.
    timer_ = 0;
}

void VandrelDownloadSources::addElapsed(int elapsedMs) {
    // Added in 64 bits and capped, so a long idle time cannot wrap to a negative timer; negative
    // steps count as 0.
    timer_ = static_cast<int32_t>(std::min<int64_t>(int64_t(timer_) + std::max(0, elapsedMs), INT32_MAX));
}

HybridDownloadSources::HybridDownloadSources(DownloadSources* vandrel, DownloadSources* grelm)
    : vandrel_(vandrel), grelm_(grelm) {}

HybridDownloadSources::~HybridDownloadSources() {
    delete vandrel_;
    delete grelm_;
}

void HybridDownloadSources::requestSources(FileMeta* meta, int sourceCount) {
    if (vandrel_) vandrel_->requestSources(meta, sourceCount);
    if (grelm_) grelm_->requestSources(meta, sourceCount);
}

void HybridDownloadSources::addElapsed(int elapsedMs) {
    if (vandrel_) vandrel_->addElapsed(elapsedMs);
    if (grelm_) grelm_->addElapsed(elapsedMs);
}

void HybridDownloadSources::requestNow() {
    if (vandrel_) vandrel_->requestNow();
    if (grelm_) grelm_->requestNow();
}
