#include "transfer/transferconmessagehandler.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash128.h"
#include "meta/filemeta.h"
#include "net/packet.h"

#include "tests/support/bytes.h"
#include "tests/support/friend_peers.h"
#include "tests/support/store_fixture.h"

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

// ---------------------------------------------------------------- lists cut to the frame

class SharedListsTest : public vxtest::StoreTest {
protected:
    // Shares count records under folder, each named by a long name, as the
    // hash thread would hand them over.
    void share(const std::string& folder, int count, size_t nameBytes) {
        store.shareList().addFolder(folder.c_str(), true);
        for (int i = 0; i < count; ++i) {
            FileMeta record;
            Hash128 h;  // one of its own for every record shared
            const int n = ++made_;
            h.data[0] = uint8_t(n);
            h.data[1] = uint8_t(n >> 8);
            h.data[2] = uint8_t(n >> 16);
            h.data[15] = 0x5A;
            record.setFileHash(h);
            std::string name = std::to_string(i) + std::string(nameBytes, 'n');
            record.setPath((folder + "/" + name).c_str());
            record.setFileName(name.c_str());
            store.addHashedFile(&record);
        }
    }
    // n of a frame (opcode and payload).
    static uint32_t frameN(const std::string& frame) {
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
        return uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
    }
    static uint32_t countAt(const std::string& frame, size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(frame.data()) + at;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }

    vxtest::KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
    int made_ = 0;
};

TEST_F(SharedListsTest, AFolderOfTooManyFilesIsCutToFitOneFrame) {
    const std::string folder = path("big");
    struct {
        int files;
        bool cut;
    } cases[] = {{10, false}, {4000, true}};  // about 290 bytes a record
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const std::string dir = folder + std::to_string(c.files);
        share(dir, c.files, 250);
        to.frames.clear();
        ui.clear();
        sendSharedFolderFiles(&to, dir.c_str());
        ASSERT_EQ(1u, to.frames.size());
        const std::string& f = to.frames[0];
        EXPECT_EQ(f.size() - 5, frameN(f));
        EXPECT_LE(frameN(f), uint32_t(kMaxFrameLength));
        const uint32_t listed = countAt(f, 6 + 2 + dir.size());
        if (c.cut) {
            EXPECT_LT(listed, uint32_t(c.files));
            EXPECT_GT(frameN(f), uint32_t(kMaxFrameLength) - 400);  // as many as fit
            EXPECT_EQ("Shared folder " + dir + " cut to " + std::to_string(listed) + " of " +
                          std::to_string(c.files) + " files to fit one frame\n",
                      ui.verbose());
        } else {
            EXPECT_EQ(uint32_t(c.files), listed);
            EXPECT_EQ("", ui.verbose());
        }
    }
}

TEST_F(SharedListsTest, ATooLongFolderListIsCutToFitOneFrame) {
    struct {
        int folders;
        bool cut;
    } cases[] = {{3, false}, {20, true}};  // 60,000 bytes a name
    int shared = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders);
        for (; shared < c.folders; ++shared) share(path(std::to_string(shared) + std::string(60000, 'd')), 1, 1);
        to.frames.clear();
        ui.clear();
        sendSharedFolderList(&to);
        ASSERT_EQ(1u, to.frames.size());
        const std::string& f = to.frames[0];
        EXPECT_EQ(f.size() - 5, frameN(f));
        EXPECT_LE(frameN(f), uint32_t(kMaxFrameLength));
        const uint32_t listed = countAt(f, 6);
        if (c.cut) {
            EXPECT_LT(listed, uint32_t(c.folders));
            EXPECT_EQ("Shared folder list cut to " + std::to_string(listed) + " of " + std::to_string(c.folders) +
                          " folders to fit one frame\n",
                      ui.verbose());
        } else {
            EXPECT_EQ(uint32_t(c.folders), listed);
            EXPECT_EQ("", ui.verbose());
        }
    }
}

} // namespace
