#include "library/safe_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/file_faults.h"
#include "tests/support/kill_loop.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

using vxtest::file_exists;
using vxtest::read_file;
using vxtest::write_file;

constexpr int kWrite = ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE;

bool put(zu_file* f, const std::string& text) {
    return f && f->write(text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
}

std::string all(zu_file* f) {
    std::string s(f->size(), '\0');
    f->seek(0);
    if (!s.empty()) f->readAll(&s[0], static_cast<unsigned>(s.size()));
    return s;
}

// One save through the crash-safe file; true once committed.
bool save(const std::string& file, const std::string& text) {
    zu_safe_file f(file.c_str(), kWrite);
    return put(f.file(), text) && f.commit();
}

// A load as the list files do it: the name through a reader, which is
// discarded when its content is not what is expected; then the backup.
// "-" when neither holds it.
std::string loadAs(const std::string& file, bool (*whole)(const std::string&)) {
    {
        zu_safe_file f(file.c_str(), ZU_OPEN_READ);
        if (f.file()) {
            std::string text = all(f.file());
            if (whole(text)) {
                f.commit();
                return text;
            }
            f.discard();
        }
    }
    zu_safe_file names(file.c_str(), ZU_OPEN_READ);
    if (file_exists(names.backupPath().c_str())) {
        std::string text = read_file(names.backupPath().c_str());
        if (whole(text)) return text;
    }
    return "-";
}

bool notDamaged(const std::string& text) { return text.find("damaged") == std::string::npos; }

mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class SafeFileTest : public vxtest::SandboxTest {
protected:
    // "-" for a missing file.
    std::string state(const std::string& name) { return file_exists(path(name)) ? read_file(path(name)) : "-"; }
    void expectFiles(const std::string& main, const std::string& bak) {
        EXPECT_EQ(main, state("s.dat"));
        EXPECT_EQ(bak, state("s.dat.bak"));
        EXPECT_FALSE(file_exists(path("s.dat.tmp")));
    }
    void setFiles(const char* main, const char* bak) {
        for (const char* name : {"s.dat", "s.dat.bak", "s.dat.tmp"}) unlink(path(name).c_str());
        if (main) write_file(path("s.dat"), main);
        if (bak) write_file(path("s.dat.bak"), bak);
    }
};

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
        setFiles(c.before, c.bakBefore);
        write_file(path("s.dat.tmp"), "left by a kill");
        {
            zu_safe_file f("s.dat", kWrite);
            ASSERT_TRUE(put(f.file(), "new"));
            // Nothing visible changes before the commit.
            EXPECT_EQ(c.before ? c.before : "-", state("s.dat"));
            EXPECT_EQ(c.bakBefore ? c.bakBefore : "-", state("s.dat.bak"));
            EXPECT_TRUE(f.commit());
            EXPECT_EQ(nullptr, f.file());
            EXPECT_FALSE(f.commit());
        }
        expectFiles(c.after, c.bakAfter);
    }
}

TEST_F(SafeFileTest, UncommittedWorkIsDiscarded) {
    setFiles("current", "previous");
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

TEST_F(SafeFileTest, ReadersReadTheNameInPlace) {
    {
        zu_safe_file missing("s.dat", ZU_OPEN_READ);
        EXPECT_EQ(nullptr, missing.file());
        EXPECT_FALSE(missing.commit());
    }
    expectFiles("-", "-");

    setFiles("content", "previous");
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("content", all(f.file()));
        f.discard();  // a read that failed leaves the backup alone
    }
    expectFiles("content", "previous");
    chmod(path("s.dat").c_str(), 0600);
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("content", all(f.file()));
        EXPECT_TRUE(f.commit());  // a read that went well: the backup is a good copy
    }
    expectFiles("content", "content");
    EXPECT_EQ(0600u, modeOf(path("s.dat.bak")));

    // A work copy left by a kill is never read, and goes at the next open.
    unlink(path("s.dat").c_str());
    write_file(path("s.dat.tmp"), "stale");
    zu_safe_file stale("s.dat", ZU_OPEN_READ);
    EXPECT_EQ(nullptr, stale.file());
    expectFiles("-", "content");
}

