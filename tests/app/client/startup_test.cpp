// Start-up and process set-up: the client run with a fresh HOME for what
// the command line makes it do, and the start-up pieces (first pass,
// starting lists, admin cookie, clean-up, console input) called directly.
#include "app/client/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/client/admin_cookie.h"
#include "app/admin_settings.h"
#include "app/application.h"
#include "app/appui.h"
#include "app/console_input.h"
#include "app/options.h"
#include "base/xml.h"
#include "tests/support/background_child.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_port.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/memory_output.h"
#include "tests/support/pty_child.h"
#include "tests/support/replaced_input.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "zumin/file/file.h"

using vxtest::file_exists;
using vxtest::read_file;
using vxtest::run_client;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

const std::string kVersion = "Vandrelix command line client 1.3.0\n";
const std::string kWelcome =
    "Welcome to Vandrelix command line client 1.3.0\n"
    "Enter commands at any time (type '?' for help)\n";
// A run that reaches the console prompts once; the end of its (empty)
// input ends it in order.
const std::string kWelcomeAtPrompt = kWelcome + "> ";
// The settings saved at the end in a folder the user cannot write.
const std::string kNotSaved = "Settings couldn't be saved\n";
// The upload queue's save at shut-down, in a folder that cannot be written.
const std::string kQueueNotSaved = "Upload Queue not saved\n";
const std::string kUsage = kVersion +
                           "\n"
                           "Command line options:\n\n"
                           " -g\n"
                           "\tListen on the 'aport' for a GUI controller.\n\n"
                           " -l\n"
                           "\tDo not accept command line input.\n\n"
                           " --help, -h\n"
                           "\tPrints this help screen.\n\n"
                           " --version, -v\n"
                           "\tPrints the version.\n\n"
                           " --user=xio \n"
                           "\tRuns client as user 'xio' when started\n\twith superuser privileges (experimental)\n\n"
                           " --chroot=/foo\n"
                           "\tChroots to '/foo' when started with\n\tsuperuser privileges (experimental)\n\n"
                           " --pidfile=/var/run/vandrel.pid\n"
                           "\tWrites PID of the client to file /var/run/vandrel.pid\n\n"
                           " --daemon\n"
                           "\tRuns the client in 'daemon' mode. The client will be detached\n"
                           "\tfrom the calling terminal and re-parented to the init process.\n"
                           "\tAll output will be suppressed (if possible). Note that this also\n"
                           "\tmeans that you might not see error messages on start-up.\n\t(experimental)\n"
                           "\n"
                           " --instance=5\n"
                           "\tStore the configuration in ~/.Vandrelix-5 instead of using\n"
                           "\t~/.Vandrelix (useful if you want to run multiple clients at once)\n\n"
                           "\n"
                           "The client should handle any SIGTERM and SIGINT signals and\n"
                           " initiate a proper shutdown sequence when any of those signals are caught.\n"
                           " (Meaning: kill <pid> and Control-C will lead to a proper shutdown now.)\n"
                           "\n";

// The output without the hash thread's notes, which come when they come.
std::string withoutHashNotes(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t note = out.find("Couldn't hash: ", at);
        if (note == std::string::npos) {
            kept += out.substr(at);
            break;
        }
        size_t end = out.find('\n', note);
        kept += out.substr(at, note - at);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return kept;
}

std::string settingsLine(const std::string& folder) {
    return "\n[--- Storing settings in '" + folder + "' ---]\n\n";
}

// LeakSanitizer cannot read /proc once the client has changed its root.
vxtest::ChildOptions withoutLeakCheck() {
    vxtest::ChildOptions options;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return options;
}

struct Nobody {
    uid_t uid;
    gid_t gid;
    std::string home;
};
Nobody nobody() {
    passwd* pw = getpwnam("nobody");
    if (!pw) return {65534, 65534, "/nonexistent"};
    return {pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

int modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A copy of the client in a fresh folder under /tmp that every user can
// enter, so that a run as nobody does not depend on where the checkout
// lies (a clone may sit under a folder of mode 0700). Empty, with the
// reason in why, when no such copy can be made.
class ReachableClient {
public:
    ReachableClient() {
        struct stat st;
        if (stat("/tmp", &st) != 0 || !(st.st_mode & S_IXOTH)) {
            why = "/tmp cannot be entered by every user";
            return;
        }
        char folder[] = "/tmp/vx-client-XXXXXX";
        if (!mkdtemp(folder) || chmod(folder, 0755) != 0) {
            why = std::string("no folder under /tmp: ") + strerror(errno);
            return;
        }
        folder_ = folder;
        std::error_code ec;
        std::filesystem::copy_file(vxtest::client_path(), folder_ + "/vandrelclc", ec);
        if (ec || chmod((folder_ + "/vandrelclc").c_str(), 0755) != 0) {
            why = "the client could not be copied: " + ec.message();
            return;
        }
        path = folder_ + "/vandrelclc";
    }
    ~ReachableClient() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    std::string path;
    std::string why;

private:
    std::string folder_;
};

// The client run without root rights: as nobody when the test is root.
vxtest::ChildResult runUnprivileged(const std::string& client, const std::vector<std::string>& args) {
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), args.begin(), args.end());
    vxtest::ChildOptions options;
    options.cwd = "/";
    options.env["HOME"] = "/nonexistent-home";
    if (geteuid() != 0) return vxtest::run_child(argv, options);
    Nobody n = nobody();
    vxtest::BackgroundChild child(argv, options, static_cast<int>(n.uid), static_cast<int>(n.gid));
    return child.finish();
}

void resetStartupOptions() {
    StartupOptions& o = startupOptions();
    free(o.userName);
    free(o.chrootFolder);
    free(o.pidFile);
    free(o.cookieFile);
    o = StartupOptions();
}

class ClientRun : public ::testing::Test {
protected:
    TempDir home;
    std::string settings() const { return home.path() + "/.Vandrelix"; }
};

} // namespace

// ---- The client's command line -------------------------------------------

TEST_F(ClientRun, SecondPassTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string after_settings;
        int status;
    } cases[] = {
        {{"--version"}, kVersion, 0},
        {{"-v"}, kVersion, 0},
        {{"-vx"}, kVersion, 0},
        {{"-h"}, kUsage, 0},
        {{"--help"}, kUsage, 0},
        {{"-hz"}, kUsage, 0},
        {{"-q", "-v"}, kVersion, 0},  // words act in order
        {{}, kWelcomeAtPrompt, 0},     // an orderly end whose saves succeeded
        {{"-q"}, kWelcome, 0},         // the console is never reached
        {{"--help=1"}, kWelcomeAtPrompt, 0},
        {{"--helpme"}, kWelcomeAtPrompt, 0},
        {{"--versions"}, kWelcomeAtPrompt, 0},
        {{"--foo=1"}, kWelcomeAtPrompt, 0},
        {{"-w"}, kWelcomeAtPrompt, 0},
        {{"-w0"}, kWelcomeAtPrompt, 0},
        {{"-w-5"}, kWelcomeAtPrompt, 0},  // a negative wait is none
        {{"-z"}, kWelcomeAtPrompt, 0},
        {{"-"}, kWelcomeAtPrompt, 0},
        // Runs as the line "zz fat day", a word no command has.
        {{"zz.fat.day"}, "Unrecognized command. type ? for help\n\n" + kWelcomeAtPrompt, 0},
        // Runs as the line "vandrel off": a word the command refuses.
        {{"vandrel.off"}, "Invalid syntax.\nVandrel is enabled.\n" + kWelcomeAtPrompt, 0},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        auto r = run_client(c.args, fresh.path());
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_FALSE(r.timed_out) << label;
        EXPECT_EQ(c.status, r.status) << label;
        EXPECT_EQ(settingsLine(fresh.path() + "/.Vandrelix") + c.after_settings, r.out) << label;
        EXPECT_EQ("", r.err) << label;
    }
}

