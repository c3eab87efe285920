/*
 * Turns the process into what the long options ask for, and holds small file helpers used at
 * start-up and exit. setUpProcess drives the steps in a fixed order: user look-up, folder lock,
 * pid file opened, detach, pid written, change of root, change of user. The look-up and the lock
 * come first because they need the file system as it is before the change of root. A set-up step
 * that must not be skipped prints its reason and exits with 1, while the helpers answer through
 * their return value.
 */
#include "app/client/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/client/startup.h"
#include "zumin/error.h"
#include "zumin/file/linux/open.h"

namespace {

// In the settings folder; locked for the whole run by the client using it.
constexpr char kLockFile[] = "vandrelclc.lock";

// A relative path made absolute against the working folder, so that the
// file is found again after the settings folder has been entered.
void keepAbsolute(char** path) {
    // "run/a.pid" in "/home/x" becomes "/home/x/run/a.pid". A null or absolute path stays as it
    // is, and so does a relative one when the working folder cannot be read.
    if (!*path || (*path)[0] == '/') return;
    char here[4096];
    if (!getcwd(here, sizeof here)) return;
    zu_str absolute;
    absolute.format("%s/%s", here, *path);
    free(*path);
    *path = strdup(absolute.c_str());
}

} // namespace

// Fills out only when it returns true. The entry's strings lie in area, which is gone on return,
// so out must not keep pointers into it.
bool lookUpUser(const char* name, UserEntry* out) {
    if (!name) return false;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> area(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry;
    passwd* found = nullptr;
    int r;
    // ERANGE means that area is too small, so it doubles, say from 1024 to 2048 bytes, and the
    // call is repeated. The error is the return value here, not errno.
    while ((r = getpwnam_r(name, &entry, area.data(), area.size(), &found)) == ERANGE)
        area.resize(area.size() * 2);
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null.
    if (r != 0 || !found) return false;
    out->name = found->pw_name;
    out->uid = found->pw_uid;
    out->gid = found->pw_gid;
    out->hasHome = found->pw_dir != nullptr;
    out->home = found->pw_dir ? found->pw_dir : "";
    return true;
}

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // With 0 open and 1 closed, the query fails with EBADF for 1, and open then answers 1
        // itself, so nothing has to be moved. Going upwards from 0 is what makes this work.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, as the ones below are open.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void daemonize() {
    // The first argument keeps the working folder, on which a relative pid file path still
    // depends. The second call is the fallback that leaves the standard streams as they are
    // instead of putting them on /dev/null.
    if (daemon(1, 0) == 0) return;
    if (daemon(1, 1) == 0) return;
    zu_printf("Error: daemon() failed: %s.\n", strerror(errno));
    exit(1);
}

int openPidFile() {
    const char* path = startupOptions().pidFile;
    // Never written through a planted link.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    zu_printf("Error: could not create pidfile '%s': %s.\n", path, strerror(errno));
    exit(1);
}

void writePidFile(int fd) {
    const char* path = startupOptions().pidFile;
    char text[32];
    int n = snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
    ssize_t w = write(fd, text, static_cast<size_t>(n));
    int error = errno;
    bool closed = close(fd) == 0;
    if (w == n && closed) {
        // Done while the working folder is still the one the path was given for; cleanUpAtExit
        // looks for the file after the folder has changed.
        keepAbsolute(&startupOptions().pidFile);
        return;
    }
    // After a complete write the failure came from close, so its errno replaces the one saved
    // after write.
    if (w == n) error = errno;
    unlink(path);
    zu_printf("Error: could not create pidfile '%s': %s.\n", path, strerror(error));
    exit(1);
}

bool fileNamesThisProcess(const char* path) {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];  // a pid file or a cookie file is far shorter
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    size_t end = static_cast<size_t>(n);
    // One final newline is dropped, or the last line would be empty: "abc\n1234\n" becomes
    // "abc\n1234", and the part after the last newline is "1234".
    if (text[end - 1] == '\n') text[--end] = 0;
    const char* last = strrchr(text, '\n');
    last = last ? last + 1 : text;
    char own[32];
    snprintf(own, sizeof own, "%lu", static_cast<unsigned long>(getpid()));
    // Whole strings are compared, so 123 does not match 1234.
    return strcmp(last, own) == 0;
}

