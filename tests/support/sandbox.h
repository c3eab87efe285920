// Test helpers shared by every suite: a fresh temporary folder per test, a
// child-process runner with a bound on its time, free loopback ports and
// small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxtest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A test fixture whose tests each run in a fresh temporary folder, which is
// also the working folder while the test runs.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_->file(name); }
    const std::string& root() const { return dir_->path(); }

private:
    std::unique_ptr<TempDir> dir_;
    std::string old_cwd_;
};

struct ChildResult {
    int status = -1;       // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

struct ChildOptions {
    std::string input;                         // fed to standard input, then closed
    std::map<std::string, std::string> env;    // set (an empty value unsets)
    std::string cwd;
    int timeout_ms = 60000;
    // As root, the child gets a network namespace of its own, so a run that
    // listens on a default port never meets another run's listener.
    bool own_network = false;
};

// In a child just forked: enters the options' folder, sets their
// environment, runs before_exec (when given; it may _exit) and executes argv
// (never through a shell); exits 126 when the folder cannot be entered, 127
// when argv cannot be executed.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ChildOptions& options,
                             void (*before_exec)(const void*) = nullptr,
                             const void* context = nullptr);

// Runs argv[0] with the arguments; never through a shell.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The client binary, and a run of it with a fresh HOME folder given.
// The run first gives the settings folder it will use (".Vandrelix", or
// ".Vandrelix-N" for "--instance=N"), when it does not exist yet, a
// "pref.xml" with a door port held for the test (held_tcp_port), so that
// parallel runs never meet on 4662 or on each other's ports; the folder is made with mode 0700 as the client makes it. Not for
// "--user=", "--chroot=" and long options that end the first pass.
std::string client_path();
void seed_door_port(const std::string& home, const std::vector<std::string>& args = {});
ChildResult run_client(const std::vector<std::string>& args, const std::string& home,
                       ChildOptions options = {});

// A loopback TCP port that was free a moment ago.
int free_tcp_port();
int free_udp_port();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Files under the folder, at any depth, whose names end in the suffix; 0
// when the folder is missing.
int count_files(const std::string& folder, const std::string& suffix);
// The text's lines, without their newlines; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);
// The file's size in bytes; size_t(-1) when it is missing.
size_t file_size(const std::string& path);
// n pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);

// Runs python3 with a script of tests/support and its arguments.
ChildResult run_python(const std::string& script, const std::vector<std::string>& args,
                       const ChildOptions& options = {});
std::string support_path(const std::string& name);

} // namespace vxtest
