// The file-system helpers, against the standard library's own view of the
// file system (std::filesystem, stat) where one exists.
#include "zumin/file/filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_faults.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"

namespace fs = std::filesystem;
using vxtest::file_exists;
using vxtest::read_file;
using vxtest::write_file;

namespace {

// Byte i is (i * 7 + i / 251) modulo 256. The first term alone repeats every 256 bytes; the second
// moves it on by one every 251, so byte 0 is 0 but byte 256 is 1. Data written at a wrong offset
// or from a repeated block therefore compares unequal.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Copies up to the first NUL, so gtest compares and prints contents rather than pointers.
std::string text(const zu_str& s) { return s.c_str(); }

std::string cwd() { return fs::current_path().string(); }

class FileSystem : public vxtest::SandboxTest {};

// A second file system: a small tmpfs at "other", mounted in a mount
// namespace of this process alone, so nothing outside sees it. Tests
// return at once when mountOther skipped them.
class OtherFileSystem : public vxtest::SandboxTest {
protected:
    // GTEST_SKIP and ASSERT return from this function only, not from the test that called it. Each
    // caller therefore has to test IsSkipped() and HasFatalFailure() itself before it relies on
    // "other".
    void mountOther(const char* size) {
        if (geteuid() != 0) GTEST_SKIP() << "a tmpfs mount needs root";
        // A new mount namespace starts as a copy of the old one, and its mounts may still be
        // shared with it. Making the whole tree private, recursively, keeps the tmpfs below from
        // propagating back out.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
        ASSERT_EQ(0, mkdir("other", 0700));
        std::string options = std::string("size=") + size;
        // The size option caps the tmpfs, which lets a test choose between ample room ("1m") and a
        // disk that fills up ("64k").
        if (mount("tmpfs", "other", "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "tmpfs mount failed: " << strerror(errno);
        // Set only once the mount has succeeded, so TearDown never unmounts something this test
        // did not mount.
        mounted_ = path("other");
        // Differing device numbers prove that a rename from "." into "other" really crosses file
        // systems; without that the tests would pass on a plain rename.
        struct stat here, there;
        ASSERT_EQ(0, stat(".", &here));
        ASSERT_EQ(0, stat("other", &there));
        ASSERT_NE(here.st_dev, there.st_dev);
    }
    // The mount goes first, so the base teardown meets an ordinary empty folder. MNT_DETACH takes
    // it out of the tree even while something still holds it open.
    void TearDown() override {
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
        SandboxTest::TearDown();
    }
    std::string mounted_;
};

} // namespace

// The split is at the last separator of either kind, and that separator lands in neither half. So
// "/x" gives the same empty folder as a bare "c.txt", and "dir/" gives an empty name.
TEST(PathText, SplitPath) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"a/b/c.txt", "a/b", "c.txt"}, {"c.txt", "", "c.txt"}, {"a\\b", "a", "b"},
        {"/x", "", "x"},               {"dir/", "dir", ""},    {"", "", ""},
        {"a/b\\c", "a/b", "c"},
    };
    for (const Case& c : cases) {
        // Both start as "old", so an expected empty string proves that the helper wrote the output
        // instead of leaving it alone.
        zu_str folder("old"), name("old");
        EXPECT_TRUE(zu_split_path(c.path, &folder, &name)) << c.path;
        EXPECT_EQ(c.folder, text(folder)) << c.path;
        EXPECT_EQ(c.name, text(name)) << c.path;
    }
    zu_str folder, name;
    EXPECT_FALSE(zu_split_path(nullptr, &folder, &name));
}

// Only a dot in the last element counts, and of several the last one: "name.tar.gz" splits into
// "name.tar" and "gz". With no dot the extension output is not touched, while "name." sets it to
// empty; a caller can tell the two apart only by presetting it.
TEST(PathText, SplitPathExt) {
    struct Case {
        const char* path;
        const char* folder;
        const char* base;
        const char* ext;  // "keep" when left as it was
    } cases[] = {
        {"dir/name.tar.gz", "dir", "name.tar", "gz"},
        {"dir.x/name", "dir.x", "name", "keep"},
        {"a\\b.c", "a", "b", "c"},
        {"name.", "", "name", ""},
        {".hidden", "", "", "hidden"},
    };
    for (const Case& c : cases) {
        zu_str folder, base, ext("keep");
        EXPECT_TRUE(zu_split_path_ext(c.path, &folder, &base, &ext)) << c.path;
        EXPECT_EQ(c.folder, text(folder)) << c.path;
        EXPECT_EQ(c.base, text(base)) << c.path;
        EXPECT_EQ(c.ext, text(ext)) << c.path;
    }
    EXPECT_FALSE(zu_split_path_ext(nullptr, nullptr, nullptr, nullptr));
}

