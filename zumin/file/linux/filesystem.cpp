// The file-system helpers' system calls: stat, free space, folders, delete,
// truncate, copy, rename, append and moving a file's tail. No state, no
// lock; every descriptor opened here is closed before the call returns.
#include "zumin/file/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zumin/error.h"
#include "zumin/file/linux/stat_info.h"

namespace {

constexpr size_t kPiece = 40960;  // bytes moved per read and write
constexpr uint64_t kUnknownFreeSpace = 0xFFFEFF0001ULL;

// Opens a path converted as zu_open converts it; created files get 0644.
int open_converted(const char* path, int flags) {
    char converted[zu_path_area];
    if (!zu_convert_whole_path(path, converted, sizeof converted)) return -1;
    int fd;
    do {
        fd = ::open(converted, flags | O_LARGEFILE | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { close(); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // False when the system reports a late write error.
    bool close() {
        if (fd_ < 0) return true;
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

bool same_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return true;  // cannot tell: refuse
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct pumped {
    uint64_t moved = 0;
    bool clean = true;  // no read or write failed and no write fell short
};

// Moves bytes from in to out until in ends or limit bytes have moved.
pumped pump(int in, int out, uint64_t limit) {
    static_assert(kPiece <= INT_MAX, "a piece fits one read");
    pumped result;
    char* buf = static_cast<char*>(malloc(kPiece));
    if (!buf) {
        result.clean = false;
        return result;
    }
    while (result.moved < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, limit - result.moved));
        ssize_t r;
        do {
            r = ::read(in, buf, want);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            result.clean = false;
            break;
        }
        if (r == 0) break;
        ssize_t w;
        do {
            w = ::write(out, buf, static_cast<size_t>(r));
        } while (w < 0 && errno == EINTR);
        if (w > 0) result.moved += static_cast<uint64_t>(w);
        if (w != r) {
            result.clean = false;
            break;
        }
    }
    free(buf);
    return result;
}

void fill_info(const struct stat& st, zu_file_info* out) {
    out->mtime = static_cast<int32_t>(st.st_mtime);
    out->atime = static_cast<int32_t>(st.st_atime);
    out->ctime = static_cast<int32_t>(st.st_ctime);
    out->size = static_cast<uint32_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) out->is_dir = 1;
}

} // namespace

bool zu_stat_at(int folder_fd, const char* name, zu_file_info* out) {
    if (out) out->is_dir = 0;
    struct stat st;
    if (fstatat(folder_fd, name, &st, 0) != 0) return false;
    if (out) fill_info(st, out);
    return true;
}

bool zu_stat(const zu_str& path, zu_file_info* out) { return zu_stat_at(AT_FDCWD, path.c_str(), out); }

uint64_t zu_fileSize(const zu_str& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        zu_error_at("zumin/file/linux/open", 330)("zu_fileSize error: %s", strerror(errno));
    return static_cast<uint64_t>(st.st_size);
}

uint64_t zu_free_disk_space(const char* path) {
    struct statvfs fs;
    if (!path || statvfs(path, &fs) != 0) return kUnknownFreeSpace;
    return static_cast<uint64_t>(fs.f_frsize) * static_cast<uint64_t>(fs.f_bavail);
}

bool zu_realpath(const char* path, zu_str* out) {
    char area[zu_path_area];
    if (!out) return true;
    if (path && realpath(path, area))
        *out = area;
    else
        *out = path ? path : "";
    return true;
}

bool zu_getcwd(zu_str* out) {
    char area[zu_path_area];
    if (!out) return true;
    *out = getcwd(area, sizeof area) ? area : ".";
    return true;
}

bool zu_mkdir(const zu_str& path) { return mkdir(path.c_str(), 0777) == 0; }

bool zu_rmdir(const zu_str& path) { return rmdir(path.c_str()) == 0; }

bool zu_chdir(const zu_str& path) { return chdir(path.c_str()) == 0; }

bool zu_unlink(const zu_str& path) {
    char converted[zu_path_area];
    return zu_convert_whole_path(path.c_str(), converted, sizeof converted) && unlink(converted) == 0;
}

bool zu_truncate(const char* path, unsigned length) {
    return path && truncate(path, static_cast<off_t>(length)) == 0;
}

int zu_copy_file(const char* from, const char* to) {
    if (!from || !to) return 1;
    descriptor in(open_converted(from, O_RDONLY));
    if (!in.valid()) return 1;
    int64_t size = size_of(in.get());
    // Not emptied yet: the destination may be the source itself.
    descriptor out(open_converted(to, O_WRONLY | O_CREAT));
    if (!out.valid()) return 1;
    if (size < 0 || same_file(in.get(), out.get())) return 1;
    // Only a regular file is emptied, and only a regular file is deleted
    // after a failure: a device or FIFO given as the destination stays.
    struct stat st;
    bool regular = fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode);
    bool ok = !regular || ftruncate(out.get(), 0) == 0;
    if (ok) {
        pumped p = pump(in.get(), out.get(), UINT64_MAX);
        ok = p.clean && p.moved >= static_cast<uint64_t>(size);
    }
    ok = out.close() && ok;
    in.close();
    if (!ok) {
        if (regular) zu_unlink(to);
        return 1;
    }
    return 0;
}

int zu_rename(const char* from, const char* to) {
    if (!from || !to) return 1;
    if (rename(from, to) == 0) return 0;
    if (errno != EXDEV) return 1;
    if (zu_copy_file(from, to) != 0) return 1;
    // Both copies stay when the source cannot go; the move itself is done.
    zu_unlink(from);
    return 0;
}

bool zu_append_file(const char* dest, const char* src) {
    if (!dest || !src) return false;
    descriptor in(open_converted(src, O_RDONLY));
    if (!in.valid()) return false;
    descriptor out(open_converted(dest, O_WRONLY | O_CREAT));
    if (!out.valid()) return false;
    // A file appended to itself would grow until the disk is full.
    if (same_file(in.get(), out.get())) return false;
    off_t end = lseek(out.get(), 0, SEEK_END);
    if (end < 0) return false;
    pumped p = pump(in.get(), out.get(), UINT64_MAX);
    if (!p.clean) {
        // A join that did not complete must not leave a half-joined file.
        (void)!ftruncate(out.get(), end);
        return false;
    }
    return out.close();
}

bool zu_split_file_tail(const char* src, const char* dest, unsigned n) {
    if (!src || !dest) return false;
    descriptor from(open_converted(src, O_RDWR));
    if (!from.valid()) return false;
    int64_t size = size_of(from.get());
    if (size < 0 || size < static_cast<int64_t>(n)) return false;
    if (size == static_cast<int64_t>(n)) {
        from.close();
        return zu_rename(src, dest) == 0;
    }
    descriptor to(open_converted(dest, O_WRONLY | O_CREAT));
    if (!to.valid()) return false;
    if (same_file(from.get(), to.get())) return false;
    if (ftruncate(to.get(), 0) != 0) return false;
    off_t keep = static_cast<off_t>(size - static_cast<int64_t>(n));
    if (lseek(from.get(), keep, SEEK_SET) != keep) return false;
    pumped p = pump(from.get(), to.get(), n);
    if (!p.clean || p.moved != n) return false;
    if (!to.close()) return false;
    return ftruncate(from.get(), keep) == 0;
}
