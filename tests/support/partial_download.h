// A download with a partial file held in memory and its crumb table, for
// the suites of what sources and peer messages do to a download: nothing
// is written to disk, every byte is missing at first. Header-only: only
// suites that link the transfer layer use it.
#pragma once

#include <cstdint>
#include <vector>

#include "meta/filemeta.h"
#include "tests/support/friend_peers.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"

namespace vxtest {

class PartialDownload : public Download {
public:
    explicit PartialDownload(uint32_t size, const Hash128& hash = filledHash(0x70)) {
        fileHash_ = hash;
        partial_ = new PartialFile(this);
        partial_->retain();
        FileMeta record;
        record.setSize(size);
        record.setFileHash(fileHash_);
        partial_->setupFromMeta(&record);
        partial_->add(0, size);
        progress_.setup(partial_);
    }
    void pause() override {}
    DLProgress* progress() override { return &progress_; }

    // A source of the connection's peer, listed as the download's.
    FileSource* addSource(ConnectionInterface* connection) {
        auto* source = new FileSource(*connection->userMeta(), this, nullptr);
        sources_.append(source);
        return source;
    }
    std::vector<int> weights() {
        std::vector<int> out;
        for (unsigned i = 0; i < progress_.crumbCount(); ++i) out.push_back(progress_.weight(i));
        return out;
    }
};

} // namespace vxtest