// The size includes the terminator: "c:/tmp\x" becomes "/tmp/x", and size 4 leaves room for "/tm".
// zu_convert_path hands out that cut text, while zu_convert_whole_path fails with an empty buffer.
// A leading "x:" turns into "/u", and a leading "c:" is dropped when a separator follows, so a
// bare "c:" stays.
TEST(PathText, ConvertPath) {
    // whole: what zu_convert_whole_path answers; it gives out only then.
    struct Case {
        const char* src;
        int size;
        const char* out;
        bool whole;
    } cases[] = {
        {"c:/tmp\\x", 4096, "/tmp/x", true},
        {"x:/data", 4096, "/u/data", true},
        {"c:/tmp\\x", 4, "/tm", false},
        {"c:\\win", 4096, "/win", true},
        // The drive forms only ever start a path.
        {"Unix: notes.txt", 4096, "Unix: notes.txt", true},
        {"docs/c:/x", 4096, "docs/c:/x", true},
        {"box:y", 4096, "box:y", true},
        {"a\\b\\c", 4096, "a/b/c", true},
        {"c:", 4096, "c:", true},
        {nullptr, 4096, "", true},
        {"abc", 1, "", false},
        {"abc", 4, "abc", true},
        {"abcd", 4, "abc", false},
        // Lengths count after the conversion.
        {"c:/ab", 4, "/ab", true},
        {"c:/abc", 4, "/ab", false},
        {"x:a", 4, "/ua", true},
        {"x:ab", 4, "/ua", false},
    };
    for (const Case& c : cases) {
        const char* label = c.src ? c.src : "(null)";
        // Converted rows have to fit these 64 bytes whatever size they pass. The 'z' fill exposes
        // a missing terminator or a buffer that was never written.
        char out[64];
        memset(out, 'z', sizeof out);
        EXPECT_EQ(out, zu_convert_path(c.src, out, c.size));
        EXPECT_STREQ(c.out, out) << label << " size " << c.size;
        memset(out, 'z', sizeof out);
        // Cleared first because the check below also demands that a successful call leaves errno
        // at 0; a value left by an earlier row would fail it.
        errno = 0;
        EXPECT_EQ(c.whole, zu_convert_whole_path(c.src, out, c.size)) << label << " size " << c.size;
        EXPECT_STREQ(c.whole ? c.out : "", out) << label << " size " << c.size;
        EXPECT_EQ(c.whole ? 0 : ENAMETOOLONG, errno) << label;
    }
}

TEST(PathText, SmallHelpers) {
    EXPECT_EQ('/', zu_path_char('\\'));
    EXPECT_EQ('a', zu_path_char('a'));
    EXPECT_EQ('/', zu_path_separator);
    EXPECT_EQ("", text(zu_path_string(nullptr)));
    EXPECT_EQ("t", text(zu_path_string("t")));

    // An element counts only if a separator stands before it. Trailing separators are skipped, so
    // "a/b/" gives "b", but "abc/" has nothing in front of "abc" and fails, leaving the output as
    // it was.
    struct Last {
        const char* path;
        bool ok;
        const char* out;
    } last[] = {{"a/b/c", true, "c"}, {"a/b/", true, "b"}, {"a\\b", true, "b"},
                {"abc/", false, "old"}, {"abc", false, "old"}, {"/", false, "old"}};
    for (const Last& c : last) {
        zu_str out("old");
        EXPECT_EQ(c.ok, zu_last_path_element(c.path, &out)) << c.path;
        EXPECT_EQ(c.out, text(out)) << c.path;
    }

    // Only the two names with a special meaning to the file system change, dot for underscore and
    // so at the same length. Three dots are an ordinary name, and an empty one is refused.
    struct Name {
        const char* in;
        bool ok;
        const char* out;
    } names[] = {{".", true, "_"}, {"..", true, "__"}, {"...", true, "..."}, {"a", true, "a"}, {"", false, ""}};
    for (const Name& c : names) {
        // The helper rewrites its argument in place, so it needs a writable copy and not the
        // literal.
        char buf[8];
        strcpy(buf, c.in);
        EXPECT_EQ(c.ok, zu_sanitize_name(buf)) << c.in;
        EXPECT_STREQ(c.out, buf);
    }
    EXPECT_FALSE(zu_sanitize_name(nullptr));
}

