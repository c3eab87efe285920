/*
 * Checks zu_open on real files: what each flag does to old content, how an overlong path is
 * refused, and how the returned stream writes, seeks and closes. Files go by relative names, so
 * the tests lean on the fixture for a working folder of their own. Each stream is owned by a
 * unique_ptr, often in an inner block that ends before read_all looks at the file, so the bytes
 * are checked once the stream is gone.
 */
#include "zumin/file/linux/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/file_faults.h"
#include "tests/support/sandbox.h"

namespace {

class OpenTest : public vxtest::SandboxTest {};

std::string read_all(const char* path) { return vxtest::read_file(path); }

TEST_F(OpenTest, FlagsGiveTheOpenModes) {
    vxtest::write_file("f", "0123456789");
    {
        std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_WRITE));
        ASSERT_TRUE(f);
        EXPECT_EQ(3, f->write("abc", 3));
    }
    EXPECT_EQ("abc3456789", read_all("f"));  // bytes beyond those written stay
    {
        std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE));
        ASSERT_TRUE(f);
        EXPECT_EQ(0u, f->size());
        f->write("xy", 2);
    }
    EXPECT_EQ("xy", read_all("f"));
    {
        std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_WRITE | ZU_OPEN_APPEND));
        // Append ignores this seek: "xy" becomes "xyz", where a write at offset 0 would give "zy".
        f->seek(0);
        f->write("z", 1);
    }
    EXPECT_EQ("xyz", read_all("f"));
    {
        // Truncate wins over append.
        std::unique_ptr<zu_unix_file_class> f(
            zu_open("f", ZU_OPEN_WRITE | ZU_OPEN_APPEND | ZU_OPEN_TRUNCATE | 0x80));
        // Had append won, the file would now read "xyzq".
        f->write("q", 1);
    }
    EXPECT_EQ("q", read_all("f"));
    {
        // Read only: append and truncate have no effect without write.
        std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_READ | ZU_OPEN_TRUNCATE));
        ASSERT_TRUE(f);
        EXPECT_EQ(-1, f->write("w", 1));
        EXPECT_EQ(1u, f->size());
    }
    // Read alone does not create a missing file; read with write, next, does.
    EXPECT_EQ(nullptr, zu_open("missing", ZU_OPEN_READ));
    std::unique_ptr<zu_unix_file_class> created(zu_open("new", ZU_OPEN_READ | ZU_OPEN_WRITE));
    ASSERT_TRUE(created);
    struct stat st;
    ASSERT_EQ(0, stat("new", &st));
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 leaves
    // 0644, one of 077 leaves 0600.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(0644u & ~static_cast<unsigned>(mask), st.st_mode & 0777);
}

// A path longer than the conversion area fails as one the system rejects
// (the failure hook included); cut, it would name "victim".
TEST_F(OpenTest, PathTooLongForTheAreaIsRefused) {
    const std::string cut = vxtest::path_cut_to("victim", "x");
    // The lambda captures nothing, so its counter has to be static; it is zeroed because a static
    // outlives a repeated run.
    static int failures;
    failures = 0;
    zu_open_failed = [](const char*, int) -> zu_unix_file_class* {
        ++failures;
        return nullptr;
    };
    for (int flags : {ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE, ZU_OPEN_WRITE | ZU_OPEN_APPEND, int(ZU_OPEN_READ)}) {
        vxtest::write_file("victim", "keep me");
        errno = 0;
        std::unique_ptr<zu_unix_file_class> f(zu_open(cut.c_str(), flags));
        EXPECT_FALSE(f) << flags;
        EXPECT_EQ(ENAMETOOLONG, errno) << flags;
        // If a stream did come back, this write and the reset push the damage into the file, where
        // the next check sees it.
        if (f) f->write("!", 1);
        f.reset();
        EXPECT_EQ("keep me", read_all("victim")) << flags;
    }
    zu_open_failed = nullptr;
    EXPECT_EQ(3, failures);
    EXPECT_FALSE(vxtest::file_exists("victimx"));
}

TEST_F(OpenTest, CloseReportsAndEndsTheStream) {
    std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_WRITE));
    ASSERT_TRUE(f);
    EXPECT_EQ(2, f->write("ab", 2));
    EXPECT_TRUE(f->close());
    EXPECT_EQ(-1, f->descriptor());
    EXPECT_EQ(-1, f->write("c", 1));
    // Closing twice is allowed and still reports success.
    EXPECT_TRUE(f->close());
    EXPECT_EQ("ab", read_all("f"));
}

TEST_F(OpenTest, SeekSizeAndTell) {
    std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_READ | ZU_OPEN_WRITE));
    f->write("hello world", 11);
    EXPECT_EQ(11u, f->tell());
    EXPECT_EQ(6u, f->seek(6));
    EXPECT_EQ(11u, f->size());
    // Asking for the size must not move the position, or the read below would not start at byte 6,
    // the "w".
    EXPECT_EQ(6u, f->tell());
    char buf[5];
    f->readAll(buf, 5);
    EXPECT_EQ(0, memcmp(buf, "world", 5));
    EXPECT_TRUE(f->sync());
}

} // namespace
