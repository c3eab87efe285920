/*
 * Drives a child on a pseudo-terminal by polling its master side. The constructor opens the
 * master, forks, and makes the terminal the child's before exec_child takes over. After that pump
 * is the one reader: it moves whatever the master holds into screen_, and both wait_for and finish
 * loop over it against a steady-clock deadline. The screen only grows, and seen_ marks how much of
 * it earlier waits have used up.
 */
#include "tests/support/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/support/background_child.h"

namespace vxtest {

namespace {

using clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit. Fractions are cut, so 0.9 ms
// left already counts as expired.
int left_of(clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

PtyChild::PtyChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        return;
    }
    // Copied at once, since ptsname answers in a static buffer.
    std::string terminal = ptsname(master);
    pid_ = fork();
    if (pid_ == 0) {
        // TIOCSCTTY needs a session leader without a controlling terminal, so setsid has to come
        // first.
        setsid();
        int fd = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        exec_child(argv, options);
    }
    master_ = master;
    // Lets pump read until EAGAIN instead of hanging once the terminal is drained.
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

PtyChild::~PtyChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtyChild::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

void PtyChild::type(const std::string& keys) {
    if (master_ >= 0) (void)!write(master_, keys.data(), keys.size());
}

bool PtyChild::pump(int ms) {
    if (ended_ || master_ < 0) return false;
    pollfd watch = {master_, POLLIN, 0};
    // A timeout or an interrupted poll is not the end of the output; the callers check their own
    // deadline and come back.
    if (poll(&watch, 1, ms) <= 0) return true;
    char buf[4096];
    for (;;) {
        ssize_t r = read(master_, buf, sizeof buf);
        if (r > 0) {
            screen_.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EAGAIN) return true;
        if (r < 0 && errno == EINTR) continue;
        ended_ = true;  // EIO: every holder of the terminal has closed it
        return false;
    }
}

bool PtyChild::wait_for(const std::string& text, int timeout_ms) {
    auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            // With "ok ok" on the screen, a first wait for "ok" leaves this at 2; a second finds
            // the one at 3 and moves it to 5.
            seen_ = at + text.size();
            return true;
        }
        // One pump can both append the text and report the end, so the screen is searched once
        // more before giving up.
        if (left_of(until) == 0 || !pump(left_of(until))) {
            at = screen_.find(text, seen_);
            if (at == std::string::npos) return false;
            seen_ = at + text.size();
            return true;
        }
    }
}

int PtyChild::finish(int timeout_ms) {
    if (pid_ <= 0) return -1;
    auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Read the screen until the terminal closes (the child has ended), so
    // that a child writing its last lines never blocks on a full terminal.
    while (left_of(until) > 0 && pump(left_of(until))) {
    }
    int status = wait_for_exit(pid_, left_of(until));
    if (status >= 0) pid_ = -1;  // reaped; the destructor kills what is left
    return status;
}

} // namespace vxtest
