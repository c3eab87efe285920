#include "library/safe_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/sandbox.h"
#include "zumin/file/file.h"

namespace {

class SafeFileTest : public vxtest::SandboxTest {
protected:
    // "-" for a missing file.
    std::string state(const std::string& name) {
        return vxtest::file_exists(path(name)) ? vxtest::read_file(path(name)) : "-";
    }
    void expectFiles(const std::string& main, const std::string& bak) {
        EXPECT_EQ(main, state("s.dat"));
        EXPECT_EQ(bak, state("s.dat.bak"));
        EXPECT_FALSE(vxtest::file_exists(path("s.dat.tmp")));
    }
    static bool put(zu_file* f, const std::string& text) {
        return f && f->write(text.data(), static_cast<unsigned>(text.size())) ==
                        static_cast<int>(text.size());
    }
    static std::string all(zu_file* f) {
        std::string s(f->size(), '\0');
        f->seek(0);
        if (!s.empty()) f->readAll(&s[0], static_cast<unsigned>(s.size()));
        return s;
    }
};

constexpr int kWrite = ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE;

TEST_F(SafeFileTest, WritersReplaceThePathAndKeepTheOldAsBackup) {
    struct {
        const char* label;
        const char* before;  // null: no file
        const char* bakBefore;
        const char* after;
        const char* bakAfter;
    } cases[] = {
        {"first save", nullptr, nullptr, "new", "-"},
        {"second save", "old", nullptr, "new", "old"},
        {"later save", "old", "older", "new", "old"},
        {"main file lost, backup kept", nullptr, "older", "new", "older"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path("s.dat").c_str());
        unlink(path("s.dat.bak").c_str());
        if (c.before) vxtest::write_file(path("s.dat"), c.before);
        if (c.bakBefore) vxtest::write_file(path("s.dat.bak"), c.bakBefore);
        vxtest::write_file(path("s.dat.tmp"), "left by a kill");
        {
            zu_safe_file f("s.dat", kWrite);
            ASSERT_TRUE(put(f.file(), "new"));
            // Nothing visible changes before the commit.
            EXPECT_EQ(c.before ? c.before : "-", state("s.dat"));
            EXPECT_TRUE(f.commit());
            EXPECT_EQ(nullptr, f.file());
            EXPECT_FALSE(f.commit());
        }
        expectFiles(c.after, c.bakAfter);
    }
}

TEST_F(SafeFileTest, UncommittedWorkIsDiscarded) {
    vxtest::write_file(path("s.dat"), "current");
    vxtest::write_file(path("s.dat.bak"), "previous");
    {
        zu_safe_file f("s.dat", kWrite);
        ASSERT_TRUE(put(f.file(), "half"));
        f.discard();
        EXPECT_EQ(nullptr, f.file());
    }
    expectFiles("current", "previous");
    {
        // An error raised half-way unwinds through the destructor.
        zu_safe_file f("s.dat", kWrite);
        ASSERT_TRUE(put(f.file(), "half"));
    }
    expectFiles("current", "previous");
}

TEST_F(SafeFileTest, ReadersWorkOnACopy) {
    {
        zu_safe_file missing("s.dat", ZU_OPEN_READ);
        EXPECT_EQ(nullptr, missing.file());
        EXPECT_FALSE(missing.commit());
    }
    expectFiles("-", "-");

    vxtest::write_file(path("s.dat"), "content");
    vxtest::write_file(path("s.dat.bak"), "previous");
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("content", all(f.file()));
        f.discard();  // a read that failed
    }
    expectFiles("content", "previous");
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("content", all(f.file()));
        EXPECT_TRUE(f.commit());  // a read that succeeded: the backup is a good copy
    }
    expectFiles("content", "content");

    // A stale work copy is never read in place of a missing file.
    unlink(path("s.dat").c_str());
    vxtest::write_file(path("s.dat.tmp"), "stale");
    zu_safe_file stale("s.dat", ZU_OPEN_READ);
    EXPECT_EQ(nullptr, stale.file());
}

TEST_F(SafeFileTest, WriterWithoutTruncateStartsFromTheContent) {
    vxtest::write_file(path("s.dat"), "abc");
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ | ZU_OPEN_WRITE);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("abc", all(f.file()));
        f.file()->seek(3);
        ASSERT_TRUE(put(f.file(), "def"));
        ASSERT_TRUE(f.commit());
    }
    expectFiles("abcdef", "abc");
}

TEST_F(SafeFileTest, NamesAndNullPath) {
    zu_safe_file f("d/s.dat", ZU_OPEN_READ);
    EXPECT_STREQ("d/s.dat", f.path().c_str());
    EXPECT_STREQ("d/s.dat.bak", f.backupPath().c_str());
    EXPECT_STREQ("d/s.dat.tmp", f.tempPath().c_str());
    zu_safe_file none(nullptr, kWrite);
    EXPECT_EQ(nullptr, none.file());
    EXPECT_FALSE(none.commit());
    // A folder that does not exist: nothing opens.
    zu_safe_file nowhere("no/such/s.dat", kWrite);
    EXPECT_EQ(nullptr, nowhere.file());
}

TEST_F(SafeFileTest, ReaderWithoutAWorkCopyReadsInPlace) {
    // Root ignores file modes: the reader runs as nobody in a folder it may
    // read but not write.
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to become nobody";
    ASSERT_EQ(0, chmod(root().c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("ro").c_str(), 0755));
    vxtest::write_file(path("ro/s.dat"), "content");
    const std::string file = path("ro/s.dat");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        zu_safe_file f(file.c_str(), ZU_OPEN_READ);
        if (!f.file()) _exit(11);
        char text[16] = {};
        if (f.file()->read(text, sizeof text) != 7 || std::string(text) != "content") _exit(12);
        if (!f.commit()) _exit(13);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("content", vxtest::read_file(file));
    EXPECT_FALSE(vxtest::file_exists(file + ".tmp"));
    EXPECT_FALSE(vxtest::file_exists(file + ".bak"));
}

TEST_F(SafeFileTest, FailedRotationLeavesThePath) {
    // The backup name is taken by a folder that cannot be replaced.
    vxtest::write_file(path("s.dat"), "current");
    ASSERT_EQ(0, mkdir(path("s.dat.bak").c_str(), 0755));
    vxtest::write_file(path("s.dat.bak/keep"), "x");
    {
        zu_safe_file f("s.dat", kWrite);
        ASSERT_TRUE(put(f.file(), "new"));
        EXPECT_FALSE(f.commit());
    }
    EXPECT_EQ("current", state("s.dat"));
    EXPECT_EQ("x", state("s.dat.bak/keep"));
    EXPECT_FALSE(vxtest::file_exists(path("s.dat.tmp")));
}

} // namespace
