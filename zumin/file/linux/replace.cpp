// The system calls of zu_replace_file.
#include "zumin/file/replace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zumin/file/filesystem.h"

namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeWhole(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Flushes the folder's entries (the rename). A file system that cannot
// flush folders at all does not count as a failure.
bool syncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    ::close(fd);
    return ok;
}

} // namespace

bool zu_replace_file(const char* path, const void* bytes, unsigned n) {
    if (!path || (n > 0 && !bytes)) return false;
    char converted[4096];
    zu_convert_path(path, converted, sizeof converted);
    std::string target = converted;

    struct stat old;
    bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists && S_ISLNK(old.st_mode)) {
        char real[PATH_MAX];
        if (!::realpath(target.c_str(), real)) return false;  // a dangling link: no known target
        target = real;
        exists = ::stat(target.c_str(), &old) == 0;
    }
    if (exists) {
        if (!S_ISREG(old.st_mode)) return false;
        // As an in-place rewrite would, a file the process may not write
        // is left alone.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    }

    const std::string temp = target + ".tmp";
    ::unlink(temp.c_str());  // left behind by a killed writer
    const mode_t mode = exists ? (old.st_mode & 07777) : 0644;
    int fd = openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    bool ok = true;
    if (exists) {
        // The umask may have cut the mode; the owner can only be kept by a
        // process allowed to give files away.
        ok = ::fchmod(fd, mode) == 0;
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
            (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    ok = ok && writeWhole(fd, static_cast<const char*>(bytes), n);
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    return syncFolderOf(target);
}