zu_str settingsFolderFor(const char* home) {
    zu_str path;
    if (!home) return path;
    const StartupOptions& options = startupOptions();
    zu_str suffix;
    if (options.instance > 0) suffix.format("-%d", options.instance);
    // Inside the new root, as the folder will be entered after the change.
    const char* root = options.chrootFolder && options.userName ? options.chrootFolder : "";
    // With root "/jail", home "/home/u" and instance 5 this gives "/jail/home/u/.Vandrelix-5".
    // useSettingsFolder builds the same name without the root, so the two must change together.
    path.format("%s%s/.Vandrelix%s", root, home, suffix.c_str());
    return path;
}

void lockSettingsFolder(const zu_str& folder, int64_t ownerUid, int64_t ownerGid) {
    if (folder.is_empty()) return;
    // Made for the user the process is about to become, never left to root.
    if (makePrivateFolder(folder.c_str()) && ownerUid >= 0)
        (void)!chown(folder.c_str(), static_cast<uid_t>(ownerUid), static_cast<gid_t>(ownerGid));
    zu_str path;
    path.format("%s/%s", folder.c_str(), kLockFile);
    // No O_TRUNC and nothing written: a start that is refused changes
    // nothing, not even this file.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ownerUid >= 0) (void)!fchown(fd, static_cast<uid_t>(ownerUid), static_cast<gid_t>(ownerGid));
    int r;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock belongs to
        // the open file description, which a forked child shares, so fd is left open on success.
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return;  // held through the fork of daemon() and until exit
    const int error = errno;
    close(fd);
    // Only EWOULDBLOCK means another holder; after a different error the start goes on without a
    // lock.
    if (error != EWOULDBLOCK) return;
    zu_printf("Error: a client is already running in '%s'.\n", folder.c_str());
    exit(1);
}

void enterChrootJail() {
    const StartupOptions& options = startupOptions();
    if (geteuid() != 0) {
        zu_printf("Error: the --chroot option can only be used if\n");
        zu_printf("\tthe program has been started with superuser privileges.\n");
        exit(1);
    }
    if (!options.userName) {
        zu_printf("Error: the --chroot only makes sense with the --user option,\n");
        zu_printf("\tbecause the superuser can always escape a 'chroot jail'.\n");
        exit(1);
    }
    if (chroot(options.chrootFolder) != 0) {
        zu_printf("Error: chroot(%s) failed: %s\n", options.chrootFolder, strerror(errno));
        exit(1);
    }
    // chroot does not move the working folder, so without this step relative paths would still
    // lead outside the new root.
    if (chdir("/") != 0) {
        zu_printf("Error: chroot(%s) failed: %s\n", options.chrootFolder, strerror(errno));
        exit(1);
    }
}

void switchUser(const UserEntry& entry) {
    if (geteuid() != 0) {
        zu_printf("Error: the --user option can only be used if the program\n");
        zu_printf("\thas been started with superuser privileges.\n");
        exit(1);
    }
    const char* name = startupOptions().userName;
    if (name && strcmp(name, "root") == 0) {
        zu_printf("Error: --user=root does not make sense.\n");
        exit(1);
    }
    // Root's supplementary groups go first. All group changes need superuser rights, so they have
    // to come before setuid.
    if (setgroups(0, nullptr) != 0) {
        zu_printf("Error: setgroups() failed.\n");
        exit(1);
    }
    if (setgid(entry.gid) != 0) {
        zu_printf("Error: setgid() failed.\n");
        exit(1);
    }
    if (initgroups(entry.name.c_str(), entry.gid) != 0) {
        zu_printf("Error: initgroups() failed.\n");
        exit(1);
    }
    // Called as root, this sets the real, effective and saved ids together, so the process cannot
    // switch back.
    if (setuid(entry.uid) != 0) {
        zu_printf("Error: setuid() failed.\n");
        exit(1);
    }
    // Comes after the drop, so the folder is created and entered with the user's own rights.
    useSettingsFolder(entry.hasHome ? entry.home.c_str() : nullptr);
}

// True only when this call made the folder. lockSettingsFolder relies on that to change the owner
// of a new folder and never of an existing one.
bool makePrivateFolder(const char* path) { return path && mkdir(path, 0700) == 0; }

bool removePath(const char* path) { return path && unlink(path) == 0; }

zu_unix_file_class* createNewFile(const char* path) {
    if (!path) return nullptr;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    // The caller owns the object and deletes it, as copyDefaultFile does.
    return fd < 0 ? nullptr : new zu_unix_file_class(fd);
}
