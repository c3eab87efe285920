/*
 * Puts a fresh random cookie and this process's id into a new file in the temporary folder, and
 * the same cookie into the environment. The bytes are drawn before the file system is touched; the
 * file is then created, checked, given its mode and filled, and the variable is set only after a
 * complete write and close. options.cookieFile is what cleanUpAtExit later reads: a path after
 * success, null after a failure. Once drawn, the cookie is zeroed on the stack on every way out.
 */
#include "app/client/admin_cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/client/startup.h"
#include "zumin/error.h"
#include "zumin/random.h"

namespace {

constexpr int kCookieBytes = 32;  // 256 bits, 64 hex digits

// Fills out with 64 lower-case hex digits from the system's strong source.
bool drawCookie(char (&out)[2 * kCookieBytes + 1]) {
    unsigned char bytes[kCookieBytes];
    if (!zu_strong_random_bytes(bytes, sizeof bytes)) return false;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < kCookieBytes; ++i) {
        // The high half of the byte comes first: 0x3A gives '3' and then 'a'. Bytes 0 to 31 fill
        // places 0 to 63, which leaves 64 for the terminator.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * kCookieBytes] = 0;
    explicit_bzero(bytes, sizeof bytes);
    return true;
}

// Repeats write until all n bytes are out, as one call may take fewer: after 66 of 70, text moves
// on by 66 and n is 4. An interrupted call is tried again; another error or a count of 0 gives
// false.
bool writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

const char* temporaryFolder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const char* value = getenv(name);
        // The pointer leads into the environment and is not the caller's to free.
        if (value && *value) return value;
    }
    return "/tmp";
}

void writeAdminCookie(int port) {
    StartupOptions& options = startupOptions();
    free(options.cookieFile);
    options.cookieFile = nullptr;

    zu_str path;
    path.format("%s/.hv-auth-cookie-%u", temporaryFolder(), static_cast<unsigned>(port));

    char cookie[2 * kCookieBytes + 1];
    if (!drawCookie(cookie)) {
        zu_printf("Could not create cookie file '%s': %s\n", path.c_str(), strerror(errno));
        return;
    }

    // Created in one step, never through a planted link: a stale file of
    // the name goes first, and O_EXCL refuses whatever appears meanwhile.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        zu_printf("Could not create cookie file '%s': %s\n", path.c_str(), strerror(errno));
        explicit_bzero(cookie, sizeof cookie);
        return;
    }
    struct stat st;
    // Asked of the open descriptor, since the path could name another file by now. A second hard
    // link would be another name under which the secret can be reached.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        unlink(path.c_str());
        zu_printf("Could not create cookie file '%s': %s\n", path.c_str(), strerror(EPERM));
        explicit_bzero(cookie, sizeof cookie);
        return;
    }
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (fchmod(fd, 0600) != 0) {
        int error = errno;
        close(fd);
        zu_printf("Could not set cookie file permissions to 0600: %s\n", strerror(error));
        unlink(path.c_str());
        explicit_bzero(cookie, sizeof cookie);
        return;
    }
    options.cookieFile = strdup(path.c_str());

    char text[2 * kCookieBytes + 32];
    // The id has to be the last line, where fileNamesThisProcess looks for it. With a four-digit
    // id the text is 64 + 1 + 4 + 1 = 70 characters.
    int n = snprintf(text, sizeof text, "%s\n%u\n", cookie, static_cast<unsigned>(getpid()));
    bool written = writeAll(fd, text, static_cast<size_t>(n));
    int error = errno;
    // close stands first in the condition, so the descriptor is closed even after a failed write.
    written = close(fd) == 0 && written;
    explicit_bzero(text, sizeof text);
    if (!written) {
        // A cut cookie would only fail the front end's login later.
        zu_printf("Could not create cookie file '%s': %s\n", path.c_str(), strerror(error));
        unlink(path.c_str());
        free(options.cookieFile);
        options.cookieFile = nullptr;
        explicit_bzero(cookie, sizeof cookie);
        return;
    }
    // setenv keeps its own copy, so the array can be wiped right after.
    setenv("HOLVANTA_ADMIN_COOKIE", cookie, 1);
    explicit_bzero(cookie, sizeof cookie);
}