// A command word on the command line shows its output at once: no console
// waits to show what a listing collected in the pager.
TEST_F(ClientRun, CommandLineWordsShowTheirOutputAtOnce) {
    const std::string help = "Commands: (optional arguments)\n?\n\tPrint help\n";
    const std::string docs = "(Documentation: README.md in the Vandrelix sources)\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"?", "-q"}, {"help", "echo.after", "-q"}}) {
        TempDir fresh;
        auto r = run_client(args, fresh.path());
        EXPECT_EQ(0, r.status);
        const std::string head = settingsLine(fresh.path() + "/.Vandrelix") + help;
        EXPECT_EQ(head, r.out.substr(0, head.size())) << r.out;
        const std::string tail = docs + (args.size() == 3 ? "after\n" : "") + kWelcome;
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\nq\n\tQuit\n")) << r.out;
    }
}

TEST_F(ClientRun, LongOptionsThatEndTheProcess) {
    for (const char* word : {"--foo", "--user", "--pidfile=", "--chroot", "--"}) {
        auto r = run_client({word}, home.path());
        EXPECT_EQ(1, r.status) << word;
        EXPECT_EQ(std::string("Cannot parse command line option '") + word +
                      "',\tneeds to be in the form '--option=argument'\n",
                  r.out)
            << word;
        // Ended before any set-up.
        EXPECT_FALSE(file_exists(settings())) << word;
    }
}

TEST_F(ClientRun, SettingsFolder) {
    struct Case {
        std::vector<std::string> args;
        const char* folder;
    } cases[] = {
        {{"--instance=5"}, ".Vandrelix-5"}, {{"--instance=0"}, ".Vandrelix"},
        {{"--instance=-3"}, ".Vandrelix"},  {{"--instance=x"}, ".Vandrelix"},
        {{"--instance=2", "--instance=7"}, ".Vandrelix-7"}, {{"--instancex=4"}, ".Vandrelix-4"},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        auto r = run_client(c.args, fresh.path());
        std::string folder = fresh.path() + "/" + c.folder;
        EXPECT_EQ(0, r.status) << c.args[0];
        EXPECT_EQ(settingsLine(folder) + kWelcomeAtPrompt, r.out) << c.args[0];
        EXPECT_EQ(0700, modeOf(folder)) << c.args[0];
    }
    // An existing folder is left as it is.
    ASSERT_EQ(0, mkdir(settings().c_str(), 0755));
    ASSERT_EQ(0, chmod(settings().c_str(), 0755));
    auto r = run_client({}, home.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0755, modeOf(settings()));
}

TEST_F(ClientRun, WithoutHomeNoFolderIsMade) {
    vxtest::ChildOptions options;
    options.env["HOME"] = "";  // unset
    options.cwd = home.path();
    options.own_network = true;  // no settings to seed: the default door port
    auto r = vxtest::run_child({vxtest::client_path()}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kWelcomeAtPrompt, r.out);
    // No settings folder: the working folder keeps the state.
    EXPECT_FALSE(file_exists(home.file(".Vandrelix")));
    EXPECT_TRUE(file_exists(home.file("pref.xml")));
}

TEST_F(ClientRun, PrefMetIsMovedAsideAtEveryEnd) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"}, {"-h"}, {}}) {
        TempDir fresh;
        std::string folder = fresh.path() + "/.Vandrelix";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        write_file(folder + "/pref.met", "current");
        write_file(folder + "/pref.met.old", "older");
        auto r = run_client(args, fresh.path());
        EXPECT_EQ(0, r.status);
        EXPECT_FALSE(file_exists(folder + "/pref.met"));
        EXPECT_EQ("current", read_file(folder + "/pref.met.old"));
        // Without one, nothing happens.
        r = run_client(args, fresh.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("current", read_file(folder + "/pref.met.old"));
    }
}

TEST_F(ClientRun, StopSignalDuringAWaitShutsDownInOrder) {
    for (int number : {SIGTERM, SIGINT}) {
        TempDir fresh;
        std::string pidFile = fresh.file("client.pid");
        vxtest::ChildOptions options;
        options.env["HOME"] = fresh.path();
        options.cwd = fresh.path();
        vxtest::seed_door_port(fresh.path());
        vxtest::BackgroundChild child({vxtest::client_path(), "--pidfile=" + pidFile, "-w600"}, options);
        ASSERT_TRUE(vxtest::wait_until_polling(child.pid()));
        EXPECT_EQ(std::to_string(child.pid()) + "\n", read_file(pidFile));
        child.signal(number);
        auto r = child.finish();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(settingsLine(fresh.path() + "/.Vandrelix") + "\nCaught signal " + std::to_string(number) +
                      ". Shutting down ...\nBye.\n",
                  r.out);
        EXPECT_FALSE(file_exists(pidFile));
    }
}

TEST_F(ClientRun, RelativePidFileIsRemovedWhereItWasWritten) {
    ASSERT_EQ(0, mkdir(settings().c_str(), 0700));
    write_file(settings() + "/rel.pid", "not ours");
    vxtest::ChildOptions options;
    options.env["HOME"] = home.path();
    options.cwd = home.path();
    vxtest::BackgroundChild child({vxtest::client_path(), "--pidfile=rel.pid", "-w600"}, options);
    ASSERT_TRUE(vxtest::wait_until_polling(child.pid()));
    EXPECT_EQ(std::to_string(child.pid()) + "\n", read_file(home.file("rel.pid")));
    child.signal(SIGTERM);
    EXPECT_EQ(0, child.finish().status);
    EXPECT_FALSE(file_exists(home.file("rel.pid")));
    EXPECT_EQ("not ours", read_file(settings() + "/rel.pid"));
}

TEST_F(ClientRun, PidFileIsNeverWrittenThroughALink) {
    std::string target = home.file("target");
    write_file(target, "keep");
    std::string link = home.file("client.pid");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    struct Case {
        std::string path;
        int error;
    } cases[] = {{link, ELOOP}, {home.file("no/such/folder.pid"), ENOENT}};
    for (const Case& c : cases) {
        auto r = run_client({"--pidfile=" + c.path}, home.path());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Error: could not create pidfile '" + c.path + "': " + strerror(c.error) + ".\n", r.out);
    }
    EXPECT_EQ("keep", read_file(target));
}

