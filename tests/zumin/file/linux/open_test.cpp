#include "zumin/file/linux/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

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
        f->seek(0);
        f->write("z", 1);
    }
    EXPECT_EQ("xyz", read_all("f"));
    {
        // Truncate wins over append.
        std::unique_ptr<zu_unix_file_class> f(
            zu_open("f", ZU_OPEN_WRITE | ZU_OPEN_APPEND | ZU_OPEN_TRUNCATE | 0x80));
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
    EXPECT_EQ(nullptr, zu_open("missing", ZU_OPEN_READ));
    std::unique_ptr<zu_unix_file_class> created(zu_open("new", ZU_OPEN_READ | ZU_OPEN_WRITE));
    ASSERT_TRUE(created);
    struct stat st;
    ASSERT_EQ(0, stat("new", &st));
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(0644u & ~static_cast<unsigned>(mask), st.st_mode & 0777);
}

TEST_F(OpenTest, SeekSizeAndTell) {
    std::unique_ptr<zu_unix_file_class> f(zu_open("f", ZU_OPEN_READ | ZU_OPEN_WRITE));
    f->write("hello world", 11);
    EXPECT_EQ(11u, f->tell());
    EXPECT_EQ(6u, f->seek(6));
    EXPECT_EQ(11u, f->size());
    EXPECT_EQ(6u, f->tell());
    char buf[5];
    f->readAll(buf, 5);
    EXPECT_EQ(0, memcmp(buf, "world", 5));
    EXPECT_TRUE(f->sync());
}

} // namespace