// When the last load could not use the name and read the backup, the next
// save replaces the name only: the damaged file never becomes the backup.
TEST_F(SafeFileTest, AfterADamagedLoadTheSaveKeepsTheGoodBackup) {
    setFiles("damaged", "good");
    EXPECT_EQ("good", loadAs(path("s.dat"), notDamaged));
    ASSERT_TRUE(save(path("s.dat"), "new"));
    expectFiles("new", "good");
    // The name is whole again: the next save keeps it as the backup.
    ASSERT_TRUE(save(path("s.dat"), "newer"));
    expectFiles("newer", "new");

    // A load that found the name whole lifts the note.
    setFiles("damaged", "good");
    EXPECT_EQ("good", loadAs(path("s.dat"), notDamaged));
    write_file(path("s.dat"), "repaired");
    EXPECT_EQ("repaired", loadAs(path("s.dat"), notDamaged));
    ASSERT_TRUE(save(path("s.dat"), "new"));
    expectFiles("new", "repaired");
}

TEST_F(SafeFileTest, WriterWithoutTruncateStartsFromTheContent) {
    setFiles("abc", nullptr);
    {
        zu_safe_file f("s.dat", ZU_OPEN_READ | ZU_OPEN_WRITE);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("abc", all(f.file()));
        f.file()->seek(3);
        ASSERT_TRUE(put(f.file(), "def"));
        ASSERT_TRUE(f.commit());
    }
    expectFiles("abcdef", "abc");
    {
        zu_safe_file f("s.dat", ZU_OPEN_WRITE | ZU_OPEN_APPEND);
        ASSERT_TRUE(put(f.file(), "g"));
        ASSERT_TRUE(f.commit());
    }
    expectFiles("abcdefg", "abcdef");
}

// The old content that a writer keeps does not fit: the writer opens
// nothing, rather than start empty and lose that content at its commit.
TEST_F(SafeFileTest, WriterKeepingTheContentFailsWhenItsCopyCannotBeMade) {
    const std::string old(20000, 'o');
    auto opensNothing = [](const std::string& file, const std::string& content) {
        zu_safe_file f(file.c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE);
        return f.file() == nullptr && !file_exists(file + ".tmp") && read_file(file) == content;
    };

    // Writes past 8 KiB of a file fail.
    write_file(path("s.dat"), old);
    EXPECT_TRUE(vxtest::run_with_file_size_limit(8192, [&] { return opensNothing(path("s.dat"), old); }));
    expectFiles(old, "-");

    // A full disk: a small tmpfs of a mount namespace of the child's own.
    ASSERT_EQ(0, mkdir(path("small").c_str(), 0700));
    auto mountSmall = [&] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=64k") == 0;
    };
    if (geteuid() != 0 || !vxtest::run_in_child(mountSmall))
        GTEST_SKIP() << "no tmpfs mount (needs root and a mount namespace); the file size limit stood in";
    EXPECT_TRUE(vxtest::run_in_child([&] {
        if (!mountSmall()) return false;
        const std::string file = path("small/s.dat");
        write_file(file, old);
        // What is left of the disk is less than a copy needs.
        FILE* filler = fopen(path("small/filler").c_str(), "w");
        if (!filler) return false;
        const std::string block(1024, 'f');
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
        return opensNothing(file, old);
    }));
}

// commit() answers true once the new content stands under the name: the
// folder (mode 0300, so it cannot be opened to be flushed) fails only the
// flush after the rename, which is printed as a warning.
std::string warnings;
int keepWarning(const char* text) {
    warnings += text;
    warnings += '\n';
    return 0;
}

TEST_F(SafeFileTest, FolderFlushFailingAfterTheRenameIsAWarning) {
    const std::string folder = path("d");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chmod(root().c_str(), 0755));
    const std::string file = folder + "/s.dat";
    write_file(file, "old");
    ASSERT_EQ(0, chmod(folder.c_str(), 0300));
    EXPECT_TRUE(vxtest::run_as_nobody(folder, [&] {
        zu_set_warning_handler(keepWarning);
        return save(file, "new") &&
               warnings.find("s.dat was saved, but its folder could not be flushed to disk") != std::string::npos;
    }));
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    EXPECT_EQ("new", read_file(file));
    EXPECT_EQ("old", read_file(file + ".bak"));
    EXPECT_FALSE(file_exists(file + ".tmp"));
}

