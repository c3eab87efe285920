// Replacing a whole file: the new content under the name, the old file's
// mode kept, links followed, nothing left behind, and files the process may
// not write left alone (checked as nobody, since root ignores modes).
#include "zumin/file/replace.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/sandbox.h"

using vxtest::file_exists;
using vxtest::read_file;
using vxtest::write_file;

namespace {

class ReplaceFileTest : public vxtest::SandboxTest {};

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool replace(const std::string& path, const std::string& bytes) {
    return zu_replace_file(path.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()));
}

TEST_F(ReplaceFileTest, NewContentUnderTheName) {
    const mode_t mask = umask(0);
    umask(mask);
    write_file(path("outside"), "not mine");
    const struct {
        const char* name;
        const char* before;  // null: no file
        mode_t mode;         // of the file before; what it keeps
        bool staleTemp;      // a temporary copy (a link to "outside") left by a killed writer
        const char* after;
    } cases[] = {
        {"new", nullptr, 0644 & ~mask, false, "fresh"},
        {"kept-mode", "old", 0600, false, "new content"},
        {"group", "old", 0640, true, "x"},
        {"emptied", "old", 0644, false, ""},
    };
    for (const auto& c : cases) {
        const std::string file = path(c.name);
        if (c.before) {
            write_file(file, c.before);
            chmod(file.c_str(), c.mode);
        }
        if (c.staleTemp) {
            ASSERT_EQ(0, symlink(path("outside").c_str(), (file + ".tmp").c_str()));
        }
        ASSERT_TRUE(replace(file, c.after)) << c.name;
        EXPECT_EQ(c.after, read_file(file)) << c.name;
        EXPECT_EQ(c.mode, modeOf(file)) << c.name;
        EXPECT_FALSE(file_exists(file + ".tmp")) << c.name;
    }
    EXPECT_EQ("not mine", read_file(path("outside")));

    // A link is followed: the file it names changes, the link stays.
    write_file(path("real"), "old");
    ASSERT_EQ(0, symlink("real", path("link").c_str()));
    ASSERT_TRUE(replace(path("link"), "through"));
    EXPECT_TRUE(isLink(path("link")));
    EXPECT_EQ("through", read_file(path("real")));
}

TEST_F(ReplaceFileTest, RefusesWhatItCannotReplace) {
    mkdir(path("folder").c_str(), 0755);
    ASSERT_EQ(0, symlink("nowhere", path("dangling").c_str()));
    const char* cases[] = {"folder", "dangling", "missing/file"};
    for (const char* name : cases) {
        EXPECT_FALSE(replace(path(name), "x")) << name;
        EXPECT_FALSE(file_exists(path(name) + ".tmp")) << name;
    }
    EXPECT_FALSE(zu_replace_file(nullptr, "x", 1));
    EXPECT_TRUE(isLink(path("dangling")));
}

// Runs fn as nobody when the test runs as root (root ignores file modes);
// answers what fn answered.
bool asUnprivileged(const std::string& folder, const std::function<bool()>& fn) {
    if (geteuid() != 0) return fn();
    passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    if (chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(2);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(ReplaceFileTest, LeavesFilesItMayNotWriteAlone) {
    const std::string folder = path("d");
    mkdir(folder.c_str(), 0755);
    const std::string file = folder + "/pref.xml";
    write_file(file, "pinned");
    chmod(file.c_str(), 0444);
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        ASSERT_TRUE(nobody);
        ASSERT_EQ(0, chown(root().c_str(), nobody->pw_uid, nobody->pw_gid));
        ASSERT_EQ(0, chown(file.c_str(), nobody->pw_uid, nobody->pw_gid));
    }
    EXPECT_FALSE(asUnprivileged(folder, [&] { return replace(file, "new"); }));
    EXPECT_EQ("pinned", read_file(file));

    // A writable file in a folder that is not: no temporary copy can be made.
    chmod(file.c_str(), 0644);
    chmod(folder.c_str(), 0555);
    EXPECT_FALSE(asUnprivileged(folder, [&] { return replace(file, "new"); }));
    EXPECT_EQ("pinned", read_file(file));
    EXPECT_FALSE(file_exists(file + ".tmp"));
    chmod(folder.c_str(), 0755);
}

} // namespace
