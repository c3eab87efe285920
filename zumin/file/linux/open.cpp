/*
 * Turns paths and open flags into streams over descriptors, and tells what a path names. An open
 * converts the path, repeats the system call when a signal interrupts it and wraps the descriptor
 * in an object whose destructor closes it. The position is the descriptor's own, so reads, writes
 * and seeks share it. An identity taken by zu_entry_kind can be handed to zu_open_regular, which
 * compares it with the file it really opened.
 */
#include "zumin/file/linux/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zumin/file/filesystem.h"

// A null answer from zu_open_before lets the real open go on; the answer of zu_open_failed becomes
// the result of zu_open.
zu_open_hook zu_open_before = nullptr;
zu_open_hook zu_open_failed = nullptr;

zu_unix_file_class::~zu_unix_file_class() {
    if (fd_ >= 0) ::close(fd_);
}

int zu_unix_file_class::read(void* buf, unsigned n) {
    ssize_t r;
    do {
        r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

int zu_unix_file_class::write(const void* buf, unsigned n) {
    ssize_t w;
    do {
        w = ::write(fd_, buf, n);
    } while (w < 0 && errno == EINTR);
    return w < 0 ? -1 : static_cast<int>(w);
}

unsigned zu_unix_file_class::seek(unsigned offset) {
    // A refused seek answers 4,294,967,295, the -1 of lseek as an unsigned value.
    return static_cast<unsigned>(::lseek(fd_, static_cast<off_t>(offset), SEEK_SET));
}

unsigned zu_unix_file_class::size() {
    // Measuring moves the shared position to the end, so it is saved here and put back afterwards.
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    off_t end = ::lseek(fd_, 0, SEEK_END);
    ::lseek(fd_, here, SEEK_SET);
    return static_cast<unsigned>(end);
}

unsigned zu_unix_file_class::tell() { return static_cast<unsigned>(::lseek(fd_, 0, SEEK_CUR)); }

bool zu_unix_file_class::sync() { return ::fsync(fd_) == 0; }

bool zu_unix_file_class::close() {
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    // Forgotten even after an error, so the destructor cannot close a number that another open has
    // since received.
    fd_ = -1;
    return r == 0;
}

// Truncate wins over append: 2 + 4 + 8 gives O_WRONLY, O_CREAT and O_TRUNC. Read with truncate, 1
// + 8, gives plain O_RDONLY and empties nothing.
static int open_mode(int flags) {
    int mode;
    if (flags & ZU_OPEN_WRITE)
        mode = (flags & ZU_OPEN_READ ? O_RDWR : O_WRONLY) | O_CREAT;
    else if (flags & ZU_OPEN_READ)
        return O_RDONLY;  // append and truncate need write access
    else
        mode = O_RDONLY | O_CREAT;
    if (flags & ZU_OPEN_TRUNCATE)
        mode |= O_TRUNC;
    else if (flags & ZU_OPEN_APPEND)
        mode |= O_APPEND;
    return mode;
}

zu_unix_file_class* zu_open(const char* path, int flags) {
    if (zu_open_before) {
        if (zu_unix_file_class* f = zu_open_before(path, flags)) return f;
    }
    char converted[zu_path_area];
    // Stays -1 when the conversion fails, so zu_open_failed is asked then too.
    int fd = -1;
    // A path too long for the area fails as one the system refuses.
    if (zu_convert_whole_path(path, converted, sizeof converted)) {
        do {
            fd = ::open(converted, open_mode(flags) | O_LARGEFILE | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        if (zu_open_failed) return zu_open_failed(path, flags);
        return nullptr;
    }
    return new zu_unix_file_class(fd);
}

zu_unix_file_class* zu_open_regular(const char* path, const zu_file_identity* expect) {
    char converted[zu_path_area];
    if (!path || !zu_convert_whole_path(path, converted, sizeof converted)) return nullptr;
    int fd;
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    do {
        fd = ::open(converted, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_LARGEFILE | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && expect)
        ok = static_cast<uint64_t>(st.st_dev) == expect->device && static_cast<uint64_t>(st.st_ino) == expect->inode;
    // Only the open had to avoid waiting; the flag is cleared, the others kept, so that later
    // reads block as usual.
    int flags = ok ? ::fcntl(fd, F_GETFL) : -1;
    ok = ok && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    // A test's hook sees this open as well, once the checks passed.
    if (zu_open_before) {
        if (zu_unix_file_class* f = zu_open_before(path, ZU_OPEN_READ)) {
            ::close(fd);
            return f;
        }
    }
    return new zu_unix_file_class(fd);
}

// kind must not be null. A false answer leaves kind and out untouched, and a dangling link sets
// kind alone, so out is zero only if it came in that way.
bool zu_entry_kind(const char* path, zu_file_identity* out, int* kind) {
    char converted[zu_path_area];
    struct stat st;
    if (!path || !zu_convert_whole_path(path, converted, sizeof converted) || ::lstat(converted, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        *kind = zu_entry_link;
        // The identity is the target's.
        if (::stat(converted, &st) != 0) return true;
    } else {
        *kind = S_ISREG(st.st_mode) ? zu_entry_regular : S_ISDIR(st.st_mode) ? zu_entry_folder : zu_entry_other;
    }
    if (out) {
        out->device = static_cast<uint64_t>(st.st_dev);
        out->inode = static_cast<uint64_t>(st.st_ino);
        out->regular = S_ISREG(st.st_mode);
        out->folder = S_ISDIR(st.st_mode);
    }
    return true;
}