TEST_F(SafeFileTest, StateFilesKeepTheirMode) {
    const mode_t mask = umask(022);
    for (mode_t mode : {0600, 0640, 0604}) {
        setFiles("old", nullptr);
        ASSERT_EQ(0, chmod(path("s.dat").c_str(), mode));
        ASSERT_TRUE(save(path("s.dat"), "new"));
        EXPECT_EQ(mode, modeOf(path("s.dat"))) << std::oct << mode;
        EXPECT_EQ(mode, modeOf(path("s.dat.bak"))) << std::oct << mode;
        // While it is written, the work copy is no more open than the file.
        zu_safe_file f("s.dat", kWrite);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ(mode, modeOf(path("s.dat.tmp"))) << std::oct << mode;
    }
    umask(mask);
}

// A name that is a symbolic link is handled as the whole-file replace
// handles it: the file it names is replaced, with its backup beside it,
// and the link stays; a dangling link opens nothing.
TEST_F(SafeFileTest, ALinkedNameIsFollowed) {
    ASSERT_EQ(0, mkdir(path("real").c_str(), 0755));
    write_file(path("real/s.dat"), "old");
    ASSERT_EQ(0, symlink("real/s.dat", path("s.dat").c_str()));
    ASSERT_TRUE(save(path("s.dat"), "new"));
    EXPECT_TRUE(isLink(path("s.dat")));
    EXPECT_EQ("new", read_file(path("real/s.dat")));
    EXPECT_EQ("old", read_file(path("real/s.dat.bak")));
    EXPECT_FALSE(file_exists(path("s.dat.bak")));
    EXPECT_FALSE(file_exists(path("real/s.dat.tmp")));
    {
        zu_safe_file f(path("s.dat").c_str(), ZU_OPEN_READ);
        ASSERT_NE(nullptr, f.file());
        EXPECT_EQ("new", all(f.file()));
        EXPECT_EQ(path("real/s.dat.bak"), f.backupPath().c_str());
    }

    ASSERT_EQ(0, symlink("nowhere", path("dangling").c_str()));
    for (int flags : {kWrite, int(ZU_OPEN_READ)}) {
        zu_safe_file f(path("dangling").c_str(), flags);
        EXPECT_EQ(nullptr, f.file());
    }
    EXPECT_TRUE(isLink(path("dangling")));
    EXPECT_FALSE(file_exists(path("nowhere")));
}

TEST_F(SafeFileTest, NamesAndPathsThatOpenNothing) {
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

    // Too long for the conversion area: refused, never cut to "victim".
    write_file(path("victim"), "keep me");
    const std::string cut = vxtest::path_cut_to("victim", "");
    for (int flags : {kWrite, int(ZU_OPEN_READ), ZU_OPEN_READ | ZU_OPEN_WRITE}) {
        zu_safe_file f((cut + ".x").c_str(), flags);
        EXPECT_EQ(nullptr, f.file()) << flags;
        EXPECT_FALSE(f.commit());
    }
    EXPECT_EQ("keep me", read_file(path("victim")));
    EXPECT_FALSE(file_exists(path("victim.x")));
}

TEST_F(SafeFileTest, ReaderInAFolderItMayNotWriteReadsTheName) {
    ASSERT_EQ(0, chmod(root().c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("ro").c_str(), 0755));
    const std::string file = path("ro/s.dat");
    write_file(file, "content");
    ASSERT_EQ(0, chmod(path("ro").c_str(), 0555));
    EXPECT_TRUE(vxtest::run_as_nobody(path("ro"), [&] {
        zu_safe_file f(file.c_str(), ZU_OPEN_READ);
        return f.file() && all(f.file()) == "content" && f.commit();
    }));
    EXPECT_EQ("content", read_file(file));
    EXPECT_FALSE(file_exists(file + ".tmp"));
    EXPECT_FALSE(file_exists(file + ".bak"));
}

TEST_F(SafeFileTest, FailedRotationLeavesThePath) {
    // The backup name is taken by a folder that cannot be replaced.
    setFiles("current", nullptr);
    ASSERT_EQ(0, mkdir(path("s.dat.bak").c_str(), 0755));
    write_file(path("s.dat.bak/keep"), "x");
    {
        zu_safe_file f("s.dat", kWrite);
        ASSERT_TRUE(put(f.file(), "new"));
        EXPECT_FALSE(f.commit());
    }
    EXPECT_EQ("current", state("s.dat"));
    EXPECT_EQ("x", state("s.dat.bak/keep"));
    EXPECT_FALSE(file_exists(path("s.dat.tmp")));
}

// ---- Killed at every step of a save ----

constexpr const char* kSaveFolderVariable = "VX_SAFE_FILE_SAVE_FOLDER";

