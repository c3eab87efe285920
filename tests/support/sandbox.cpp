/*
 * Gives tests a temporary working folder, runs programs as children with their output captured,
 * and adds small file, port and text helpers. At the centre is run_child: it forks, lets
 * exec_child set up the child and execute the program, then serves the pipes from one poll loop
 * until both outputs end or the deadline passes. Both run_client and run_python build an argument
 * list and hand over to it, the former after seeding the settings folder. SandboxTest changes the
 * working folder of the whole process, so it holds for every thread.
 */
#include "tests/support/sandbox.h"

#include <sched.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/held_port.h"

namespace vxtest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vxtest-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
    // terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored rather than thrown out of the destructor,
    // which would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void SandboxTest::SetUp() {
    dir_ = std::make_unique<TempDir>();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    ASSERT_EQ(0, chdir(dir_->path().c_str()));
}

void SandboxTest::TearDown() {
    // Leaves the temporary folder before it is removed, so the process does not stand in a deleted
    // one.
    if (!old_cwd_.empty()) (void)!chdir(old_cwd_.c_str());
    dir_.reset();
}

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

void exec_child(const std::vector<std::string>& argv, const ChildOptions& options,
                void (*before_exec)(const void*), const void* context) {
    // _exit rather than exit: the forked copy must not run the test program's exit handlers or
    // flush its buffers a second time.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [key, value] : options.env) {
        if (value.empty())
            unsetenv(key.c_str());
        else
            setenv(key.c_str(), value.c_str(), 1);
    }
    // Without root the request is passed over, and the child stays in the parent's network.
    if (options.own_network && geteuid() == 0 && unshare(CLONE_NEWNET) != 0) _exit(125);
    if (before_exec) before_exec(context);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's copies of these ends, while the dup2 copies on 0, 1 and 2
    // stay open. A leftover write end of the input pipe would keep the child from seeing its input
    // end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child leads its own process group, numbered like its pid, so that a kill of -pid
        // also reaches processes it started.
        setpgid(0, 0);
        exec_child(argv, options);
    }
    // The parent gives up the child's ends; while it held the write ends of the outputs, read
    // could not return 0 and the loop would run to the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    set_nonblocking(in[1]);
    set_nonblocking(out[0]);
    set_nonblocking(err[0]);

    size_t written = 0;
    int in_fd = in[1];
    // Closed at once when there is no input, so a child that reads gets the end instead of
    // waiting.
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            // The group does not exist until the child has reached setpgid, so the pid is killed
            // by itself as well.
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        // Streams that ended are left out; poll would report their hangup at once each time and
        // the loop would spin.
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // revents start at 0, so after an interrupted poll the loop below finds nothing to do and
        // the deadline is checked again.
        if (poll(fds, n, static_cast<int>(std::min<long long>(left, 200))) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, options.input.data() + written,
                                  options.input.size() - written);
                // The pipe takes only what it has room for: of 100000 bytes an empty 65536-byte
                // pipe accepts 65536, and the other 34464 go out from this offset in later rounds.
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == out[0]) out_open = false;
                else err_open = false;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137; timed_out tells it from
    // one killed by something else.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

std::string client_path() { return VX_CLIENT_PATH; }

void seed_door_port(const std::string& home, const std::vector<std::string>& args) {
    if (home.empty()) return;
    int instance = 0;
    for (const std::string& a : args) {
        if (a.compare(0, 2, "--") != 0) continue;
        std::string name = a.substr(2);
        size_t equals = a.find('=');
        // Another user's home, or a run that ends in the first pass: the
        // folder is the client's business alone.
        if (name.compare(0, 4, "user") == 0 || name.compare(0, 6, "chroot") == 0) return;
        bool whole = name.compare(0, 6, "daemon") == 0 || name.compare(0, 4, "help") == 0 ||
                     name.compare(0, 7, "version") == 0;
        // A long option without a value ends the seeding. In "--instance=" the equals sign is at
        // 10 and the size is 11, so it counts as having none.
        if (!whole && (equals == std::string::npos || equals + 1 == a.size())) return;
        if (name.compare(0, 8, "instance") == 0) instance = atoi(a.c_str() + equals + 1);
    }
    // "--instance=2" leads to ".Vandrelix-2"; 0, a negative number or a text that atoi reads as 0
    // leads to the plain name.
    std::string folder = home + "/.Vandrelix" + (instance > 0 ? "-" + std::to_string(instance) : "");
    struct stat st;
    // An existing folder is left alone, so settings a test prepared itself, or those of an earlier
    // run in the same home, are not overwritten.
    if (stat(home.c_str(), &st) != 0 || stat(folder.c_str(), &st) == 0) return;
    if (mkdir(folder.c_str(), 0700) != 0) return;
    write_file(folder + "/pref.xml",
               "<AppOptions><doorPort>" + std::to_string(held_tcp_port()) + "</doorPort></AppOptions>");
}

ChildResult run_client(const std::vector<std::string>& args, const std::string& home,
                       ChildOptions options) {
    seed_door_port(home, args);
    std::vector<std::string> argv{client_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Replaces any HOME the caller put into the options, which are a copy here.
    options.env["HOME"] = home;
    if (options.cwd.empty()) options.cwd = home;
    return run_child(argv, options);
}

static int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_files(const std::string& folder, const std::string& suffix) {
    std::error_code ec;
    int n = 0;
    // The error_code forms end the walk on an error instead of throwing, which is how a missing
    // folder comes to count 0.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The size check comes first because the subtraction after it would wrap for a name
        // shorter than the suffix.
        if (!it->is_directory(ec) && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++n;
    }
    return n;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // "a\n" gives just "a", since the position after the newline equals the size; "a\n\nb" gives
    // "a", an empty line and "b".
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

size_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : size_t(-1);
}

std::string random_bytes(size_t n, unsigned seed) {
    // The standard fixes this generator's sequence for a seed, so the bytes are the same with
    // every library.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string support_path(const std::string& name) {
    return std::string(VX_SUPPORT_DIR) + "/" + name;
}

ChildResult run_python(const std::string& script, const std::vector<std::string>& args,
                       const ChildOptions& options) {
    std::vector<std::string> argv{"python3", support_path(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, options);
}

} // namespace vxtest
