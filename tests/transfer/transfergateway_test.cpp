// The transfer facade: the one current gateway while it lives, the
// collaborators it was given, and a location handed to the download of its
// file only.
#include "transfer/transfergateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/localstore.h"
#include "tests/support/source_download.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"

namespace {

using vxtest::SourceDownload;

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
    SourceDownload* running = new SourceDownload(hash);
    running->retain();
    DLPool::instance().downloads().append(running);
    // A download without a hash is never found by one.
    SourceDownload* unhashed = new SourceDownload();
    unhashed->retain();
    DLPool::instance().downloads().append(unhashed);
    gateway.addSourceLocation(Hash128(), "http://127.0.0.1:1/zero");
    gateway.addSourceLocation(Hash128::fromHex("ffeeddccbbaa99887766554433221100"), "http://127.0.0.1:1/other");
    gateway.addSourceLocation(hash, "http://127.0.0.1:1/file");
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:1/file"}, running->sources);
    EXPECT_EQ(std::vector<std::string>{}, unhashed->sources);
    DLPool::instance().downloads().remove(running);
    DLPool::instance().downloads().remove(unhashed);
    EXPECT_TRUE(running->release());
    EXPECT_TRUE(unhashed->release());
}

} // namespace