TEST_F(FileSystem, RelativePathAgreesWithStdFilesystem) {
    fs::create_directories("a/b/c");
    fs::create_directories("a/x/y");
    fs::create_directories("ab");
    ASSERT_EQ(0, chdir("a/b/c"));
    std::string here = cwd();
    const char* paths[] = {"../../x/y", "sub/file", ".", "..", "../../../ab", "/", "missing/../z", ".//y/"};
    for (const char* p : paths) {
        // weakly_canonical resolves the part that exists and folds the rest as text, which gives a
        // reference even for paths such as "sub/file" that are not there.
        std::string expected = fs::weakly_canonical(fs::absolute(p)).lexically_relative(here).string();
        // The library can keep a trailing slash, as for ".//y/", and the helper is expected to
        // drop it. The length test spares a lone "/".
        if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
        zu_str out;
        zu_relative_path(p, &out);
        EXPECT_EQ(expected, text(out)) << p;
    }
    zu_str out;
    // A path with a drive is not made relative to the working folder: the drive stays, the
    // separators are converted and "dos/.." folds away.
    zu_relative_path("c:\\dos\\..\\x", &out);
    EXPECT_EQ("c:/x", text(out));
}

TEST_F(FileSystem, PathExistsAndStat) {
    ASSERT_EQ(0, mkdir("dir", 0700));
    write_file("file", "12345");
    struct Case {
        const char* path;
        bool exists;
    } cases[] = {{"dir", true}, {"dir/", true}, {"dir\\", true}, {"file", true}, {"", false},
                 {"missing", false}, {"/", true}};
    for (const Case& c : cases) EXPECT_EQ(c.exists, zu_path_exists(c.path)) << c.path;

    // The two times differ, so swapped fields would show. The change time cannot be set by a
    // caller, hence the comparison with stat further down.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};  // atime, mtime
    ASSERT_EQ(0, utimensat(AT_FDCWD, "file", times, 0));
    zu_file_info info;
    // Neither of the valid answers, so the 0 expected below must have been written by zu_stat.
    info.is_dir = 7;
    ASSERT_TRUE(zu_stat("file", &info));
    struct stat st;
    ASSERT_EQ(0, stat("file", &st));
    EXPECT_EQ(0, info.is_dir);
    EXPECT_EQ(5u, info.size);
    EXPECT_EQ(1200000000, info.mtime);
    EXPECT_EQ(1000000000, info.atime);
    EXPECT_EQ(static_cast<int32_t>(st.st_ctime), info.ctime);
    ASSERT_TRUE(zu_stat("dir", &info));
    EXPECT_EQ(1, info.is_dir);

    // Only a folder is one: the folder bit of the mode is also set in the
    // types of sockets (0140000) and block devices (0060000).
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("sock");
    // Strictly less, to leave room for the terminator that the zeroed address already provides
    // after the copied bytes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    std::vector<const char*> others = {"sock"};
    // A refused mknod is no failure; the socket alone then covers the case. The node is only
    // looked at, never opened, so it does not matter whether a device stands behind it.
    if (geteuid() == 0 && mknod("block", S_IFBLK | 0600, makedev(7, 0)) == 0) others.push_back("block");
    for (const char* other : others) {
        info.is_dir = 7;
        ASSERT_TRUE(zu_stat(other, &info)) << other;
        EXPECT_EQ(0, info.is_dir) << other;
    }
    close(sock);

    // A failed zu_stat still clears is_dir, so a caller that looks at that field alone does not
    // take a missing path for a folder. The size keeps its old value, here 99.
    zu_file_info untouched;
    untouched.size = 99;
    untouched.is_dir = 1;
    EXPECT_FALSE(zu_stat("missing", &untouched));
    EXPECT_EQ(0, untouched.is_dir);
    EXPECT_EQ(99u, untouched.size);
}

