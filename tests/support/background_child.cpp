/*
 * Runs a child in its own process group with its standard streams on pipes, and lets a test wait
 * for its output, its exit, a file or a sleep in poll. wait_for_output() and finish() both collect
 * through pump(), which reads the two output streams together, so a full error pipe does not stall
 * a child whose output is awaited. A descriptor of -1 marks an ended stream, and done_ a child
 * already collected or never started. finish() comes last: it releases a held child, drains the
 * output, then reaps.
 */
#include "tests/support/background_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxtest {

namespace {

using clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait forever". Part milliseconds are cut
// off, so 0.9 ms left counts as none.
int ms_left(clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// What the forked child does before its exec.
struct BeforeExec {
    int uid;
    int gid;
    int hold_read;   // -1 unless held
    int hold_write;
};

// Drops to the user and group (nothing for a negative uid; exits 125 when
// that fails), then, when held, waits until the test closes its end of the
// hold pipe.
void prepare_child(const void* context) {
    const BeforeExec* c = static_cast<const BeforeExec*>(context);
    // The groups go first: once setuid has given up root, the process may no longer change them.
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (c->uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(c->gid)) != 0 ||
                        setuid(static_cast<uid_t>(c->uid)) != 0))
        _exit(125);
    if (c->hold_read < 0) return;
    // With its own copy of the write end open, the child would never see the end of file it waits
    // for. No byte is ever sent; read returns 0 when release() closes the other end.
    close(c->hold_write);
    char byte;
    while (read(c->hold_read, &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const ChildOptions& options,
                                 int uid, int gid, bool held) {
    int in[2], out[2], err[2], hold[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
        (held && pipe2(hold, O_CLOEXEC))) {
        // With pid_ still -1 and done_ set, signal() and the destructor's kill are skipped and
        // finish() returns an empty result.
        done_ = true;
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The group takes the child's pid as its number, so kill(-pid_) also reaches descendants
        // that stay in it.
        setpgid(0, 0);
        const BeforeExec before = {uid, gid, hold[0], hold[1]};
        exec_child(argv, options, prepare_child, &before);
    }
    if (held) {
        close(hold[0]);
        hold_ = hold[1];
    }
    // The parent's copies of the write ends must go, or its reads would never reach end of file.
    // Closing in[1] below likewise ends the child's input.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.input.empty()) (void)!write(in[1], options.input.data(), options.input.size());
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
}

BackgroundChild::~BackgroundChild() {
    release();
    if (pid_ > 0 && !done_) {
        // The second kill covers a child that has not yet reached its setpgid, when no such group
        // exists.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool BackgroundChild::pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    // A timeout or an interrupted poll is no end of output, so the caller goes on until its own
    // deadline.
    if (poll(fds, static_cast<nfds_t>(n), ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (fds[i].fd == out_ ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A reference to the member, so that the next pump() leaves the ended stream out.
            int& fd = fds[i].fd == out_ ? out_ : err_;
            close(fd);
            fd = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool BackgroundChild::wait_for_output(const std::string& text, int timeout_ms) {
    auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Searches all output since the start, so a text seen earlier matches at once; a timeout of 0
    // looks only at what has already been read.
    while (result_.out.find(text) == std::string::npos) {
        if (ms_left(until) == 0 || !pump(ms_left(until))) return result_.out.find(text) != std::string::npos;
    }
    return true;
}

void BackgroundChild::release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
}

void BackgroundChild::signal(int number) {
    if (pid_ > 0 && !done_) kill(pid_, number);
}

ChildResult BackgroundChild::finish(int timeout_ms) {
    release();
    if (done_) return result_;
    auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ms_left(until) > 0 && pump(ms_left(until))) {
    }
    // Gets only the time the output left over: if that took 2000 of 60000 ms, 58000 remain. With 0
    // left, a child that has already exited is still collected.
    int status = wait_for_exit(pid_, ms_left(until));
    if (status < 0) {
        result_.timed_out = true;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status = decode(raw);
    }
    result_.status = status;
    done_ = true;
    return result_;
}

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

int wait_for_exit(pid_t pid, int timeout_ms) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // A pidfd turns readable when the process exits, which gives a timed wait that waitpid lacks.
    if (fd >= 0) {
        pollfd watch = {fd, POLLIN, 0};
        int r;
        do {
            r = poll(&watch, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        close(fd);
        // Nothing is reaped on this path, so finish() can still kill the child and collect it.
        if (r <= 0) return -1;
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? decode(status) : -1;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
    size_t cut = path.rfind('/');
    // The folder is watched because the file may not exist yet. "/tmp/a" splits into "/tmp/" and
    // "a"; a bare "a" is looked for in ".".
    std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    bool found = false;
    if (inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        // Written before the watch began: complete when it has content.
        struct stat st;
        // Checked after the watch is added: in the other order, a file finished between the two
        // steps would be missed.
        found = stat(path.c_str(), &st) == 0 && st.st_size > 0;
        auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!found && ms_left(until) > 0) {
            pollfd watch = {fd, POLLIN, 0};
            if (poll(&watch, 1, ms_left(until)) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            // One read may return several events, each a header followed by len bytes of
            // zero-padded name.
            for (ssize_t at = 0; r > 0 && at < r;) {
                auto* event = reinterpret_cast<inotify_event*>(buf + at);
                if (event->len && name == event->name) found = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    close(fd);
    return found;
}

bool wait_until_polling(pid_t pid, int timeout_ms) {
    auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    while (ms_left(until) > 0) {
        std::ifstream in(file);
        if (!in) return false;  // gone
        // The call number is decimal and the arguments are hex, so the fourth word is the third
        // argument: 0x3e8 means 1000 ms for poll.
        std::string first, fds, count, timeout;
        in >> first >> fds >> count >> timeout;
        // "running" while on a processor.
        long number = first.empty() || !isdigit(static_cast<unsigned char>(first[0])) ? -1 : atol(first.c_str());
        // poll(fds, n, timeout) with a timeout above 0, or ppoll with one.
        if (number == SYS_poll && strtol(timeout.c_str(), nullptr, 16) > 0) return true;
        // Here the argument is a pointer to the timeout, so only null or not null can be told.
        if (number == SYS_ppoll && strtol(timeout.c_str(), nullptr, 16) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace vxtest