TEST_F(ClientRun, DaemonDetachesAndStopsByItsPid) {
    ASSERT_TRUE(vxtest::become_subreaper());
    std::string pidFile = home.file("daemon.pid");
    auto parent = run_client({"--daemonize", "--pidfile=" + pidFile}, home.path());
    EXPECT_EQ(0, parent.status);  // the parent leaves at once
    EXPECT_EQ("", parent.out);
    ASSERT_TRUE(vxtest::wait_for_file(pidFile));
    pid_t pid = static_cast<pid_t>(std::stol(read_file(pidFile)));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::to_string(pid) + "\n", read_file(pidFile));
    // Asleep in its main loop, not ended.
    ASSERT_TRUE(vxtest::wait_until_polling(pid));
    EXPECT_EQ(0700, modeOf(settings()));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_EQ(0, vxtest::wait_for_exit(pid));
    EXPECT_FALSE(file_exists(pidFile));
}

// ---- Root and user changes -------------------------------------------------

TEST_F(ClientRun, UserAndChrootNeedSuperuser) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--user=nobody"},
         "Error: the --user option can only be used if the program\n"
         "\thas been started with superuser privileges.\n"},
        {{"--chroot=/", "--user=nobody"},
         "Error: the --chroot option can only be used if\n"
         "\tthe program has been started with superuser privileges.\n"},
    };
    ReachableClient client;
    if (client.path.empty()) GTEST_SKIP() << client.why;
    for (const Case& c : cases) {
        auto r = runUnprivileged(client.path, c.args);
        if (r.status == 127 && r.out.empty()) GTEST_SKIP() << "the copy under /tmp cannot be run (noexec?)";
        EXPECT_EQ(1, r.status) << c.args[0] << r.err;
        EXPECT_EQ(c.out, r.out) << c.args[0];
    }
}

TEST_F(ClientRun, UserAndChrootRefusals) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--user=vx-no-such-user"}, "Error: unknown user vx-no-such-user\n"},
        {{"--user=root"}, "Error: --user=root does not make sense.\n"},
        {{"--chroot=" + home.path()},
         "Error: the --chroot only makes sense with the --user option,\n"
         "\tbecause the superuser can always escape a 'chroot jail'.\n"},
        {{"--chroot=" + home.file("missing"), "--user=nobody"},
         "Error: chroot(" + home.file("missing") + ") failed: " + strerror(ENOENT) + "\n"},
    };
    for (const Case& c : cases) {
        auto r = run_client(c.args, home.path());
        EXPECT_EQ(1, r.status) << c.args[0];
        EXPECT_EQ(c.out, r.out) << c.args[0];
    }
}

TEST_F(ClientRun, UserSwitchUsesTheUsersHome) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Nobody n = nobody();
    if (file_exists(n.home)) GTEST_SKIP() << "nobody's home exists here";
    vxtest::ChildOptions ownNetwork;
    ownNetwork.own_network = true;  // nobody's settings are unseeded
    auto r = run_client({"--users=nobody"}, home.path(), ownNetwork);
    EXPECT_EQ(1, r.status);
    // The temp folder in the working folder cannot be made by nobody.
    EXPECT_EQ("Warning: could not change into '" + n.home + "/.Vandrelix': " + strerror(ENOENT) + ".\n" +
                  "Couldn't load partials: " + home.path() + "/temp\n" + kWelcomeAtPrompt + kNotSaved + kQueueNotSaved,
              withoutHashNotes(r.out));
    EXPECT_FALSE(file_exists(settings()));  // HOME is not the user's home
}

TEST_F(ClientRun, DaemonAsUserDropsEveryPrivilege) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(vxtest::become_subreaper());
    Nobody n = nobody();
    std::string pidFile = home.file("daemon.pid");
    vxtest::ChildOptions ownNetwork;
    ownNetwork.own_network = true;  // nobody's settings are unseeded
    auto parent = run_client({"--daemon", "--user=nobody", "--pidfile=" + pidFile}, home.path(), ownNetwork);
    EXPECT_EQ(0, parent.status);
    ASSERT_TRUE(vxtest::wait_for_file(pidFile));
    pid_t pid = static_cast<pid_t>(std::stol(read_file(pidFile)));
    ASSERT_TRUE(vxtest::wait_until_polling(pid));
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string uid = std::to_string(n.uid), gid = std::to_string(n.gid);
    EXPECT_NE(std::string::npos, status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"));
    EXPECT_NE(std::string::npos, status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"));
    size_t at = status.find("\nGroups:");
    ASSERT_NE(std::string::npos, at);
    std::string groups = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
    std::istringstream list(groups);
    for (unsigned g; list >> g;) EXPECT_NE(0u, g) << groups;  // no group of root's left
    ASSERT_EQ(0, kill(pid, SIGTERM));
    // 1 when nobody's home has no room for the settings (they could not be
    // saved).
    const int exitStatus = vxtest::wait_for_exit(pid);
    EXPECT_EQ(file_exists(n.home + "/.Vandrelix/pref.xml") ? 0 : 1, exitStatus);
}

TEST_F(ClientRun, ChrootJailWithUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Nobody n = nobody();
    if (n.home.empty() || n.home[0] != '/') GTEST_SKIP() << "nobody has no absolute home";
    for (bool homeInJail : {true, false}) {
        TempDir holder;
        std::string jail = holder.file("jail");
        ASSERT_EQ(0, mkdir(jail.c_str(), 0755));
        std::string jailedHome = jail + n.home;
        if (homeInJail) {
            ASSERT_TRUE(std::filesystem::create_directories(jailedHome));
            ASSERT_EQ(0, chown(jailedHome.c_str(), n.uid, n.gid));
        }
        vxtest::ChildOptions options = withoutLeakCheck();
        options.own_network = true;  // the jail's settings are unseeded
        auto r = run_client({"--chroot=" + jail, "--user=nobody"}, home.path(), options);
        EXPECT_EQ(homeInJail ? 0 : 1, r.status) << homeInJail;  // 1: not saved
        std::string folder = n.home + "/.Vandrelix";
        if (homeInJail) {
            EXPECT_EQ(settingsLine(folder) + kWelcomeAtPrompt, r.out);
            struct stat st;
            ASSERT_EQ(0, stat((jail + folder).c_str(), &st));
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_EQ(n.uid, st.st_uid);
        } else {
            EXPECT_EQ("Warning: could not change into '" + folder + "': " + strerror(ENOENT) + ".\n" +
                          "         Using chroot jail top-level directory instead.\n" +
                          "Couldn't load partials: /temp\n" + kWelcomeAtPrompt + kNotSaved + kQueueNotSaved,
                      withoutHashNotes(r.out));
        }
        EXPECT_FALSE(file_exists(settings()));
    }
}

// ---- The pieces, called directly -------------------------------------------

class Startup : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        resetStartupOptions();
    }
    void TearDown() override {
        resetStartupOptions();
        SandboxTest::TearDown();
    }
};