TEST_F(FileSystem, SizesBeyond32Bits) {
    const uint64_t big = (uint64_t(1) << 32) + 5;
    int fd = open("sparse", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate leaves a hole, so the file reports more than 4 GiB without the disk
    // having to hold it.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(big)));
    close(fd);
    EXPECT_EQ(big, zu_fileSize("sparse"));
    zu_file_info info;
    ASSERT_TRUE(zu_stat("sparse", &info));
    // info.size has 32 bits: 2^32 + 5 is stored as 5. Code that needs the true length has to ask
    // zu_fileSize, which returns all 64 bits.
    EXPECT_EQ(5u, info.size);  // the low 32 bits
}

TEST_F(FileSystem, FileSizeOfMissingFileRaises) {
    try {
        zu_fileSize("missing");
        FAIL() << "no raise";
    } catch (zu_err& e) {
        EXPECT_EQ(std::string("zu_fileSize error: ") + strerror(ENOENT), e.message.c_str());
        const char* file = nullptr;
        int line = 0;
        // The place of the raise is fetched separately from the error object. The test pins both
        // its file text and its line, so changing what the raise records means changing the values
        // here.
        zu_get_error_location(&file, &line);
        EXPECT_STREQ("zumin/file/linux/open", file);
        EXPECT_EQ(330, line);
    }
}

TEST_F(FileSystem, RealpathAndGetcwd) {
    ASSERT_EQ(0, mkdir("b", 0700));
    zu_str out;
    EXPECT_TRUE(zu_realpath("b/../b", &out));
    EXPECT_EQ(fs::canonical("b").string(), text(out));
    // A path that cannot be resolved is not an error: the call answers true and gives the text
    // back unchanged.
    EXPECT_TRUE(zu_realpath("missing/x", &out));
    EXPECT_EQ("missing/x", text(out));
    EXPECT_TRUE(zu_getcwd(&out));
    EXPECT_EQ(cwd(), text(out));
}

TEST_F(FileSystem, MkdirModeIsTheUmasksShareOf0777) {
    // Mask 022 must give 0777 & ~022 = 0755. The folder names use the mask in decimal, so that one
    // is "d18", and the "d0" used after the loop comes from mask 0.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        mode_t old = umask(mask);
        std::string name = "d" + std::to_string(mask);
        EXPECT_TRUE(zu_mkdir(name.c_str()));
        // The umask belongs to the whole process, so it is put back before an assertion can leave
        // the test.
        umask(old);
        struct stat st;
        ASSERT_EQ(0, stat(name.c_str(), &st));
        EXPECT_EQ(0777 & ~mask, st.st_mode & 07777) << name;
    }
    EXPECT_FALSE(zu_mkdir("d0"));  // exists
    EXPECT_TRUE(zu_rmdir("d0"));
    EXPECT_FALSE(zu_rmdir("d0"));
}

// The rows share one sandbox and run in order, which is why the second "a/b/c" finds everything in
// place and must still succeed. Doubled and trailing separators are harmless, but a plain file in
// the middle of the path stops the work.
TEST_F(FileSystem, MakePath) {
    write_file("plain", "x");
    struct Case {
        const char* path;
        bool ok;
        std::vector<const char*> folders;  // each must be a folder afterwards
        std::vector<const char*> absent;
    } cases[] = {
        {"a/b/c", true, {"a", "a/b", "a/b/c"}, {}},
        {"p//q", true, {"p", "p/q"}, {}},
        {"r/s/", true, {"r", "r/s"}, {}},
        {"plain/x/y", false, {}, {"plain/x"}},
        {"a/b/c", true, {"a/b/c"}, {}},  // all there already
        {"", false, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ok, zu_make_path(c.path)) << c.path;
        for (const char* f : c.folders) EXPECT_TRUE(fs::is_directory(f)) << c.path << ": " << f;
        for (const char* f : c.absent) EXPECT_FALSE(fs::exists(f)) << c.path << ": " << f;
    }
    EXPECT_TRUE(zu_make_path(path("abs/olute").c_str()));
    EXPECT_TRUE(fs::is_directory("abs/olute"));
}

TEST_F(FileSystem, UnlinkConvertsTruncateAndChdir) {
    ASSERT_EQ(0, mkdir("sub", 0700));
    write_file("sub/f", "abc");
    EXPECT_TRUE(zu_unlink("sub\\f"));
    EXPECT_FALSE(file_exists("sub/f"));
    EXPECT_FALSE(zu_unlink("sub/f"));

    write_file("t", "0123456789");
    EXPECT_TRUE(zu_truncate("t", 4));
    EXPECT_EQ("0123", read_file("t"));
    EXPECT_TRUE(zu_truncate("t", 6));
    // The length is spelled out because the literal would otherwise end at its first NUL. Growing
    // a file by zu_truncate fills the new part with zero bytes.
    EXPECT_EQ(std::string("0123\0\0", 6), read_file("t"));
    EXPECT_FALSE(zu_truncate("missing", 1));

    std::string before = cwd();
    EXPECT_TRUE(zu_chdir("sub"));
    EXPECT_EQ(before + "/sub", cwd());
    EXPECT_FALSE(zu_chdir("missing"));
    EXPECT_EQ(before + "/sub", cwd());
}

