// An upload slot without an upload: what the console and the front end read
// from it (out records left alone), and that it goes with its last
// reference.
#include "transfer/uploadslot.h"

#include <gtest/gtest.h>

#include "meta/usermeta.h"
#include "zumin/string/zustring.h"

namespace {

TEST(UploadSlot, AnEmptySlotAnswersNothingToShow) {
    UploadSlot* slot = new UploadSlot;
    slot->retain();
    UploadSlotInterface& face = *slot;
    EXPECT_EQ(0.0, face.speed());
    UserMeta peer(0x0100007F, 4662);
    EXPECT_FALSE(face.copyPeer(&peer));
    EXPECT_EQ(4662, peer.port());  // left as it was
    zu_str name("old");
    EXPECT_STREQ("", face.fileName(&name));
    EXPECT_STREQ("", name.c_str());
    EXPECT_STREQ("", face.fileName(nullptr));
    EXPECT_EQ(nullptr, face.fileHash());
    EXPECT_EQ(UploadSlot::kEmptyScore, face.score());
    EXPECT_EQ(0u, face.sentBytes());
    face.uploadEnded(nullptr);
    EXPECT_TRUE(slot->release());  // the leak checker sees it gone
}

} // namespace
