// A download between two clients on loopback: a friend's listed file
// fetched with "gfr" becomes a download in the receiving client's temp
// folder with its metadata file, survives a restart, and is listed by the
// remote front end (the Python front end decodes every message), whose
// pause, resume and cancel move it through its states until it is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "tests/support/background_child.h"
#include "tests/support/console_clients.h"
#include "tests/support/held_port.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

namespace {

using vxtest::ConsoleClient;

std::string hexOf(const Hash128& h) { return h.toHexString(); }

TEST(DownloadClients, AFriendsFileFetchedWithGfrSurvivesARestartAndFollowsTheFrontEnd) {
    ConsoleClient a, b;
    const int adminPort = vxtest::held_tcp_port();
    b.prepare(2, "");
    a.prepare(1, "<adminDoorPort>" + std::to_string(adminPort) + "</adminDoorPort>");
    const std::string shared = b.home.path() + "/shared";
    b.shareFolder(shared);
    const std::string song = shared + "/song.ogg";
    vxtest::write_file(song, std::string(700000, 's'));
    b.start();
    a.start();

    a.befriend(b);
    ASSERT_TRUE(vxtest::fetchUntil(a, "gfr 1", "1 directories:\r\n1) " + shared + "\r\n")) << a.console->screen();
    ASSERT_TRUE(vxtest::fetchUntil(a, "gfr 1 1", "1 files:\r\n")) << a.console->screen();
    a.type("gfr 1 1 1");
    ASSERT_TRUE(a.wait("Downloading: song.ogg")) << a.console->screen();
    const std::string met = a.settings() + "/temp/song.ogg/1.part.met";
    // Printed as it starts; its folder and metadata file follow (the
    // file appears whole, by a rename).
    EXPECT_TRUE(vxtest::wait_until([&] { return vxtest::file_exists(met); }));
    // Asked again: the pool says it runs already.
    a.type("gfr 1 1 1");
    ASSERT_TRUE(a.wait("You are already downloading song.ogg.")) << a.console->screen();
    EXPECT_EQ(0, a.quit());
    EXPECT_EQ(0, b.quit());
    ASSERT_TRUE(vxtest::file_exists(met)) << "saved at shut-down";

    // The same client again, now driven by the front end alone.
    vxtest::TempDir tmp;
    vxtest::ChildOptions options;
    options.env["HOME"] = a.home.path();
    options.env["TMPDIR"] = tmp.path();
    options.cwd = a.home.path();
    vxtest::BackgroundChild client(
        {vxtest::client_path(), "--instance=1", "-g", "echo.client-ready", "-l"}, options);
    ASSERT_TRUE(client.wait_for_output("client-ready")) << client.out();
    const std::string cookie = tmp.file(".hv-auth-cookie-" + std::to_string(adminPort));
    ASSERT_TRUE(vxtest::file_exists(cookie));
    HashState state;
    FileMeta hashed(song.c_str(), &state);
    while (hashed.hashStep(&state)) {
    }
    const std::string hash = hexOf(hashed.fileHash());
    auto front = [&](const std::vector<std::string>& steps) {
        std::vector<std::string> args{std::to_string(adminPort), "cookie", cookie, "expect", "199"};
        args.insert(args.end(), steps.begin(), steps.end());
        return vxtest::run_python("controller.py", args);
    };
    // Listed on login, with the record's name; verified, it waits for its
    // sources (queued or looking).
    vxtest::ChildResult listed = front({"show", "188", "send", "217", "state", "1,2"});
    ASSERT_EQ(0, listed.status) << listed.out << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find("song.ogg")) << listed.out;
    // Pause, resume, cancel: each state as the status shows it; after the
    // cancel the download leaves the list (189 with its hash).
    vxtest::ChildResult driven = front({"send", "217", "send", "208", hash, "state", "4",  //
                                        "send", "209", hash, "state", "1,2",              //
                                        "send", "210", hash, "show", "189"});
    ASSERT_EQ(0, driven.status) << driven.out << driven.err;
    EXPECT_NE(std::string::npos, driven.out.find("STATE 4\n")) << driven.out;
    EXPECT_NE(std::string::npos, driven.out.find("MSG 189 hash=")) << driven.out;
    EXPECT_NE(std::string::npos, driven.out.find(hash)) << driven.out;
    // Gone from the front end's list and from the temp folder.
    vxtest::ChildResult after = front({"send", "217", "show", "197"});
    EXPECT_EQ(0, after.status) << after.out << after.err;
    EXPECT_NE(std::string::npos, after.out.find("MSG 197 downloads=[]")) << after.out;
    EXPECT_FALSE(vxtest::file_exists(met));
    client.signal(SIGTERM);
    EXPECT_EQ(0, client.finish().status);
}

} // namespace