TEST_F(FileSystem, CopyFile) {
    for (size_t size : {size_t(0), size_t(1), size_t(40960), size_t(40961), size_t(100000)}) {
        std::string data = pattern(size);
        write_file("from", data);
        write_file("to", pattern(250000));  // longer: must end up exactly the source
        EXPECT_EQ(0, zu_copy_file("from", "to")) << size;
        EXPECT_EQ(data, read_file("to")) << size;
        // The first copy replaced a longer file; the second, after the unlink, has to create its
        // destination.
        unlink("to");
        EXPECT_EQ(0, zu_copy_file("from", "to")) << size;
        EXPECT_EQ(data, read_file("to")) << size;
    }
}

TEST_F(FileSystem, CopyFileFailures) {
    write_file("to", "keep");
    // This helper answers 0 for success and 1 for failure, the reverse of the bool helpers. A
    // missing source must be noticed before the destination is emptied, hence "keep" below.
    EXPECT_EQ(1, zu_copy_file("missing", "to"));
    EXPECT_EQ("keep", read_file("to"));

    // Onto itself, by every name it has: refused, the bytes stay.
    write_file("self", pattern(50000));
    ASSERT_EQ(0, link("self", "hard"));
    ASSERT_EQ(0, symlink("self", "soft"));
    // The folder has to exist, or the ".." in "sub\..\self" would not lead back to the file.
    ASSERT_EQ(0, mkdir("sub", 0700));
    // The hard link shares no path text with the source and is no symlink to follow, so comparing
    // names cannot catch it. Opening it for a truncating write would empty the source before the
    // first read.
    for (const char* other : {"self", "./self", "hard", "soft", "sub\\..\\self"}) {
        EXPECT_EQ(1, zu_copy_file("self", other)) << other;
        EXPECT_EQ(pattern(50000), read_file("self")) << other;
    }

    EXPECT_EQ(1, zu_copy_file("self", "no/such/folder"));
    // A folder reads as an error: no destination is left behind.
    ASSERT_EQ(0, mkdir("folder", 0700));
    // Linux lets a folder be opened for reading and fails only at the read, by which time a
    // destination may already exist and has to be removed again.
    EXPECT_EQ(1, zu_copy_file("folder", "copy"));
    EXPECT_FALSE(file_exists("copy"));
}

