// The process around the client, run as a user meets it: standard
// descriptors that are closed, a pid file that cannot be written in daemon
// mode, a final save that fails, a second client on the same settings
// folder, and an admin port another client holds. Each run has a fresh
// HOME, its own temporary folder and free ports.
#include "app/client/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/background_child.h"
#include "tests/support/held_port.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/sandbox.h"

using vxtest::file_exists;
using vxtest::read_file;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

const std::string kWelcomeAtPrompt =
    "Welcome to Vandrelix command line client 1.3.0\n"
    "Enter commands at any time (type '?' for help)\n> ";

std::string settingsLine(const std::string& folder) {
    return "\n[--- Storing settings in '" + folder + "' ---]\n\n";
}

// A home whose settings folder holds a "pref.xml" with held door and admin
// ports, and a temporary folder of its own for the admin cookie.
class ClientHome {
public:
    explicit ClientHome(int adminPort = vxtest::held_tcp_port()) : adminPort_(adminPort) {
        EXPECT_EQ(0, mkdir(folder().c_str(), 0700));
        write_file(folder() + "/pref.xml", "<AppOptions><doorPort>" + std::to_string(vxtest::held_tcp_port()) +
                                               "</doorPort><adminDoorPort>" + std::to_string(adminPort_) +
                                               "</adminDoorPort></AppOptions>");
    }
    std::string folder() const { return home_.path() + "/.Vandrelix"; }
    std::string pidFile() const { return home_.file("client.pid"); }
    std::string cookie() const { return tmp_.file(".hv-auth-cookie-" + std::to_string(adminPort_)); }
    vxtest::ChildOptions options() const {
        vxtest::ChildOptions o;
        o.env["HOME"] = home_.path();
        o.env["TMPDIR"] = tmp_.path();
        o.cwd = home_.path();
        return o;
    }
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> out{vxtest::client_path()};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

private:
    TempDir home_, tmp_;
    int adminPort_;
};

// The bytes of each file, "-" for a missing one.
std::map<std::string, std::string> contents(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    for (const std::string& p : paths) out[p] = file_exists(p) ? read_file(p) : "-";
    return out;
}

} // namespace

// Standard input (or all three) closed at the start: the client opens them
// on /dev/null first, so the console meets the end of input and shuts down
// in order instead of reading its own signal pipe.
TEST(ClientProcess, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
    for (const char* closing : {"0<&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        ClientHome home;
        vxtest::ChildOptions options = home.options();
        options.timeout_ms = 30000;
        auto r = vxtest::run_child({"/bin/sh", "-c", std::string("exec \"$0\" ") + closing, vxtest::client_path()},
                                   options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        if (std::string(closing) == "0<&-") {
            EXPECT_EQ(settingsLine(home.folder()) + kWelcomeAtPrompt, r.out);
        }
        EXPECT_NE(std::string::npos, read_file(home.folder() + "/pref.xml").find("<ConSvcOpt_You>"));
    }
}

// "--daemon" with a pid file it cannot create: said on the terminal, with
// status 1.
TEST(ClientProcess, DaemonWithAnUnwritablePidFileFailsOnTheTerminal) {
    ClientHome home;
    const std::string pidFile = home.folder() + "/no/such/folder/client.pid";
    auto r = vxtest::run_child(home.argv({"--daemon", "--pidfile=" + pidFile}), home.options());
    EXPECT_EQ(1, r.status);
    // Before the detach: the parent itself says so (a detached child's
    // words would go to /dev/null, and the parent would leave with 0).
    EXPECT_EQ("Error: could not create pidfile '" + pidFile + "': " + strerror(ENOENT) + ".\n", r.out);
}

// The orderly shut-down's status: 1 when the settings could not be saved at
// the end (a folder stands where the replacement file goes), else 0.
TEST(ClientProcess, StatusIsOneWhenTheFinalSaveFails) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        ClientHome home;
        if (blocked) {
            ASSERT_EQ(0, mkdir((home.folder() + "/pref.xml.tmp").c_str(), 0700));
            write_file(home.folder() + "/pref.xml.tmp/in-the-way", "x");
        }
        auto r = vxtest::run_child(home.argv({"-q"}), home.options());
        EXPECT_EQ(blocked ? 1 : 0, r.status) << r.out;
        EXPECT_EQ(blocked, r.out.find("Settings couldn't be saved\n") != std::string::npos) << r.out;
    }
}

