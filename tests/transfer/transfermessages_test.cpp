// The messages that start a download and add a source: what the download
// pool answers for a file already running or already shared is said with
// the file's name, a new one is started, and a source reaches only the
// download of its hash. An upload slot offered through a message gives
// back exactly the connection reference it took, and none of a connection
// that has gone; another temp folder is imported entry by entry.
#include "transfer/transfermessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/accessgateway.h"
#include "tests/support/download_folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/source_download.h"
#include "tests/support/stub_connections.h"
#include "transfer/transferprefs.h"
#include "tests/support/tag_tables.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "zumin/file/filesystem.h"

namespace {

using vxtest::SourceDownload;

Hash128 hashOf(unsigned char first) {
    Hash128 h;
    h.data[0] = first;
    h.data[15] = 0xA5;
    return h;
}

// Some bytes to fetch: a 0-byte file would complete at once.
FileMeta recordOf(const Hash128& hash, const char* name) {
    FileMeta record;
    record.setFileHash(hash);
    record.setFileName(name);
    record.setSize(1000);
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

// A live connection that counts its references and keeps its frames.
class CountedConnection : public vxtest::StubConnection {
public:
    void retain() override { ++held; }
    void release() override { --held; }
    void send(Packet* packet, bool) override {
        opcodes.push_back(static_cast<uint8_t>(packet->bytes()[5]));
        delete packet;
    }
    int held = 0;
    std::vector<int> opcodes;
};

// A download that takes every upload slot offered.
class SlotTaker : public VnlDownload {
public:
    using VnlDownload::VnlDownload;
    bool uploadAccepted(ConnectionInterface*) override { return true; }
};

TEST_F(TransferMessages, AnUploadSlotGivesBackExactlyTheReferenceItTook) {
    vxtest::StubConnectionService service;
    ConnectionService::setCurrent(&service);
    CountedConnection live;
    service.connections().append(&live);
    UserMeta peer(0x0100007F, 4662);
    // No download takes it: 0x56 on it, the reference back.
    { OpenDLSlotMQM(peer, &live).execute(); }
    EXPECT_EQ(0, live.held);
    EXPECT_EQ(std::vector<int>{0x56}, live.opcodes);
    // A download takes it: nothing sent, the reference back.
    listed(new SlotTaker(hashOf(1)));
    { OpenDLSlotMQM(peer, &live).execute(); }
    EXPECT_EQ(0, live.held);
    EXPECT_EQ(std::vector<int>{0x56}, live.opcodes);
    // Deleted unrun: back as well.
    { OpenDLSlotMQM unrun(peer, &live); EXPECT_EQ(1, live.held); }
    EXPECT_EQ(0, live.held);
    // The connection went before the message ran: nothing used, nothing
    // given back (its references went with it).
    {
        OpenDLSlotMQM late(peer, &live);
        service.connections().remove(&live);
        late.execute();
        EXPECT_EQ(1, live.held);
    }
    EXPECT_EQ(1, live.held);
    ConnectionService::setCurrent(nullptr);
}

TEST_F(TransferMessages, AnotherTempFolderIsImportedEntryByEntry) {
    const std::string from = dir_.path() + "/other";
    ASSERT_EQ(0, mkdir(from.c_str(), 0700));
    for (const char* name : {"3.part", "3.part.met", "3.part.met.bak", "7.part.met", "notes.txt"})
        vxtest::write_file(from + "/" + name, name);
    const std::string temp = folders_.temp();
    TransferPrefs::instance().importTempFolder(from.c_str());
    // 3 moved under a new number; the rest stays.
    for (const char* stays : {"3.part.met.bak", "7.part.met", "notes.txt"})
        EXPECT_TRUE(vxtest::file_exists(from + "/" + stays)) << stays;
    EXPECT_FALSE(vxtest::file_exists(from + "/3.part"));
    EXPECT_FALSE(vxtest::file_exists(from + "/3.part.met"));
    zu_dir_listing listing;
    ASSERT_TRUE(zu_list_dir(zu_str(temp.c_str()), &listing, false));
    std::vector<std::string> names;
    for (const zu_str& n : listing.files) names.push_back(n.c_str());
    ASSERT_EQ(2u, names.size());
    std::sort(names.begin(), names.end());
    const std::string number = names[0].substr(0, names[0].find('.'));
    EXPECT_EQ(number + ".part", names[0]);
    EXPECT_EQ(number + ".part.met", names[1]);
    EXPECT_EQ("3.part", vxtest::read_file(temp + "/" + names[0]));
    EXPECT_EQ("3.part.met", vxtest::read_file(temp + "/" + names[1]));
}

TEST_F(TransferMessages, AMissingFolderIsSaidAndTheTempFolderStillLoads) {
    ui.clear();
    LoadTempsMQM(dir_.file("nowhere").c_str()).execute();
    EXPECT_EQ("that directory " + dir_.file("nowhere") + " does not exist.\n", ui.errors());
    ui.clear();
    LoadTempsMQM("").execute();
    EXPECT_EQ("that directory  does not exist.\n", ui.errors());
}

} // namespace
