// The messages that start a download and add a source: what the download
// pool answers for a file already running or already shared is said with
// the file's name, a new one is started, and a source reaches only the
// download of its hash.
#include "transfer/transfermessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/accessgateway.h"
#include "tests/support/download_folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/source_download.h"
#include "tests/support/tag_tables.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"

namespace {

using vxtest::SourceDownload;

Hash128 hashOf(unsigned char first) {
    Hash128 h;
    h.data[0] = first;
    h.data[15] = 0xA5;
    return h;
}

FileMeta recordOf(const Hash128& hash, const char* name) {
    FileMeta record;
    record.setFileHash(hash);
    record.setFileName(name);
    return record;
}

// A shared-file group that shares exactly one file.
class OneFileGroup : public AccessInterface {
public:
    explicit OneFileGroup(const Hash128& shared) : AccessInterface("*kelvane*"), shared_(shared) {}
    AccessGateway* gateway() override { return nullptr; }
    void addFile(FileMeta*, int) override {}
    bool shareFolder(const zu_str&, ShareObserver*, bool) override { return false; }
    bool unshareFolder(const zu_str&) override { return false; }
    void refresh(const char*) override {}
    bool isFileShared(const Hash128& hash) override { return hash.equals(shared_); }
    bool isFolderShared(const zu_str&, LL*) override { return false; }
    bool hasFolder(const zu_str&) override { return false; }
    FileMeta* findSharedFile(const Hash128&) override { return nullptr; }
    void listFolderFiles(const zu_str&, int, FileList*, bool, bool) override {}
    void listSharedFolders(int, LL*) override {}
    void listSharedFiles(int, FileList*) override {}
    bool addHashedFile(FileMeta*) override { return false; }
    void publishAll() override {}
    bool sharesFolderNow(const zu_str&) override { return false; }

private:
    Hash128 shared_;
};

class TransferMessages : public vxtest::TagTablesTest {
protected:
    vxtest::TempDir dir_;
    vxtest::DownloadFolders folders_{dir_.path()};
    template <typename T>
    T* listed(T* d) {
        d->retain();
        DLPool::instance().downloads().append(d);
        return d;
    }
};

TEST_F(TransferMessages, ADownloadRequestSaysWhyNothingStarts) {
    listed(new VnlDownload(hashOf(1)));
    OneFileGroup group(hashOf(2));
    const struct {
        Hash128 hash;
        const char* name;
        AccessInterface* group;
        const char* printed;
    } cases[] = {
        {hashOf(1), "running.avi", &group, "You are already downloading running.avi."},
        {hashOf(1), "running.avi", nullptr, "You are already downloading running.avi."},
        {hashOf(2), "shared.ogg", &group, "You already have shared.ogg."},
        {hashOf(3), "new.iso", &group, "Downloading: new.iso"},
        {hashOf(2), "shared.ogg", nullptr, "Downloading: shared.ogg"},
    };
    for (const auto& c : cases) {
        ui.clear();
        DownloadMQM message(recordOf(c.hash, c.name), c.group, "/incoming");
        message.execute();
        EXPECT_EQ(c.printed, ui.printed()) << c.name;
        EXPECT_EQ("/incoming", std::string(message.folder().c_str()));
    }
    EXPECT_EQ(DLPool::kNoRecord, DLPool::instance().addDownload(nullptr, "", &group));
}

TEST_F(TransferMessages, ASourceGoesToTheDownloadOfItsHashOnly) {
    SourceDownload* a = listed(new SourceDownload(hashOf(1)));
    SourceDownload* b = listed(new SourceDownload(hashOf(2)));
    AddSourceMQM(hashOf(2), "bcp://1.2.3.4:4662").execute();
    AddSourceMQM(hashOf(3), "bcp://5.6.7.8:4662").execute();
    AddSourceMQM(Hash128(), "bcp://9.9.9.9:4662").execute();
    EXPECT_EQ(std::vector<std::string>{}, a->sources);
    EXPECT_EQ(std::vector<std::string>{"bcp://1.2.3.4:4662"}, b->sources);
}

} // namespace
