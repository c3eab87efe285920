// The transfer facade: the one current gateway while it lives, the
// collaborators it was given, and a location handed to the download of its
// file only. The application's gateway registers the transfer opcodes as
// it is built, loads the temp folder's downloads, joins the pools to the
// task thread and the connection service, and at shut-down stops the hash
// thread before every download is stopped, saved and let go.
#include "transfer/transfergateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "library/hashthread.h"
#include "library/localstore.h"
#include "meta/tag.h"
#include "tests/support/client_options_sandbox.h"
#include "tests/support/download_folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/source_download.h"
#include "tests/support/stub_connections.h"
#include "tests/support/wait.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/transfergatewayimp.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"

namespace {

using vxtest::SourceDownload;

// The inner block sets the gateway's lifetime: both pointers are compared while it stands, and the
// last check runs after its destructor. The store is declared outside the block, so it outlives
// the gateway that refers to it.
TEST(TransferGatewayTest, CurrentWhileItLivesWithWhatItWasGiven) {
    BCPAccessGateway store(nullptr);
    {
        TransferGateway gateway(store);
        EXPECT_EQ(&gateway, TransferGateway::current());
        EXPECT_EQ(&store, &gateway.accessGateway());
        EXPECT_EQ(nullptr, gateway.publishGateway());
        EXPECT_EQ(nullptr, gateway.connectionService());
    }
    EXPECT_EQ(nullptr, TransferGateway::current());
}

TEST(TransferGatewayTest, ALocationReachesOnlyTheDownloadOfItsFile) {
    BCPAccessGateway store(nullptr);
    TransferGateway gateway(store);
    Hash128 hash = Hash128::fromHex("00112233445566778899aabbccddeeff");
    // The test takes a reference by hand before each append and gives it back only after the entry
    // is removed from the list, so the list never holds a pointer to a released download.
    SourceDownload* running = new SourceDownload(hash);
    running->retain();
    DLPool::instance().downloads().append(running);
    // A download without a hash is never found by one.
    SourceDownload* unhashed = new SourceDownload();
    unhashed->retain();
    DLPool::instance().downloads().append(unhashed);
    // The zero hash and an unknown hash are offered first. The single entry expected in running
    // and the empty list in unhashed show that neither call was delivered anywhere.
    gateway.addSourceLocation(Hash128(), "http://127.0.0.1:1/zero");
    gateway.addSourceLocation(Hash128::fromHex("ffeeddccbbaa99887766554433221100"), "http://127.0.0.1:1/other");
    gateway.addSourceLocation(hash, "http://127.0.0.1:1/file");
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:1/file"}, running->sources);
    EXPECT_EQ(std::vector<std::string>{}, unhashed->sources);
    // The pool is one object for the whole process, so both entries must be taken out again or
    // later tests would find them in the list.
    DLPool::instance().downloads().remove(running);
    DLPool::instance().downloads().remove(unhashed);
    EXPECT_TRUE(running->release());
    EXPECT_TRUE(unhashed->release());
}

TEST(TransferGatewayImpTest, TheTransferOpcodesAreRegisteredAsTheGatewayIsBuilt) {
    BCPAccessGateway store(nullptr);
    vxtest::StubConnectionService service;
    TransferGatewayImp gateway(&store, nullptr, &service, 0);
    const int opcodes[] = {0x54, 0x55, 0x57, 0x56, 0x05, 0x4C, 0x4D, 0x46, 0x47, 0x49, 0x51, 0x69, 0x52, 0x68, 0x4F,
                           0x50, 0x48, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x65, 0x66, 0x67, 0x6A, 0x6C, 0x6D, 0x6E};
    int registered = 0;
    // Counting over the whole opcode range complements the list above. The list has 29 different
    // entries, so a total of 29 together with a match for each of them means that no further
    // opcode went to this handler.
    for (int op = 0; op < ConnectionService::kOpcodes; ++op)
        if (service.handler(op) == &gateway.messageHandler()) ++registered;
    EXPECT_EQ(29, registered);
    for (int op : opcodes) EXPECT_EQ(&gateway.messageHandler(), service.handler(op)) << op;
    EXPECT_EQ(nullptr, service.handler(0x4E)) << "the friends' opcodes are theirs";
}

class GatewayLife : public vxtest::ClientOptionsSandboxTest {
protected:
    // The base set-up comes first because root(), path() and options_ are used here. The tag
    // tables are filled before any test body can load a download.
    void SetUp() override {
        ClientOptionsSandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
        folders_.reset(new vxtest::DownloadFolders(root()));
        // What the gateway's load reads again.
        options_->setText(TransferKeys::kTemp, folders_->temp().c_str());
        options_->setText(TransferKeys::kIncoming, path("incoming").c_str());
    }
    void TearDown() override {
        // The folders go before the base fixture is torn down, the reverse of the order in which
        // they were set up.
        folders_.reset();
        ClientOptionsSandboxTest::TearDown();
    }
    std::unique_ptr<vxtest::DownloadFolders> folders_;
};

TEST_F(GatewayLife, LoadStartAndShutDownDriveThePools) {
    const std::string temp = folders_->temp();
    // The script puts one unfinished download, number 3, into the temp folder before the gateway
    // exists, so that load() has something to find.
    vxtest::ChildResult w = vxtest::run_python(
        "temp_folder.py", {temp, "old", "3", "6b6570742e62696e", "1000", "00112233445566778899aabbccddeeff", "0"});
    ASSERT_EQ(0, w.status) << w.err;
    Application app(nullptr, nullptr);
    BCPAccessGateway store(nullptr);
    vxtest::StubConnectionService service;
    TransferGatewayImp gateway(&store, nullptr, &service, 0);
    gateway.load();
    // This has to be an ASSERT, since the next line takes entry 0 and uses it without a null
    // check.
    ASSERT_EQ(1, DLPool::instance().downloads().count());
    Download* d = static_cast<Download*>(DLPool::instance().downloads().get(0));
    EXPECT_STREQ("kept.bin", d->fileName());
    gateway.start();
    EXPECT_TRUE(service.listeners().contains(static_cast<ConnectionEventHandler*>(&DLPool::instance())));
    EXPECT_TRUE(service.listeners().contains(static_cast<ConnectionEventHandler*>(&UploadPool::instance())));
    // The pool runs from the task thread's next pass: its first pass
    // checks the disk.
    DLPool::instance().diskCheckTimerMs = 0;
    app.taskThread().runOnce();
    // The timer was set to 0 just before the pass, so finding it at the full interval proves that
    // the task thread ran the pool.
    EXPECT_EQ(DLPool::kDiskCheckMs, DLPool::instance().diskCheckTimerMs);
    const std::string met = temp + "/3.part.met";
    // The file is deleted while the download is still loaded. Its presence after shutdown() can
    // then only come from a new save, not from what the script wrote.
    std::remove(met.c_str());
    gateway.shutdown();
    EXPECT_EQ(Thread::Stopped, HashThread::instance().state());
    EXPECT_EQ(0, DLPool::instance().downloads().count());
    EXPECT_TRUE(DLPool::instance().isShuttingDown());
    EXPECT_TRUE(vxtest::file_exists(met)) << "saved once more as it stopped";
    EXPECT_FALSE(service.listeners().contains(static_cast<ConnectionEventHandler*>(&DLPool::instance())));
    // The tasks are taken off by hand, followed by one more pass and a drain of the queue, while
    // the gateway, service and store still exist. Locals are destroyed in reverse order, so the
    // gateway goes before app, and the task thread must not be left with a task reached through
    // it.
    app.taskThread().removeTask(&DLPool::instance());
    app.taskThread().removeTask(&UploadPool::instance());
    app.taskThread().removeTask(&gateway.protocolManager());
    app.taskThread().runOnce();
    app.messageQueue().drain();
}

} // namespace