TEST_F(Startup, FirstPassReadsOptionsByTheirFirstLetters) {
    struct Case {
        std::vector<const char*> words;
        bool daemon;
        const char* user;
        const char* chroot;
        const char* pidFile;
        int32_t instance;
    } cases[] = {
        {{"--daemonize"}, true, nullptr, nullptr, nullptr, 0},
        {{"--daemon=no"}, true, nullptr, nullptr, nullptr, 0},
        {{"--users=x"}, false, "x", nullptr, nullptr, 0},
        {{"--user=a", "--user=b"}, false, "b", nullptr, nullptr, 0},
        {{"--user=a=b"}, false, "a=b", nullptr, nullptr, 0},
        {{"--chroot=/j", "--pidfile=/p"}, false, nullptr, "/j", "/p", 0},
        {{"--instance=5"}, false, nullptr, nullptr, nullptr, 5},
        {{"--instance=12abc"}, false, nullptr, nullptr, nullptr, 12},
        {{"--instance=99999999999"}, false, nullptr, nullptr, nullptr, INT32_MAX},
        {{"--foo=1", "--help=1", "--helpme", "--version", "-user=x", "user=x", "-q"},
         false, nullptr, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        resetStartupOptions();
        for (const char* w : c.words) parseLongOption(w);
        const StartupOptions& o = startupOptions();
        EXPECT_EQ(c.daemon, o.daemon) << c.words[0];
        EXPECT_STREQ(c.user, o.userName) << c.words[0];
        EXPECT_STREQ(c.chroot, o.chrootFolder) << c.words[0];
        EXPECT_STREQ(c.pidFile, o.pidFile) << c.words[0];
        EXPECT_EQ(c.instance, o.instance) << c.words[0];
    }
}

namespace {

// A stream that gives its bytes and then an error, and notes its deletion.
class FailingStream : public zu_file {
public:
    FailingStream(std::string bytes, bool* deleted) : bytes_(std::move(bytes)), deleted_(deleted) {}
    ~FailingStream() override { *deleted_ = true; }
    int read(void* buf, unsigned n) override {
        if (bytes_.empty()) return -1;
        unsigned k = std::min<unsigned>(n, static_cast<unsigned>(bytes_.size()));
        memcpy(buf, bytes_.data(), k);
        bytes_.erase(0, k);
        return static_cast<int>(k);
    }
    int write(const void*, unsigned) override { return -1; }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }

private:
    std::string bytes_;
    bool* deleted_;
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 65536);
    return s;
}

} // namespace

TEST_F(Startup, CopyDefaultFile) {
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(200000)}) {
        std::string data = pattern(size);
        std::vector<char> buffer(data.begin(), data.end());
        unlink("server.met");
        copyDefaultFile(new zu_ram_file_class(buffer.data(), static_cast<unsigned>(size), 0), "server.met");
        EXPECT_EQ(data, read_file("server.met")) << size;
    }
    // A file of that name is kept.
    char other[] = "other";
    write_file("contact.dat", "mine");
    copyDefaultFile(new zu_ram_file_class(other, 5, 0), "contact.dat");
    EXPECT_EQ("mine", read_file("contact.dat"));

    // A stream that fails midway leaves no file; every stream is closed.
    bool deleted = false;
    copyDefaultFile(new FailingStream(pattern(70000), &deleted), "broken.met");
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(file_exists("broken.met"));
    deleted = false;
    copyDefaultFile(new FailingStream("x", &deleted), nullptr);
    EXPECT_TRUE(deleted);
    copyDefaultFile(nullptr, "none.met");
    EXPECT_FALSE(file_exists("none.met"));
}

