// The temp folder for suites whose requests start real downloads: while
// the object lives it lies under the given root, so no partial file is
// ever made outside the sandbox; at the end every download left in the
// process-wide pool is released and the folder the settings had is given
// back. (The incoming folder stays: setting it would share it and start
// the hash thread.) Header-only: only suites that link the
// transfer layer use it.
#pragma once

#include <memory>
#include <string>

#include "meta/tag.h"
#include "tests/support/sandbox.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/transferprefs.h"

namespace vxtest {

// Every download of the pool let go (its list reference released).
inline void releasePoolDownloads(DLPool& pool = DLPool::instance()) {
    for (;;) {
        Download* d = nullptr;
        {
            zu_mutex_guard hold(pool.downloads().mutex);
            if (pool.downloads().count() == 0) break;
            d = static_cast<Download*>(pool.downloads().removeAt(0));
        }
        d->release();
    }
}

class DownloadFolders {
public:
    explicit DownloadFolders(const std::string& root)
        : oldTemp_(TransferPrefs::instance().tempFolder().c_str()) {
        releasePoolDownloads();
        TransferPrefs::instance().setTempFolder((root + "/temp").c_str());
    }
    ~DownloadFolders() {
        releasePoolDownloads();
        TransferPrefs::instance().setTempFolder(oldTemp_.c_str());
    }
    DownloadFolders(const DownloadFolders&) = delete;
    DownloadFolders& operator=(const DownloadFolders&) = delete;

    std::string temp() const { return TransferPrefs::instance().tempFolder().c_str(); }

private:
    std::string oldTemp_;
};

// A sandbox whose tests start with the tag tables built and the temp
// folder in the sandbox ("<root>/temp", temp_).
class DownloadSandboxTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
        folders_.reset(new DownloadFolders(root()));
        temp_ = folders_->temp();
    }
    void TearDown() override {
        folders_.reset();
        SandboxTest::TearDown();
    }

    std::unique_ptr<DownloadFolders> folders_;
    std::string temp_;
};

} // namespace vxtest
