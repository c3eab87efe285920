#include "transfer/transferconmessagehandler.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
#include "tests/support/friend_peers.h"

namespace {

using vxtest::py_pack;

class SharedFolderWritersTest : public ::testing::Test {
protected:
    vxtest::KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
};

TEST_F(SharedFolderWritersTest, RequestsAndTheRefusalAsPythonPacksThem) {
    sendSharedFolderRequest(&to, nullptr);
    sendSharedFolderRequest(&to, "Music");
    sendSharedFolderRequest(&to, "");
    sendSharedFolderDenied(&to);
    ASSERT_EQ(4u, to.frames.size());
    EXPECT_EQ(py_pack("<BIB", {"0xE3", "1", "0x5D"}), to.frames[0]);
    EXPECT_EQ(py_pack("<BIBH5s", {"0xE3", "8", "0x5E", "5", "s:Music"}), to.frames[1]);
    EXPECT_EQ(py_pack("<BIBH", {"0xE3", "3", "0x5E", "0"}), to.frames[2]);
    EXPECT_EQ(py_pack("<BIB", {"0xE3", "1", "0x61"}), to.frames[3]);
}

TEST_F(SharedFolderWritersTest, NothingGoesWithoutAConnectionOrFolder) {
    sendSharedFolderRequest(nullptr, "x");
    sendSharedFolderList(nullptr);
    sendSharedFolderFiles(nullptr, "x");
    sendSharedFolderDenied(nullptr);
    sendSharedFolderFiles(&to, nullptr);
    // Without a store no folder holds a file.
    sendSharedFolderFiles(&to, "!Incomplete Files");
    EXPECT_TRUE(to.frames.empty());
}

TEST_F(SharedFolderWritersTest, AFolderNameWithoutAStoredFormFreesItsFrame) {
    const std::string huge(70000, 'a');
    EXPECT_ANY_THROW(sendSharedFolderRequest(&to, huge.c_str()));
    EXPECT_TRUE(to.frames.empty());
}

} // namespace