// A link planted under a starting list's name, dangling or not, is never
// followed: nothing is created where it points and nothing is written
// through it.
TEST_F(Startup, CopyDefaultFileNeverFollowsALink) {
    ASSERT_EQ(0, mkdir("elsewhere", 0700));
    write_file("elsewhere/victim", "precious");
    struct Case {
        const char* name;
        std::string to;
    } cases[] = {
        {"server.met", path("elsewhere/would-be-created")},
        {"contact.dat", path("elsewhere/victim")},
        {"loop.met", "loop.met"},
    };
    char data[] = "starting list";
    for (const Case& c : cases) {
        ASSERT_EQ(0, symlink(c.to.c_str(), c.name));
        bool deleted = false;
        copyDefaultFile(new FailingStream(data, &deleted), c.name);
        EXPECT_TRUE(deleted) << c.name;
        struct stat st;
        ASSERT_EQ(0, lstat(c.name, &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    }
    EXPECT_FALSE(file_exists(path("elsewhere/would-be-created")));
    EXPECT_EQ("precious", read_file(path("elsewhere/victim")));
    // A new file is made as before, with the usual mode.
    const mode_t old = umask(022);
    copyDefaultFile(new zu_ram_file_class(data, sizeof data - 1, 0), "fresh.met");
    umask(old);
    EXPECT_EQ("starting list", read_file("fresh.met"));
    EXPECT_EQ(0644, modeOf("fresh.met"));
}

TEST_F(Startup, TemporaryFolderChoice) {
    struct Case {
        const char* tmpdir;
        const char* tmp;
        const char* temp;
        const char* folder;
    } cases[] = {{"/a", "/b", "/c", "/a"}, {nullptr, "/b", "/c", "/b"}, {nullptr, nullptr, "/c", "/c"},
                 {nullptr, nullptr, nullptr, "/tmp"}, {"", "/b", nullptr, "/b"}};
    const char* names[] = {"TMPDIR", "TMP", "TEMP"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = getenv(names[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
    }
    for (const Case& c : cases) {
        const char* values[] = {c.tmpdir, c.tmp, c.temp};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_STREQ(c.folder, temporaryFolder());
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

class AdminCookie : public Startup {
protected:
    void SetUp() override {
        Startup::SetUp();
        const char* t = getenv("TMPDIR");
        hadTmpdir_ = t != nullptr;
        if (t) savedTmpdir_ = t;
        setenv("TMPDIR", root().c_str(), 1);
        unsetenv("HOLVANTA_ADMIN_COOKIE");
    }
    void TearDown() override {
        if (hadTmpdir_)
            setenv("TMPDIR", savedTmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        unsetenv("HOLVANTA_ADMIN_COOKIE");
        Startup::TearDown();
    }
    std::string cookiePath(unsigned port) { return root() + "/.hv-auth-cookie-" + std::to_string(port); }
    bool hadTmpdir_ = false;
    std::string savedTmpdir_;
};

TEST_F(AdminCookie, WrittenPrivatelyAndRemovedAtCleanUp) {
    std::string previous;
    for (unsigned port : {4663u, 5000u}) {
        mode_t old = umask(0277);  // the file is 0600 whatever the umask
        vxtest::CapturedOutput output;
        writeAdminCookie(static_cast<int>(port));
        EXPECT_EQ("", output.text());
        umask(old);

        std::string path = cookiePath(port);
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(geteuid(), st.st_uid);
        // 64 lower-case hex digits, then the process id.
        std::string content = read_file(path);
        std::string cookie = content.substr(0, 64);
        EXPECT_EQ(std::string::npos, cookie.find_first_not_of("0123456789abcdef"));
        EXPECT_EQ(cookie + "\n" + std::to_string(getpid()) + "\n", content);
        const char* env = getenv("HOLVANTA_ADMIN_COOKIE");
        ASSERT_NE(nullptr, env);
        EXPECT_EQ(cookie, env);
        EXPECT_NE(previous, cookie);
        previous = cookie;
        EXPECT_STREQ(path.c_str(), startupOptions().cookieFile);

        cleanUpAtExit();
        EXPECT_FALSE(file_exists(path));
        EXPECT_EQ(nullptr, startupOptions().cookieFile);
    }
}

TEST_F(AdminCookie, PlantedLinksAreNeverFollowed) {
    std::string target = path("victim");
    write_file(target, "precious");
    std::string dangling = path("would-be-created");
    struct Case {
        unsigned port;
        std::string to;
    } cases[] = {{4663, target}, {4664, dangling}};
    for (const Case& c : cases) {
        std::string at = cookiePath(c.port);
        ASSERT_EQ(0, symlink(c.to.c_str(), at.c_str()));
        vxtest::CapturedOutput output;
        writeAdminCookie(static_cast<int>(c.port));
        EXPECT_EQ("", output.text());
        struct stat st;
        ASSERT_EQ(0, lstat(at.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.port;
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    EXPECT_EQ("precious", read_file(target));
    EXPECT_FALSE(file_exists(dangling));
}

TEST_F(AdminCookie, UncreatableFileGivesNoCookie) {
    std::string folder = path("missing");
    setenv("TMPDIR", folder.c_str(), 1);
    vxtest::CapturedOutput output;
    writeAdminCookie(4663);
    EXPECT_EQ("Could not create cookie file '" + folder + "/.hv-auth-cookie-4663': " + strerror(ENOENT) + "\n",
              output.text());
    EXPECT_EQ(nullptr, getenv("HOLVANTA_ADMIN_COOKIE"));
    EXPECT_EQ(nullptr, startupOptions().cookieFile);
}

TEST_F(Startup, CleanUpRemovesThePidFileAndMovesPrefMet) {
    // A pid file another process has taken over stays.
    const std::string own = std::to_string(getpid()) + "\n";
    for (const std::string& other : {std::string("1\n"), std::to_string(getpid()) + "0\n", std::string("")}) {
        write_file("client.pid", other);
        startupOptions().pidFile = strdup(path("client.pid").c_str());
        cleanUpAtExit();
        EXPECT_EQ(other, read_file("client.pid"));
        free(startupOptions().pidFile);
    }
    write_file("client.pid", own);
    write_file("pref.met", "p");
    startupOptions().pidFile = strdup(path("client.pid").c_str());
    cleanUpAtExit();
    EXPECT_FALSE(file_exists("client.pid"));
    EXPECT_FALSE(file_exists("pref.met"));
    EXPECT_EQ("p", read_file("pref.met.old"));
    cleanUpAtExit();  // nothing left to do
    EXPECT_EQ("p", read_file("pref.met.old"));
}

TEST_F(Startup, ReadConsoleLine) {
    std::string longLine(300, 'a');
    struct Case {
        std::string input;
        int size;
        std::vector<std::string> lines;  // then the end of input: empty lines
    } cases[] = {
        {"abc\ndef\n", 255, {"abc", "def"}},
        {"\n\nx", 255, {"", "", "x"}},
        {longLine + "\n", 255, {std::string(254, 'a'), std::string(46, 'a')}},
        {"q \r\n", 255, {"q \r"}},
        {"", 255, {}},
        {"abcdef\n", 4, {"abc", "def", ""}},
    };
    for (const Case& c : cases) {
        vxtest::TypedInput in(c.input);
        ASSERT_TRUE(in.ok());
        for (const std::string& want : c.lines) {
            char buf[255];
            int n = readConsoleLine(buf, c.size);
            EXPECT_EQ(want, buf);
            EXPECT_EQ(static_cast<int>(want.size()), n);
        }
        for (int i = 0; i < 2; ++i) {
            char buf[255] = "junk";
            EXPECT_EQ(0, readConsoleLine(buf, c.size));
            EXPECT_STREQ("", buf);
        }
    }
}

TEST_F(Startup, ReadKeyFromAPipe) {
    vxtest::TypedInput in("k q");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ('k', readKey());
    EXPECT_EQ(' ', readKey());
    EXPECT_EQ('q', readKey());
    EXPECT_EQ(-1, readKey());
}

TEST_F(Startup, ReadKeyOnATerminalNeedsNoNewlineAndDoesNotEcho) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios before;
    ASSERT_EQ(0, tcgetattr(terminal, &before));
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        vxtest::ReplacedInput in(terminal);
        int key = -2;
        std::thread reader([&] { key = readKey(); });
        // Wait (bounded) until the key reader has the terminal in raw mode.
        bool raw = false;
        for (int i = 0; i < 60000 && !raw; ++i) {
            termios now;
            raw = tcgetattr(terminal, &now) == 0 && !(now.c_lflag & ICANON);
            if (!raw) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(raw);
        ASSERT_EQ(1, write(master, "k", 1));  // no newline
        reader.join();
        EXPECT_EQ('k', key);
    }
    // Nothing was echoed back, and the terminal is as it was.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echo[8];
    EXPECT_EQ(-1, read(master, echo, sizeof echo));
    termios after;
    ASSERT_EQ(0, tcgetattr(terminal, &after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    close(terminal);
    close(master);
}

// ---- The orderly shut-down ---------------------------------------------------

namespace {

// Holds the task thread until a stop of it has been asked for, so that the
// line queued behind it is still waiting when the shut-down begins.
class HoldUntilStopAsked : public MessageQMessage {
public:
    HoldUntilStopAsked(Application* app, std::atomic<bool>* running) : app_(app), running_(running) {}
    void execute() override {
        running_->store(true);
        vxtest::wait_until([this] { return app_->taskThread().state() != Thread::Running; });
    }

private:
    Application* app_;
    std::atomic<bool>* running_;
};

} // namespace

// "pass" typed just before "q" or a stop signal: the line still queued (or
// running) when the shut-down begins runs to its end before the admin
// settings are saved, so "pref.xml" holds what it set.
TEST_F(Startup, StopClientRunsQueuedCommandsBeforeTheAdminSettingsAreSaved) {
    AppOptions* options = AppOptions::current();
    ASSERT_NE(nullptr, options);
    options->deleteChildren();
    options->setOptionsPath(path("pref.xml").c_str());
    AdminSettings& admin = AdminSettings::instance();
    admin.clear();
    AdminSettings::setIterations(16);
    vxtest::MemoryOutput out;
    AppUI ui;
    AppUI::setCurrent(&ui);
    ui.setOutput(&out);
    {
        Application app(nullptr, nullptr);
        app.addCommand(new SetAdminNamePassSC("pass", ""));
        std::atomic<bool> holding{false};
        app.messageQueue().post(new HoldUntilStopAsked(&app, &holding), 0);
        app.messageQueue().post(new CommandMQM("pass admin Typed-Secret5", CommandSource::console), 0);
        app.start();
        ASSERT_TRUE(vxtest::wait_until([&] { return holding.load(); }));
        stopClient(app);
        EXPECT_TRUE(app.isStopped());
    }
    EXPECT_STREQ("admin", options->getText("adminName"));
    const char* digest = options->getText("adminPass");
    ASSERT_NE(nullptr, digest);
    EXPECT_TRUE(AdminSettings::digestMatches(digest, "Typed-Secret5")) << digest;
    // And so does the file.
    XMLNode saved("");
    ASSERT_TRUE(saved.parseText(read_file(path("pref.xml")).c_str(), -1));
    EXPECT_STREQ("admin", saved.getText("adminName"));
    EXPECT_STREQ(digest, saved.getText("adminPass"));

    ui.setOutput(nullptr);
    AppUI::setCurrent(nullptr);
    admin.clear();
    AdminSettings::setIterations(AdminSettings::kIterations);
    options->deleteChildren();
}

// An error that leaves the start-up body after the start stops the task
// thread before the application goes; an ordinary end of the scope leaves
// it running for the orderly shut-down.
TEST_F(Startup, AnErrorAfterTheStartStopsTheTaskThreadFirst) {
    Application app(nullptr, nullptr);
    app.start();
    { ThreadsStopOnError guard(app); }
    EXPECT_EQ(Thread::Running, app.taskThread().state());
    int32_t stateAtCatch = -1;
    try {
        ThreadsStopOnError guard(app);
        zu_error_at("startup_test", 1)("escaped");
    } catch (zu_err&) {
        stateAtCatch = app.taskThread().state();
    }
    EXPECT_EQ(Thread::Stopped, stateAtCatch);
    // Made while another error is handled, it counts only its own.
    try {
        throw zu_err("outer");
    } catch (zu_err&) {
        app.start();
        { ThreadsStopOnError guard(app); }
        EXPECT_EQ(Thread::Running, app.taskThread().state());
    }
    app.taskThread().stopAndWait();
}

// ---- A password given on the command line -------------------------------------

TEST_F(Startup, ASecretArgumentIsForgottenAfterUse) {
    struct Case {
        const char* word;
        bool secret;
    } cases[] = {
        {"pass.admin.Secret1", true}, {"PASS.a.b", true},  {"pass", true},       {".pass.a.b", true},
        {"passx.a.b", false},         {"echo.pass", false}, {"-pass.a.b", false}, {"s.fat.day", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.secret, argumentCarriesSecret(c.word)) << c.word;
        zu_str word(c.word);
        forgetSecretArgument(&word);
        EXPECT_STREQ(c.secret ? "" : c.word, word.c_str()) << c.word;
    }
    forgetSecretArgument(nullptr);
    EXPECT_FALSE(argumentCarriesSecret(nullptr));
}

namespace {

// Whether text appears anywhere in the writable memory of a child of this
// process (its heap, stacks and argument area); "" when it does not, else
// where. Answers "unreadable" when the memory cannot be read at all.
std::string findInMemory(pid_t pid, const std::string& text) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (!maps || mem < 0) return "unreadable";
    std::string line;
    std::string found;
    size_t readRegions = 0;
    while (found.empty() && std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {0};
        if (sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        // The sanitizer's shadow and reserved ranges run to terabytes.
        if (to - from > (1ull << 30)) continue;
        std::vector<char> bytes(static_cast<size_t>(to - from));
        ssize_t got = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
        if (got <= 0) continue;
        ++readRegions;
        std::string_view view(bytes.data(), static_cast<size_t>(got));
        if (view.find(text) != std::string_view::npos) found = line;
    }
    close(mem);
    return readRegions == 0 ? "unreadable" : found;
}

} // namespace

// Once the word that sets the admin password has run, the password is
// nowhere in the client's memory: not in its word list, not in the
// argument area that others may read, not in a buffer it freed.
TEST_F(ClientRun, APasswordWordIsWipedOnceItHasRun) {
    const std::string secret = "Zq7-Wiped-Secret";
    vxtest::ChildOptions options;
    options.env["HOME"] = home.path();
    options.cwd = home.path();
    // The next word's line shows that the password's word is done with.
    vxtest::BackgroundChild child({vxtest::client_path(), "pass.admin." + secret, "echo.next", "-w600"}, options);
    ASSERT_TRUE(child.wait_for_output("next\n"));
    std::string where = findInMemory(child.pid(), secret);
    if (where == "unreadable") {
        child.signal(SIGTERM);
        child.finish();
        GTEST_SKIP() << "the client's memory cannot be read here";
    }
    EXPECT_EQ("", where);
    std::string cmdline = read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
    EXPECT_EQ(std::string::npos, cmdline.find(secret));
    // The word did run.
    EXPECT_NE(std::string::npos, cmdline.find("-w600"));
    child.signal(SIGTERM);
    auto r = child.finish();
    EXPECT_EQ(0, r.status);
    XMLNode saved("");
    ASSERT_TRUE(saved.parseText(read_file(settings() + "/pref.xml").c_str(), -1));
    EXPECT_STREQ("admin", saved.getText("adminName"));
    EXPECT_TRUE(AdminSettings::digestMatches(saved.getText("adminPass"), secret.c_str()));
}

// ---- The whole client: console, signals, order of start-up and shut-down ----

namespace {

vxtest::ChildOptions inHome(const std::string& home) {
    vxtest::seed_door_port(home);
    vxtest::ChildOptions options;
    options.env["HOME"] = home;
    options.cwd = home;
    return options;
}

// The door port seeded into the home's settings folder.
std::string seededDoorPort(const std::string& home) {
    std::string pref = read_file(home + "/.Vandrelix/pref.xml");
    size_t at = pref.find("<doorPort>");
    if (at == std::string::npos) return "";
    at += 10;
    return pref.substr(at, pref.find('<', at) - at);
}

bool haveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// The client run under strace with the settings folder's file events kept
// as "read NAME" (an open for reading, found or not) and "write NAME" (a
// rename onto NAME, how every state file is replaced), in their order.
std::vector<std::string> fileEvents(const std::string& home, const std::vector<std::string>& args) {
    std::string trace = home + "/trace.txt";
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,rename", "-o", trace,
                                  vxtest::client_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    vxtest::ChildOptions options = inHome(home);
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer does not run under a tracer
    auto r = vxtest::run_child(argv, options);
    EXPECT_FALSE(r.timed_out);
    std::vector<std::string> events;
    std::istringstream lines(read_file(trace));
    const std::string folder = home + "/.Vandrelix/";
    for (std::string line; std::getline(lines, line);) {
        bool open = line.find("openat(") != std::string::npos;
        bool rename = line.find("rename(") != std::string::npos;
        if (!open && !rename) continue;
        // The last quoted name of the line: the opened file or the target.
        size_t end = line.rfind('"');
        if (end == std::string::npos) continue;
        size_t begin = line.rfind('"', end - 1);
        std::string name = line.substr(begin + 1, end - begin - 1);
        if (name.compare(0, folder.size(), folder) == 0) name = name.substr(folder.size());
        else if (name.find('/') != std::string::npos) continue;
        if (open && line.find("O_RDONLY") == std::string::npos) continue;
        events.push_back((open ? "read " : "write ") + name);
    }
    return events;
}

// Whether want appears in events in its order (others may come between).
bool inOrder(const std::vector<std::string>& events, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& e : events)
        if (at < want.size() && e == want[at]) ++at;
    return at == want.size();
}

// Types "q" at the prompt and gives the answer to its question; false when
// the question does not come.
bool answerQuit(vxtest::PtyChild& console, const std::string& answer) {
    console.type("q\r");
    if (!console.wait_for("Are you sure you want to exit?(y or n): ")) return false;
    console.type(answer + "\r");
    return true;
}

} // namespace

// A new user at a terminal: the welcome lines and the prompt, the paged
// help, the options, a few commands, "q" with its question; the next start
// finds what was set.
TEST_F(ClientRun, NewUserAtTheConsole) {
    std::string port;  // the door moved to
    {
        vxtest::PtyChild console({vxtest::client_path()}, inHome(home.path()));
        const std::string door = seededDoorPort(home.path());
        ASSERT_FALSE(door.empty());
        ASSERT_TRUE(console.started());
        ASSERT_TRUE(console.wait_for("Welcome to Vandrelix command line client 1.3.0\r\n"
                                     "Enter commands at any time (type '?' for help)\r\n> "));
        console.type("?\r");
        ASSERT_TRUE(console.wait_for("Commands: (optional arguments)"));
        ASSERT_TRUE(console.wait_for("press space bar for next page, 'q' to quit"));
        console.type("q");
        ASSERT_TRUE(console.wait_for("> "));
        // The whole listing on one page: the table's rows, the search last.
        console.type("lines 1000\r");
        ASSERT_TRUE(console.wait_for("> "));
        console.type("?\r");
        ASSERT_TRUE(console.wait_for("vp\r\n\tView connections to other clients"));
        ASSERT_TRUE(console.wait_for("vr\r\n\tView results\r\n"));
        ASSERT_TRUE(console.wait_for("Example: d 5\r\n"));
        ASSERT_TRUE(console.wait_for("Example: s fat day -Audio\r\n"));
        ASSERT_TRUE(console.wait_for("> "));
        console.type("vo\r");
        ASSERT_TRUE(console.wait_for("TCP Port:\t\t" + door + "\r\n"));
        ASSERT_TRUE(console.wait_for("Allow Viewing of Files:\t\t0\r\n> "));
        port = std::to_string(vxtest::held_tcp_port());
        console.type("port " + port + "\r");
        ASSERT_TRUE(console.wait_for(door + " --> " + port + "\r\n> "));
        console.type("name Tester\r");
        ASSERT_TRUE(console.wait_for("> "));
        console.type("lines 100\r");
        ASSERT_TRUE(console.wait_for("> "));
        console.type("echo hello there\r");
        ASSERT_TRUE(console.wait_for("hello there\r\n> "));
        console.type("nosuchword\r");
        ASSERT_TRUE(console.wait_for("Unrecognized command. type ? for help"));
        ASSERT_TRUE(answerQuit(console, "n"));
        ASSERT_TRUE(console.wait_for("> "));
        ASSERT_TRUE(answerQuit(console, "y"));
        EXPECT_EQ(0, console.finish());
    }
    vxtest::ChildOptions again;
    again.input = "vo\n";
    auto r = run_client({}, home.path(), again);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Name:\t\t\tTester\n")) << r.out;
    EXPECT_EQ(port, seededDoorPort(home.path()));
    // The lines per page are not stored.
    EXPECT_NE(std::string::npos, r.out.find("ScreenLines:\t\t24\n")) << r.out;
}

// SIGHUP (the terminal closed) shuts down in order as SIGTERM does: the
// first run's new user hash is saved.
TEST_F(ClientRun, WithoutConsoleStopsAtASignal) {
    for (int number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        TempDir fresh;
        const std::string folder = fresh.path() + "/.Vandrelix";
        vxtest::BackgroundChild child({vxtest::client_path(), "-l", "-w2"}, inHome(fresh.path()));
        ASSERT_TRUE(vxtest::wait_until_polling(child.pid()));
        child.signal(number);
        auto r = child.finish();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(settingsLine(folder) + "\nCaught signal " + std::to_string(number) + ". Shutting down ...\nBye.\n",
                  r.out);
        EXPECT_NE(std::string::npos, read_file(folder + "/pref.xml").find("<ConSvcOpt_You>"));
    }
}

// A typed line past 254 characters is refused whole, never run in pieces.
TEST_F(ClientRun, LongLineIsRefusedWhole) {
    struct Case {
        std::string line;
        std::string shown;
    } cases[] = {
        {"echo " + std::string(249, 'a'), std::string(249, 'a') + "\n"},  // 254 characters: runs
        {"echo " + std::string(250, 'a'), "Line too long: at most 254 characters.\n"},
        {"echo " + std::string(600, 'b') + " " + std::string(40, 'c'), "Line too long: at most 254 characters.\n"},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        vxtest::ChildOptions options;
        options.input = c.line + "\necho next\n";
        auto r = run_client({}, fresh.path(), options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(settingsLine(fresh.path() + "/.Vandrelix") + kWelcome + "> " + c.shown + "> next\n> ", r.out)
            << c.line.size();
    }
}

// A stop signal during the start-up, before the application exists (here
// while "pref.xml" is a pipe that nobody writes yet), is acted on once the
// client has loaded: the orderly shut-down, status 0.
TEST_F(ClientRun, StopSignalDuringStartUpShutsDownInOrder) {
    ASSERT_EQ(0, mkdir(settings().c_str(), 0700));
    std::string pref = settings() + "/pref.xml";
    ASSERT_EQ(0, mkfifo(pref.c_str(), 0600));
    vxtest::ChildOptions options = inHome(home.path());
    options.own_network = true;  // a pipe for pref.xml: the default door port
    vxtest::BackgroundChild child({vxtest::client_path()}, options);
    // Each read of the pipe waits for a writer, which here only opens and
    // closes it, so every read finds it empty. The first read is let go,
    // then the signal comes while the second (the application's) waits.
    auto letGo = [&pref] {
        int fd = open(pref.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        close(fd);
        return true;
    };
    ASSERT_TRUE(vxtest::wait_until(letGo));
    child.signal(SIGTERM);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            letGo();
            std::this_thread::yield();
        }
    });
    auto r = child.finish();
    stop.store(true);
    writer.join();
    EXPECT_EQ(0, r.status);
    // (The pipe's read is said to be unreadable first.)
    const std::string end = settingsLine(settings()) + "\nCaught signal 15. Shutting down ...\nBye.\n";
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(end, r.out.substr(r.out.size() - end.size()));
    struct stat st;
    ASSERT_EQ(0, stat(pref.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));  // saved in the shut-down
}

// The files of the start-up are read, and those of the shut-down written,
// in the order of the client's steps.
TEST_F(ClientRun, StartUpAndShutDownOrderOfFiles) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"}, std::vector<std::string>{}}) {
        TempDir fresh;
        std::vector<std::string> events = fileEvents(fresh.path(), args);
        // share.dat is read as the list files are: a missing one gives way
        // to its backup, which is all that is opened in a fresh folder.
        EXPECT_TRUE(inOrder(events, {"read pref.xml", "read pref.xml", "read blacklist.txt", "read filters.txt",
                                     "read share.dat.bak", "write known.met", "write share.dat", "write pref.xml",
                                     "write pref.met.old"}))
            << ::testing::PrintToString(events);
        // Each state file is written once.
        EXPECT_EQ(1, std::count(events.begin(), events.end(), "write pref.xml"));
    }
}

// "-v" and "-h" end the process at once: no static object is destroyed
// (the options object's destructor would enter the home folder) while the
// task thread may still run.
TEST_F(ClientRun, VersionAndHelpEndWithoutStaticDestructors) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    for (const char* word : {"-v", "--help"}) {
        TempDir fresh;
        std::string trace = fresh.file("trace.txt");
        vxtest::ChildOptions options = inHome(fresh.path());
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        auto r = vxtest::run_child(
            {"/usr/bin/strace", "-f", "-qq", "-e", "trace=write,chdir", "-o", trace, vxtest::client_path(), word},
            options);
        EXPECT_EQ(0, r.status) << word;
        std::string text = read_file(trace);
        size_t printed = text.find("Vandrelix command line client ");
        ASSERT_NE(std::string::npos, printed) << word;
        EXPECT_EQ(std::string::npos, text.find("chdir(", printed)) << word << "\n" << text.substr(printed);
    }
}

// "q" answered and a stop signal at the same moment: one of them runs the
// shut-down, once; the settings are saved whole either way.
TEST_F(ClientRun, QuitAndSignalTogetherShutDownOnce) {
    for (int round = 0; round < 3; ++round) {
        TempDir fresh;
        vxtest::PtyChild console({vxtest::client_path()}, inHome(fresh.path()));
        ASSERT_TRUE(console.wait_for("> "));
        ASSERT_TRUE(answerQuit(console, "y"));
        console.signal(SIGTERM);
        int status = console.finish();
        const std::string& screen = console.screen();
        size_t bye = screen.find("Bye.");
        // Either way round, one orderly shut-down and status 0; "Bye." only
        // when the signal's path ran it.
        EXPECT_EQ(0, status) << screen;
        if (bye != std::string::npos) {
            EXPECT_EQ(std::string::npos, screen.find("Bye.", bye + 1)) << screen;
        }
        XMLNode saved("");
        EXPECT_TRUE(saved.parseText(read_file(fresh.path() + "/.Vandrelix/pref.xml").c_str(), -1));
    }
}

namespace {

// Whether ss lists a TCP socket listening on the port.
bool listensOn(const std::string& port) {
    auto r = vxtest::run_child({"ss", "-ltnH"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(":" + port + " ") != std::string::npos) return true;
    return false;
}

} // namespace

// The running client listens on its door port, and "port" moves the door
// at once: the new port listens and the old one no longer does.
TEST_F(ClientRun, PortMovesTheDoorWhileRunning) {
    if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss is not installed";
    vxtest::PtyChild console({vxtest::client_path()}, inHome(home.path()));
    const std::string door = seededDoorPort(home.path());
    ASSERT_TRUE(console.wait_for("(type '?' for help)\r\n> ")) << console.screen();
    ASSERT_TRUE(vxtest::wait_until([&] { return listensOn(door); }));
    const std::string moved = std::to_string(vxtest::held_tcp_port());
    console.type("port " + moved + "\r");
    ASSERT_TRUE(console.wait_for(door + " --> " + moved + "\r\n> ")) << console.screen();
    EXPECT_TRUE(vxtest::wait_until([&] { return listensOn(moved) && !listensOn(door); }));
    ASSERT_TRUE(answerQuit(console, "y"));
    EXPECT_EQ(0, console.finish());
}

// A new user whose stored door port another program holds: the client
// says the port is busy and runs without a door, keeps "doorPort" as it
// was, and opens the door there at the next start once the port is free.
TEST_F(ClientRun, AHeldDoorPortIsKeptForTheNextStart) {
    if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss is not installed";
    auto holder = vxtest::LoopbackServer::python("port_holder.py");
    ASSERT_GT(holder->port(), 0);
    const std::string door = std::to_string(holder->port());
    ASSERT_EQ(0, mkdir(settings().c_str(), 0700));
    write_file(settings() + "/pref.xml", "<AppOptions><doorPort>" + door + "</doorPort></AppOptions>");
    {
        vxtest::PtyChild console({vxtest::client_path()}, inHome(home.path()));
        ASSERT_TRUE(console.wait_for("Error: Port In Use Already. There is no good previous port, please change "
                                     "in Options"))
            << console.screen();
        ASSERT_TRUE(console.wait_for("(type '?' for help)\r\n> ")) << console.screen();
        console.type("port\r");  // the own port of this run: none
        ASSERT_TRUE(console.wait_for("\r\n0\r\n> ")) << console.screen();
        ASSERT_TRUE(answerQuit(console, "y"));
        EXPECT_EQ(0, console.finish());
    }
    EXPECT_EQ(door, seededDoorPort(home.path()));
    EXPECT_EQ(0, holder->stop());

    vxtest::PtyChild console({vxtest::client_path()}, inHome(home.path()));
    ASSERT_TRUE(console.wait_for("(type '?' for help)\r\n> ")) << console.screen();
    EXPECT_TRUE(vxtest::wait_until([&] { return listensOn(door); }));
    EXPECT_EQ(std::string::npos, console.screen().find("Port In Use")) << console.screen();
    ASSERT_TRUE(answerQuit(console, "y"));
    EXPECT_EQ(0, console.finish());
    EXPECT_EQ(door, seededDoorPort(home.path()));
}

// The running client greets a peer that dials its door (the Python peer
// checks the answer and its check bytes against the client's own hash and
// door port) and lists it in "vp" while it stays connected.
TEST_F(ClientRun, APeerAtTheDoorIsGreetedAndListed) {
    const std::string ownHash = "00112233445566778899aabbccddeeff";
    const std::string door = std::to_string(vxtest::held_tcp_port());
    // The own identity as the client keeps it, built by the Python peer.
    auto record = vxtest::run_python("hello_peer.py", {"record", "--hash", ownHash, "--claim", "0.0.0.0", "--port",
                                                       "0", "--name", "Seeded"});
    ASSERT_EQ(0, record.status) << record.err;
    const std::string identity = record.out.substr(0, record.out.find('\n'));
    ASSERT_EQ(0, mkdir(settings().c_str(), 0700));
    write_file(settings() + "/pref.xml", "<AppOptions><doorPort>" + door + "</doorPort><ConSvcOpt_You>" + identity +
                                             "</ConSvcOpt_You></AppOptions>");

    vxtest::PtyChild console({vxtest::client_path()}, inHome(home.path()));
    ASSERT_TRUE(console.wait_for("(type '?' for help)\r\n> ")) << console.screen();
    // The count covers the door and any datagram socket too: no peer yet.
    console.type("vp\r");
    ASSERT_TRUE(console.wait_for(" Connections.\r\n> ")) << console.screen();
    vxtest::BackgroundChild peer({"python3", vxtest::support_path("hello_peer.py"), "dial", door, "--hash",
                                  "fedcba98765432100123456789abcdef", "--name", "pyPeer", "--expect-hash", ownHash,
                                  "--expect-port", door, "--seen", "127.0.0.1", "--hold"});
    ASSERT_TRUE(peer.wait_for_output("ANSWER ok\nSEEN 127.0.0.1\n")) << peer.out();
    console.type("vp\r");
    EXPECT_TRUE(console.wait_for(" Connections.\r\n(1) pyPeer\r\n> ")) << console.screen();
    peer.signal(SIGTERM);
    EXPECT_EQ(0, peer.finish().status);
    ASSERT_TRUE(answerQuit(console, "y"));
    EXPECT_EQ(0, console.finish());
    // The seeded identity is kept.
    XMLNode saved("");
    ASSERT_TRUE(saved.parseText(read_file(settings() + "/pref.xml").c_str(), -1));
    ASSERT_NE(nullptr, saved.getText("ConSvcOpt_You"));
    EXPECT_EQ(0, std::string(saved.getText("ConSvcOpt_You")).rfind("00112233445566778899AABBCCDDEEFF", 0));
}
