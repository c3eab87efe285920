/*
 * Runs a test function under conditions that make file operations fail, and builds overlong paths.
 * The runners all end in forked, which carries a bool back through the child's exit status.
 * Changes of user or limits happen in the child, so the test process keeps its own; the change of
 * ownership in run_as_nobody is made by the parent and stays.
 */
#include "tests/support/file_faults.h"

#include "tests/support/file_size_limit.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vxtest {

namespace {

// Runs before and then fn in a forked child; exit 1 is fn's true.
bool forked(const std::function<bool()>& before, const std::function<bool()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return false;
    // When before fails, fn is skipped and the answer is false. _exit leaves out the exit handlers
    // and stdio buffers inherited from the parent.
    if (pid == 0) _exit(before() && fn() ? 1 : 0);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

} // namespace

std::string path_cut_to(const std::string& name, const std::string& tail) {
    constexpr size_t kKept = 4095;  // the area of 4,096 less its terminator
    // Each "./" adds two characters, so an odd remainder needs the three of ".//" first: a
    // 4-character name leaves 4091, filled by ".//" and 2044 pairs.
    std::string head;
    // "//" reads as "/": it evens out the length.
    if ((kKept - name.size()) % 2) head = ".//";
    while (head.size() + name.size() < kKept) head += "./";
    return head + name + tail;
}

bool run_in_child(const std::function<bool()>& fn) {
    return forked([] { return true; }, fn);
}

bool run_as_nobody(const std::string& folder, const std::function<bool()>& fn) {
    if (geteuid() != 0) return run_in_child(fn);
    passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    std::error_code error;
    // lchown changes a symbolic link itself, so a link's target outside the folder keeps its
    // owner.
    if (lchown(folder.c_str(), uid, gid) != 0) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (lchown(it->path().c_str(), uid, gid) != 0) return false;
    // A failed step also ends the loop, so the error is looked at again here.
    if (error) return false;
    // The user goes last: once root is given up, the groups can no longer be changed.
    return forked([&] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }, fn);
}

bool run_with_file_size_limit(unsigned long bytes, const std::function<bool()>& fn) {
    return run_in_child([&] {
        const FileSizeLimit limit(bytes);
        return fn();
    });
}

} // namespace vxtest