// A second client on the settings folder of a running one is refused before
// it writes anything: the first one's settings, pid file and admin cookie
// stay byte for byte, and it still runs. "-v" takes no lock.
TEST(ClientProcess, ASecondClientOnTheSameFolderIsRefused) {
    ClientHome home;
    const std::vector<std::string> args = {"--pidfile=" + home.pidFile(), "-g", "-l"};
    vxtest::BackgroundChild first(home.argv(args), home.options());
    ASSERT_TRUE(vxtest::wait_for_file(home.pidFile()));
    ASSERT_TRUE(vxtest::wait_for_file(home.cookie()));
    ASSERT_TRUE(vxtest::wait_until_polling(first.pid()));
    const std::vector<std::string> kept = {home.folder() + "/pref.xml", home.pidFile(), home.cookie()};
    const auto before = contents(kept);
    EXPECT_EQ(std::to_string(first.pid()) + "\n", before.at(home.pidFile()));

    const std::string refused = "Error: a client is already running in '" + home.folder() + "'.\n";
    for (const std::vector<std::string>& again :
         {args, {"--daemon", "--pidfile=" + home.pidFile(), "-g"}, {"-q"}, {"--instance=0", "-q"}}) {
        SCOPED_TRACE(again[0]);
        auto r = vxtest::run_child(home.argv(again), home.options());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(refused, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(before, contents(kept));
    }
    auto version = vxtest::run_child(home.argv({"-v"}), home.options());
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(std::string::npos, version.out.find(refused)) << version.out;
    EXPECT_NE(std::string::npos, version.out.find("Vandrelix command line client 1.3.0\n")) << version.out;
    EXPECT_EQ(before, contents(kept));

    EXPECT_EQ(0, kill(first.pid(), 0));  // still running
    first.signal(SIGTERM);
    auto r = first.finish();
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(file_exists(home.pidFile()));
    EXPECT_FALSE(file_exists(home.cookie()));
    // The folder is free again.
    EXPECT_EQ(0, vxtest::run_child(home.argv({"-q"}), home.options()).status);
}

// The lock is taken before the detach and stays with the daemon.
TEST(ClientProcess, ADaemonKeepsTheFolderLocked) {
    ASSERT_TRUE(vxtest::become_subreaper());
    ClientHome home;
    auto parent = vxtest::run_child(home.argv({"--daemon", "--pidfile=" + home.pidFile()}), home.options());
    EXPECT_EQ(0, parent.status) << parent.out;
    ASSERT_TRUE(vxtest::wait_for_file(home.pidFile()));
    const pid_t daemon = static_cast<pid_t>(std::stol(read_file(home.pidFile())));
    ASSERT_TRUE(vxtest::wait_until_polling(daemon));
    auto second = vxtest::run_child(home.argv({"-q"}), home.options());
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("Error: a client is already running in '" + home.folder() + "'.\n", second.out);
    EXPECT_EQ(std::to_string(daemon) + "\n", read_file(home.pidFile()));
    ASSERT_EQ(0, kill(daemon, SIGTERM));
    EXPECT_EQ(0, vxtest::wait_for_exit(daemon));
    EXPECT_FALSE(file_exists(home.pidFile()));
}

// A client whose admin port another program holds writes no cookie (the
// door did not open) and so removes none: a cookie file of that port that
// was there stays as it was.
TEST(ClientProcess, NoCookieWithoutAnAdminDoor) {
    auto holder = vxtest::LoopbackServer::python("port_holder.py");
    ASSERT_GT(holder->port(), 0);
    ClientHome home(holder->port());
    const std::string other = "0123456789abcdef\n1\n";  // another client's
    write_file(home.cookie(), other);
    auto r = vxtest::run_child(home.argv({"-g", "-q"}), home.options());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(other, read_file(home.cookie()));
    EXPECT_EQ(0, holder->stop());

    // With the port free the cookie is written, and removed at the end.
    ClientHome free;
    vxtest::BackgroundChild client(free.argv({"-g", "-l"}), free.options());
    ASSERT_TRUE(vxtest::wait_for_file(free.cookie()));
    EXPECT_NE(std::string::npos, read_file(free.cookie()).find("\n" + std::to_string(client.pid()) + "\n"));
    client.signal(SIGTERM);
    EXPECT_EQ(0, client.finish().status);
    EXPECT_FALSE(file_exists(free.cookie()));
}

// A pid or cookie file names this process only when its last line is this
// process's id.
TEST(ClientProcess, AFileNamesThisProcessByItsLastLine) {
    TempDir dir;
    const std::string own = std::to_string(getpid());
    const struct {
        std::string text;
        bool ours;
    } cases[] = {
        {own + "\n", true},
        {own, true},
        {"cookie\n" + own + "\n", true},
        {"1\n", false},
        {own + "0\n", false},
        {own + "\nmore\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write_file(dir.file("f"), c.text);
        EXPECT_EQ(c.ours, fileNamesThisProcess(dir.file("f").c_str())) << c.text;
    }
    EXPECT_FALSE(fileNamesThisProcess(dir.file("missing").c_str()));
    EXPECT_FALSE(fileNamesThisProcess(nullptr));
}