// What a save of counter n writes: long enough to take several writes of
// the system's pages, and whole only as a whole.
std::string savedText(int n) {
    return "count " + std::to_string(n) + "\n" + std::string(9000 + n % 50, static_cast<char>('a' + n % 26)) +
           "\nend\n";
}

// The counter of a whole saved text, -1 for anything else.
int counterOf(const std::string& text) {
    int n = -1;
    if (sscanf(text.c_str(), "count %d", &n) != 1 || n < 0 || text != savedText(n)) return -1;
    return n;
}

bool whole(const std::string& text) { return counterOf(text) >= 0; }

// The saving child: loads the file (the name, then the backup), says it is
// ready ("saved 0") and saves the next counters, announcing each.
TEST(SafeFileSaveChild, DISABLED_SavesInALoop) {
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    const std::string file = std::string(folder) + "/s.dat";
    int counter = counterOf(loadAs(file, whole));
    ASSERT_GE(counter, 0);
    printf("saved 0\n");
    fflush(stdout);
    for (int n = 1;; ++n) {
        ASSERT_TRUE(save(file, savedText(++counter)));
        printf("saved %d\n", n);
        fflush(stdout);
    }
}

class SafeFileKillTest : public SafeFileTest {
protected:
    vxtest::KillLoopOptions loop(int killSave) {
        vxtest::KillLoopOptions options;
        options.argv = vxtest::child_test_argv("SafeFileSaveChild.DISABLED_SavesInALoop");
        options.child.env[kSaveFolderVariable] = root();
        options.at_system_calls = true;
        options.kill_save = killSave;
        options.rounds = 300;  // more than the system calls of one save
        return options;
    }
    static void expectEveryStep(const vxtest::KillLoopResult& result) {
        EXPECT_EQ("", result.failure);
        if (!result.traced) {
            std::printf("the system refused tracing: the kills fell after random delays\n");
            return;
        }
        EXPECT_TRUE(result.covered) << "a save took more system calls than there were rounds";
    }
};

// Killed anywhere in a save that follows a good load: the name holds a
// whole copy at every moment, of the announced save or of the killed one.
TEST_F(SafeFileKillTest, KilledAnywhereTheNameStaysWhole) {
    write_file(path("s.dat"), savedText(1));
    chmod(path("s.dat").c_str(), 0600);
    int last = 1;
    vxtest::KillLoopResult result = vxtest::kill_loop(loop(2), [&](int) -> std::string {
        const int n = counterOf(file_exists(path("s.dat")) ? read_file(path("s.dat")) : "");
        if (n < 0) return "s.dat is not whole";
        // The child loaded `last`, announced last + 1 and was killed saving
        // last + 2.
        if (n != last + 1 && n != last + 2) return "s.dat holds " + std::to_string(n) + " after " + std::to_string(last);
        if (modeOf(path("s.dat")) != 0600) return "s.dat lost its mode";
        last = n;
        return "";
    });
    expectEveryStep(result);
}

// Killed anywhere in the save that follows a load which found the name
// damaged and read the backup: a whole copy loads at every moment, the
// newest one, and the good backup is never replaced by the damaged name.
TEST_F(SafeFileKillTest, KilledAnywhereAfterADamagedLoadAWholeCopyStays) {
    const std::string damaged = savedText(9).substr(0, 4000);
    auto damage = [&] {
        unlink(path("s.dat").c_str());
        unlink(path("s.dat.bak").c_str());
        write_file(path("s.dat"), damaged);
        write_file(path("s.dat.bak"), savedText(8));
    };
    damage();
    vxtest::KillLoopResult result = vxtest::kill_loop(loop(1), [&](int) -> std::string {
        std::string wrong;
        // Looked at before the load, whose good read refreshes the backup.
        const bool backupKept = file_exists(path("s.dat.bak")) && read_file(path("s.dat.bak")) == savedText(8);
        const std::string main = file_exists(path("s.dat")) ? read_file(path("s.dat")) : "-";
        const int n = counterOf(loadAs(path("s.dat"), whole));
        if (!backupKept)
            wrong = "the good backup was replaced";
        else if (n != 8 && n != 9)
            wrong = "a load found " + std::to_string(n);
        else if (n == 8 && main != damaged)
            wrong = "s.dat changed but the load did not find the new save";
        damage();
        return wrong;
    });
    expectEveryStep(result);
}

} // namespace
