// Replacing a whole file: the new content under the name, the old file's
// mode kept, links followed, nothing left behind, and files the process may
// not write left alone (checked as nobody, since root ignores modes).
#include "zumin/file/replace.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/file_faults.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"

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

    // A path longer than the conversion area is refused, not cut to the
    // name of another file.
    write_file(path("victim"), "keep me");
    EXPECT_FALSE(replace(vxtest::path_cut_to("victim", ".other"), "x"));
    EXPECT_EQ("keep me", read_file(path("victim")));
    EXPECT_FALSE(file_exists(path("victim.tmp")));
}

TEST_F(ReplaceFileTest, NewFileTakesTheModeAsked) {
    const mode_t mask = umask(022);
    ASSERT_TRUE(zu_replace_file(path("secret").c_str(), "digest", 6, 0600));
    umask(mask);
    EXPECT_EQ(0600u, modeOf(path("secret")));
    // An existing file keeps its own.
    chmod(path("secret").c_str(), 0640);
    ASSERT_TRUE(zu_replace_file(path("secret").c_str(), "d2", 2, 0600));
    EXPECT_EQ(0640u, modeOf(path("secret")));
    EXPECT_EQ("d2", read_file(path("secret")));
    // Unless the mode is forced.
    ASSERT_TRUE(zu_replace_file(path("secret").c_str(), "d3", 2, 0600, true));
    EXPECT_EQ(0600u, modeOf(path("secret")));
    EXPECT_EQ("d3", read_file(path("secret")));
}

std::string warnings;
int keepWarning(const char* text) {
    warnings += text;
    warnings += '\n';
    return 0;
}

// Once the rename has put the new content under the name, a folder that
// cannot be flushed (here one that may not be listed: mode 0300) is a
// warning, not a failed save.
TEST_F(ReplaceFileTest, FolderFlushFailingAfterTheRenameIsAWarning) {
    const std::string folder = path("d");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chmod(root().c_str(), 0755));
    const std::string file = folder + "/pref.xml";
    write_file(file, "old");
    ASSERT_EQ(0, chmod(folder.c_str(), 0300));
    EXPECT_TRUE(vxtest::run_as_nobody(folder, [&] {
        zu_set_warning_handler(keepWarning);
        bool saved = replace(file, "new");
        return saved && warnings.find("pref.xml was saved, but its folder could not be flushed to disk") !=
                            std::string::npos;
    }));
    chmod(folder.c_str(), 0755);
    EXPECT_EQ("new", read_file(file));
    EXPECT_FALSE(file_exists(file + ".tmp"));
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
    EXPECT_FALSE(vxtest::run_as_nobody(folder, [&] { return replace(file, "new"); }));
    EXPECT_EQ("pinned", read_file(file));

    // A writable file in a folder that is not: no temporary copy can be made.
    chmod(file.c_str(), 0644);
    chmod(folder.c_str(), 0555);
    EXPECT_FALSE(vxtest::run_as_nobody(folder, [&] { return replace(file, "new"); }));
    EXPECT_EQ("pinned", read_file(file));
    EXPECT_FALSE(file_exists(file + ".tmp"));
    chmod(folder.c_str(), 0755);
}

} // namespace
