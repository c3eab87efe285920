// The system calls of zu_replace_file and of its steps.
#include "zumin/file/replace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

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

// Copies the whole of in to out; false when a read or write fails.
bool copyWhole(int in, int out) {
    std::vector<char> piece(40960);  // off the stack: callers run on any thread
    for (;;) {
        ssize_t r = ::read(in, piece.data(), piece.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (!writeWhole(out, piece.data(), static_cast<size_t>(r))) return false;
    }
}

} // namespace

bool zu_replace_target(const char* path, zu_str* target, bool* exists) {
    char converted[zu_path_area];
    if (!path || !zu_convert_whole_path(path, converted, sizeof converted)) return false;
    struct stat st;
    bool there = ::lstat(converted, &st) == 0;
    if (there && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (!::realpath(converted, real)) return false;  // a dangling link: no known target
        if (target) *target = real;
        there = ::stat(real, &st) == 0;
    } else if (target) {
        *target = converted;
    }
    if (exists) *exists = there;
    return true;
}

zu_unix_file_class* zu_open_replacement(const char* target, const char* temp, int flags,
                                        unsigned new_mode) {
    if (!target || !temp) return nullptr;
    struct stat old;
    const bool exists = ::stat(target, &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode)) return nullptr;
        // As an in-place rewrite would, a file the process may not write
        // is left alone.
        if (::faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) return nullptr;
    }
    ::unlink(temp);  // left behind by a killed writer
    const mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(new_mode & 07777);
    int access = flags & ZU_OPEN_READ ? O_RDWR : O_WRONLY;
    if (flags & ZU_OPEN_APPEND) access |= O_APPEND;
    int fd = openRetrying(temp, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_LARGEFILE, mode);
    if (fd < 0) return nullptr;
    if (exists) {
        // The umask may have cut the mode; the owner can only be kept by a
        // process allowed to give files away.
        bool ok = ::fchmod(fd, mode) == 0;
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
            (void)!::fchown(fd, old.st_uid, old.st_gid);
        if (!ok) {
            ::close(fd);
            ::unlink(temp);
            return nullptr;
        }
    }
    return new zu_unix_file_class(fd);
}

namespace {

// Makes copy a new file with the mode of target and target's whole content,
// flushed to disk; a partial copy is deleted.
bool copyAfresh(const char* target, const char* copy) {
    int in = openRetrying(target, O_RDONLY | O_LARGEFILE, 0);
    if (in < 0) return false;
    zu_unix_file_class* out = zu_open_replacement(target, copy, 0);
    bool ok = out && copyWhole(in, out->descriptor()) && out->sync();
    ok = out && out->close() && ok;
    ::close(in);
    delete out;
    if (!ok) ::unlink(copy);
    return ok;
}

} // namespace

bool zu_keep_as_backup(const char* target, const char* backup) {
    if (!target || !backup) return false;
    if (::unlink(backup) != 0 && errno != ENOENT) return false;
    if (::link(target, backup) == 0) return true;
    if (errno == ENOENT || errno == EEXIST) return false;
    // No hard links here: a copy that keeps the mode.
    return copyAfresh(target, backup);
}

bool zu_copy_as_backup(const char* target, const char* backup, const char* scratch) {
    if (!target || !backup || !scratch) return false;
    if (!copyAfresh(target, scratch)) return false;
    if (::rename(scratch, backup) == 0) return true;
    ::unlink(scratch);
    return false;
}

bool zu_sync_folder_of(const char* path) {
    const std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    ::close(fd);
    return ok;
}

bool zu_sync_path(const char* path) {
    if (!path) return false;
    // fsync through any descriptor of a file forces all of its written
    // data, also what other descriptors wrote.
    int fd = openRetrying(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    ::close(fd);
    return ok;
}

bool zu_replace_file(const char* path, const void* bytes, unsigned n, unsigned new_mode, bool force_mode) {
    if (!path || (n > 0 && !bytes)) return false;
    zu_str target;
    if (!zu_replace_target(path, &target, nullptr)) return false;
    const zu_str temp = target.concat_cstr(".tmp");
    zu_unix_file_class* out = zu_open_replacement(target.c_str(), temp.c_str(), 0, new_mode);
    if (!out) return false;
    // Narrowed before a byte is written, so the secret is never readable.
    bool ok = !force_mode || ::fchmod(out->descriptor(), static_cast<mode_t>(new_mode & 07777)) == 0;
    ok = ok && writeWhole(out->descriptor(), static_cast<const char*>(bytes), n) && out->sync();
    ok = out->close() && ok;
    delete out;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The new content stands under the name whatever the folder flush says.
    if (!zu_sync_folder_of(target.c_str()))
        zu_warning_at("zumin/file/linux/replace", __LINE__)(
            "%s was saved, but its folder could not be flushed to disk", path);
    return true;
}