// A failed copy removes its destination, as a folder source shows above. A device node must
// survive that clean-up, and on a nodev mount the copy does fail, so both outcomes are checked for
// the same node.
TEST_F(FileSystem, CopyOntoADeviceNeverDeletesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    ASSERT_EQ(0, mknod("null", S_IFCHR | 0666, makedev(1, 3)));
    write_file("from", pattern(50000));
    int fd = open("null", O_WRONLY);
    bool usable = fd >= 0;  // not on a file system mounted nodev
    if (fd >= 0) close(fd);
    EXPECT_EQ(usable ? 0 : 1, zu_copy_file("from", "null"));
    struct stat st;
    ASSERT_EQ(0, lstat("null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileSystem, RenameInPlace) {
    write_file("a", "bytes");
    EXPECT_EQ(0, zu_rename("a", "b"));
    EXPECT_FALSE(file_exists("a"));
    EXPECT_EQ("bytes", read_file("b"));
    EXPECT_EQ(1, zu_rename("a", "c"));
    EXPECT_EQ(1, zu_rename("b", "no/such/folder"));
    EXPECT_EQ("bytes", read_file("b"));
}

TEST_F(OtherFileSystem, RenameAcrossFileSystemsCopies) {
    mountOther("1m");
    if (IsSkipped() || HasFatalFailure()) return;
    std::string data = pattern(100000);
    write_file("from", data);
    // The system's rename cannot cross file systems, so zu_rename has to copy the bytes and then
    // remove the source to give the same result.
    EXPECT_EQ(0, zu_rename("from", "other/to"));
    EXPECT_FALSE(file_exists("from"));
    EXPECT_EQ(data, read_file("other/to"));

    // Nothing else writes there: the free space is exact.
    EXPECT_EQ(fs::space("other").available, zu_free_disk_space("other"));
}

TEST_F(OtherFileSystem, FullDiskFailsWithoutHalfFiles) {
    mountOther("64k");
    if (IsSkipped() || HasFatalFailure()) return;
    // 200000 bytes cannot fit into 64k (65536 bytes), so each helper below runs out of room
    // partway through its writing.
    std::string big = pattern(200000);
    write_file("big", big);

    EXPECT_EQ(1, zu_copy_file("big", "other/copy"));
    EXPECT_FALSE(file_exists("other/copy"));

    // The source may go only after the copy is complete; here the copy fails, so "big" must still
    // be whole and the partial "moved" gone.
    EXPECT_EQ(1, zu_rename("big", "other/moved"));
    EXPECT_FALSE(file_exists("other/moved"));
    EXPECT_EQ(big, read_file("big"));

    // A join that runs out of room is a failure, and the joined file is as
    // it was before.
    write_file("other/joined", "head");
    EXPECT_FALSE(zu_append_file("other/joined", "big"));
    EXPECT_EQ("head", read_file("other/joined"));
}

TEST_F(FileSystem, FreeDiskSpaceUnknown) {
    // Unknown space is reported as one fixed value of about 1.1 * 10^12 bytes, not as 0, so a test
    // for enough room passes for ordinary sizes when the answer is not known. A null path counts
    // as unknown too.
    EXPECT_EQ(1099494785025ULL, zu_free_disk_space("missing/folder"));
    EXPECT_EQ(1099494785025ULL, zu_free_disk_space(nullptr));
    EXPECT_GT(zu_free_disk_space("."), 0u);
}

TEST_F(FileSystem, AppendFile) {
    struct Case {
        const char* dest;  // null: missing
        size_t src;
    } cases[] = {{"head", 0}, {"head", 1}, {"", 40960}, {"head", 100000}, {nullptr, 5}};
    for (const Case& c : cases) {
        // Removed each round so that the null row really starts without a destination; the append
        // must then create it.
        unlink("dest");
        if (c.dest) write_file("dest", c.dest);
        std::string tail = pattern(c.src);
        write_file("src", tail);
        EXPECT_TRUE(zu_append_file("dest", "src")) << c.src;
        EXPECT_EQ(std::string(c.dest ? c.dest : "") + tail, read_file("dest")) << c.src;
        EXPECT_EQ(tail, read_file("src"));
    }
    EXPECT_FALSE(zu_append_file("dest", "missing"));
    EXPECT_FALSE(zu_append_file("no/such/dest", "src"));
    // Onto itself it would grow until the disk is full.
    std::string before = read_file("src");
    EXPECT_FALSE(zu_append_file("src", "./src"));
    EXPECT_EQ(before, read_file("src"));
}

// The last n bytes move to the destination and the source is cut to the rest: with 100 and 30,
// bytes 70 to 99 move and 70 stay. Asking for more than there is changes nothing. An empty file
// with n = 0 counts as the whole file, so it is renamed too.
TEST_F(FileSystem, SplitFileTail) {
    struct Case {
        size_t size;
        unsigned n;
        bool ok;
    } cases[] = {{100, 30, true}, {100000, 90000, true}, {100, 0, true}, {100, 100, true}, {100, 101, false},
                 {0, 0, true}};
    for (const Case& c : cases) {
        // A destination left from the row before would break the check that a refused split
        // creates none.
        unlink("dest");
        std::string data = pattern(c.size);
        write_file("src", data);
        EXPECT_EQ(c.ok, zu_split_file_tail("src", "dest", c.n)) << c.size << "/" << c.n;
        if (!c.ok) {
            EXPECT_EQ(data, read_file("src"));
            EXPECT_FALSE(file_exists("dest"));
        } else if (c.n == c.size) {
            // The whole file: renamed.
            EXPECT_FALSE(file_exists("src"));
            EXPECT_EQ(data, read_file("dest"));
        } else {
            EXPECT_EQ(data.substr(0, c.size - c.n), read_file("src"));
            EXPECT_EQ(data.substr(c.size - c.n), read_file("dest"));
        }
    }
    write_file("src", pattern(100));
    EXPECT_FALSE(zu_split_file_tail("missing", "dest", 1));
    EXPECT_FALSE(zu_split_file_tail("src", "./src", 10));
    EXPECT_EQ(pattern(100), read_file("src"));
    // The whole file moves by a rename: its failure is the answer.
    EXPECT_FALSE(zu_split_file_tail("src", "no/such/dest", 100));
    EXPECT_EQ(pattern(100), read_file("src"));
}

// Every helper that converts a path refuses one that does not fit the
// conversion area; cut, it would name "victim".
TEST_F(FileSystem, PathsTooLongForTheAreaAreRefused) {
    const std::string cut = vxtest::path_cut_to("victim", "-not-this");
    ASSERT_GT(cut.size(), 4095u);
    // Checks the premise: the first 4095 bytes alone really name the victim, so a helper that cut
    // the path would hit it and be noticed.
    ASSERT_TRUE(fs::path(cut.substr(0, 4095)).filename() == "victim");
    const std::string source = pattern(1000);
    struct Case {
        const char* label;
        std::function<bool()> call;  // true: the helper did what it was asked
    } cases[] = {
        {"unlink", [&] { return zu_unlink(cut.c_str()); }},
        {"copy onto", [&] { return zu_copy_file("src", cut.c_str()) == 0; }},
        {"copy from", [&] { return zu_copy_file(cut.c_str(), "made") == 0; }},
        {"append onto", [&] { return zu_append_file(cut.c_str(), "src"); }},
        {"append from", [&] { return zu_append_file("made", cut.c_str()); }},
        {"split the tail of", [&] { return zu_split_file_tail(cut.c_str(), "made", 2); }},
        {"split a tail into", [&] { return zu_split_file_tail("src", cut.c_str(), 2); }},
    };
    for (const Case& c : cases) {
        // Both files are written anew for each helper, so damage done by one is not blamed on the
        // next.
        write_file("victim", "keep me");
        write_file("src", source);
        EXPECT_FALSE(c.call()) << c.label;
        EXPECT_EQ("keep me", read_file("victim")) << c.label;
        EXPECT_EQ(source, read_file("src")) << c.label;
        EXPECT_FALSE(file_exists("made")) << c.label;
    }
    errno = 0;
    EXPECT_FALSE(zu_unlink(cut.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST_F(FileSystem, ListDir) {
    ASSERT_EQ(0, mkdir("list", 0700));
    ASSERT_EQ(0, mkdir("list/sub", 0700));
    write_file("list/f1", "a");
    write_file("list/f2", "bbb");
    // Opening a fifo for reading blocks until a writer comes, so the listing has to get by without
    // opening its entries.
    ASSERT_EQ(0, mkfifo("list/fifo", 0600));  // must not hold the listing
    // Links are followed to decide the kind: this one counts as a folder, while the dangling one
    // has no target and is listed among the files.
    ASSERT_EQ(0, symlink("sub", "list/to_sub"));
    ASSERT_EQ(0, symlink("gone", "list/dangling"));

    // The reference: the system's entry order as the standard library sees it.
    std::vector<std::string> want_files, want_folders = {".", ".."};
    for (const auto& entry : fs::directory_iterator("list")) {
        std::string name = entry.path().filename().string();
        (fs::is_directory(entry.path()) ? want_folders : want_files).push_back(name);
    }
    std::string before = cwd();
    zu_dir_listing listing;
    // Shows that a listing is added to and not cleared. The infos cover only the new files, which
    // is why they are one fewer below and infos[i - 1] belongs to files[i].
    listing.files.emplace_back("earlier");
    ASSERT_TRUE(zu_list_dir("list", &listing, true));
    EXPECT_EQ(before, cwd());

    std::vector<std::string> files, folders;
    for (const zu_str& s : listing.files) files.push_back(s.c_str());
    for (const zu_str& s : listing.folders) folders.push_back(s.c_str());
    want_files.insert(want_files.begin(), "earlier");
    // Files are compared unsorted, since their order must be the system's own. The folders are
    // sorted first because the reference puts "." and ".." in front, wherever the system returns
    // them.
    EXPECT_EQ(want_files, files);
    std::sort(folders.begin(), folders.end());
    std::sort(want_folders.begin(), want_folders.end());
    EXPECT_EQ(want_folders, folders);

    // One info per file listed now, in the order of files.
    ASSERT_EQ(listing.files.size() - 1, listing.infos.size());
    for (size_t i = 1; i < listing.files.size(); ++i) {
        const zu_file_info& info = listing.infos[i - 1];
        std::string name = listing.files[i].c_str();
        EXPECT_EQ(0, info.is_dir) << name;
        struct stat st;
        if (stat(("list/" + name).c_str(), &st) == 0) {
            EXPECT_EQ(static_cast<uint32_t>(st.st_size), info.size) << name;
            EXPECT_EQ(static_cast<int32_t>(st.st_mtime), info.mtime) << name;
        } else {
            // Its stat fails: all zeros.
            EXPECT_EQ(0u, info.size) << name;
            EXPECT_EQ(0, info.mtime) << name;
        }
    }

    zu_dir_listing none;
    EXPECT_FALSE(zu_list_dir("missing", &none, false));
    EXPECT_FALSE(zu_list_dir("list/f1", &none, false));
    ASSERT_TRUE(zu_list_dir(path("list").c_str(), &none, false));
    EXPECT_TRUE(none.infos.empty());
    EXPECT_EQ(want_files.size() - 1, none.files.size());
}

TEST_F(FileSystem, ListDirNeverMovesTheWorkingFolder) {
    ASSERT_EQ(0, mkdir("list", 0700));
    for (int i = 0; i < 20; ++i) write_file("list/f" + std::to_string(i), "x");
    std::string here = cwd();
    std::atomic<bool> done{false};
    std::atomic<int> moved{0};
    // The working folder is shared by all threads, so a second thread can catch a change that is
    // undone before zu_list_dir returns, which a comparison before and after would miss. The many
    // rounds give it more chances.
    std::thread watcher([&] {
        while (!done)
            if (cwd() != here) ++moved;
    });
    for (int i = 0; i < 300; ++i) {
        zu_dir_listing listing;
        ASSERT_TRUE(zu_list_dir("list", &listing, true));
    }
    done = true;
    watcher.join();
    EXPECT_EQ(0, moved.load());
}

TEST(DirListing, SortByEachKey) {
    // name, mtime, atime, ctime, size
    struct Row {
        const char* name;
        zu_file_info info;
    };
    auto info = [](int32_t m, int32_t a, int32_t c, uint32_t s) {
        zu_file_info i;
        i.mtime = m;
        i.atime = a;
        i.ctime = c;
        i.size = s;
        return i;
    };
    // Equal keys keep the listing order: b and d share mtime 10 and stay b, d. Times compare
    // signed, so ctime -1 comes first, while sizes compare unsigned. Read as signed, c and a would
    // turn negative and give "cadb" instead of "dbca".
    const Row rows[] = {{"a", info(30, 1, 5, 3000000000u)},
                        {"b", info(10, 3, 5, 10)},
                        {"c", info(20, 2, -1, 2147483648u)},
                        {"d", info(10, 4, 5, 0)}};
    struct Case {
        int key;
        const char* order;
    } cases[] = {{zu_dir_listing::by_mtime, "bdca"}, {zu_dir_listing::by_atime, "acbd"},
                 {zu_dir_listing::by_ctime, "cabd"}, {zu_dir_listing::by_size, "dbca"},
                 {7, "abcd"}};
    for (const Case& c : cases) {
        zu_dir_listing listing;
        for (const Row& r : rows) {
            listing.files.emplace_back(r.name);
            listing.infos.push_back(r.info);
        }
        listing.sort(c.key);
        std::string order;
        for (size_t i = 0; i < listing.files.size(); ++i) {
            order += listing.files[i].c_str();
            // The infos travel with their files.
            EXPECT_EQ(rows[listing.files[i].c_str()[0] - 'a'].info.size, listing.infos[i].size);
        }
        EXPECT_EQ(c.order, order) << "key " << c.key;
    }

    // With no infos there is nothing to sort by, so the names must stay as they are and the
    // missing entries must not be read.
    zu_dir_listing without_infos;
    without_infos.files.emplace_back("z");
    without_infos.files.emplace_back("y");
    without_infos.sort(zu_dir_listing::by_size);
    EXPECT_STREQ("z", without_infos.files[0].c_str());
}

TEST(DirListing, CompareRaisesOnNull) {
    zu_dir_listing::sort_entry low{0, -5}, high{1, 7};
    EXPECT_EQ(-1, zu_dir_listing::icompare(&low, &high));
    EXPECT_EQ(1, zu_dir_listing::icompare(&high, &low));
    EXPECT_EQ(0, zu_dir_listing::icompare(&low, &low));
    try {
        // A null entry raises instead of returning an order, and the raise records its place in
        // the same way as the one from zu_fileSize.
        zu_dir_listing::icompare(&low, nullptr);
        FAIL() << "no raise";
    } catch (zu_err& e) {
        EXPECT_STREQ("icompare:nullspassed", e.message.c_str());
        const char* file = nullptr;
        int line = 0;
        zu_get_error_location(&file, &line);
        EXPECT_STREQ("zumin/file/directory", file);
        EXPECT_EQ(21, line);
    }
}
