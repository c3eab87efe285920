// Two vandrelclc processes on loopback download from each other: A shares a
// folder (its "share.dat") with files of 0, 1, 9,728,000, 9,728,001 and
// 50,000,000 bytes; B befriends A, lists it with "gfr" and fetches each
// file; every finished file equals A's and no metadata file is left, and
// A's remote front end lists B's upload while it runs. B killed in the
// middle of the large file resumes after a restart once "gfr" gives the
// download its source again. A client that is not A's friend, with
// "frAllow" 2 on A, is refused the folder list. A Python peer
// (tests/support/range_peer.py) asks A for ranges and checks every block.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/background_child.h"
#include "tests/support/console_clients.h"
#include "tests/support/held_port.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

namespace {

using vxtest::ConsoleClient;

struct SharedFile {
    const char* name;
    size_t size;
};
const SharedFile kFiles[] = {{"a-empty.bin", 0},        {"b-one.bin", 1},
                             {"c-part.bin", 9728000},   {"d-part-and-one.bin", 9728001},
                             {"e-large.bin", 50000000}};
constexpr int kLarge = 4;

// Metadata files under the folder, recursively.
int metFiles(const std::string& folder) { return vxtest::count_files(folder, ".met"); }

class UploadClients : public ::testing::Test {
protected:
    // A with the five files shared and the front end's port, B (and C)
    // prepared; nothing started.
    void SetUp() override {
        adminPort = vxtest::held_tcp_port();
        a.prepare(1, "<adminDoorPort>" + std::to_string(adminPort) + "</adminDoorPort>");
        b.prepare(2, "");
        shared = a.home.path() + "/shared";
        a.shareFolder(shared);
        unsigned seed = 28;
        for (const SharedFile& f : kFiles) vxtest::write_file(shared + "/" + f.name, vxtest::random_bytes(f.size, seed++));
    }
    std::string incoming(ConsoleClient& c, const char* name) { return c.settings() + "/incoming/" + name; }
    std::string source(const char* name) { return shared + "/" + name; }
    // c lists A's one folder and its five files: A shares each once it
    // is hashed, so the listing is asked again ("r") until all five stand,
    // and is read once each of its lines has been printed.
    void listA(ConsoleClient& c) {
        ASSERT_TRUE(vxtest::fetchUntil(c, "gfr 1", "1 directories:")) << c.console->screen();
        bool five = false;
        for (int i = 0; i < 180 && !five; ++i) {
            c.type("gfr 1 1 r");
            c.wait("\x01never\x01", 500);
            c.type("gfr 1 1");
            five = c.wait("5 files:", 500);
        }
        ASSERT_TRUE(five) << c.console->screen() << "\nA:\n" << a.console->screen();
        ASSERT_TRUE(vxtest::within_reading({&c}, 10, [&] { return wholeListing(c); })) << c.console->screen();
    }
    // The last listing of five files shows every file's line.
    static bool wholeListing(ConsoleClient& c) {
        const std::string& screen = c.console->screen();
        const size_t at = screen.rfind("5 files:");
        if (at == std::string::npos) return false;
        for (const SharedFile& f : kFiles)
            if (screen.find(std::string(") ") + f.name + "\t", at) == std::string::npos) return false;
        return true;
    }
    // The file's number in the last listing c printed.
    static std::string numberOf(ConsoleClient& c, const char* name) {
        const std::string& screen = c.console->screen();
        const size_t at = screen.rfind(std::string(") ") + name + "\t");
        if (at == std::string::npos) return "0";
        const size_t open = screen.rfind('(', at);
        return screen.substr(open + 1, at - open - 1);
    }
    // True once the file stands whole in c's incoming folder; the console
    // is read meanwhile.
    bool waitWhole(ConsoleClient& c, const SharedFile& f, int seconds = 180) {
        const std::string path = incoming(c, f.name);
        return vxtest::within_reading({&c}, seconds, [&] {
            return vxtest::file_size(path) == f.size && metFiles(c.settings() + "/temp/" + f.name) == 0;
        });
    }
    bool same(ConsoleClient& c, const SharedFile& f) {
        return vxtest::read_file(incoming(c, f.name)) == vxtest::read_file(source(f.name));
    }
    // What A's front end lists of its upload slots at login: one 201 for
    // each of the pool's two slots.
    std::string frontEndSlots() {
        const char* tmp = getenv("TMPDIR");
        const std::string cookie =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/.hv-auth-cookie-" + std::to_string(adminPort);
        vxtest::ChildResult r =
            vxtest::run_python("controller.py", {std::to_string(adminPort), "cookie", cookie, "show", "201", "show",
                                                 "201"});
        return r.out;
    }

    int adminPort = 0;
    ConsoleClient a, b;
    std::string shared;
};

TEST_F(UploadClients, EveryFileArrivesEqualAndTheFrontEndListsTheUpload) {
    a.start({"-g"});
    b.start();
    b.befriend(a);
    listA(b);
    for (const SharedFile& f : kFiles) b.type("gfr 1 1 " + numberOf(b, f.name));
    // While the large file runs A's front end lists it in a slot.
    bool listed = false;
    std::string slots;
    for (int i = 0; i < 60 && !listed; ++i) {
        slots = frontEndSlots();
        listed = slots.find(kFiles[kLarge].name) != std::string::npos;
        if (!listed) b.wait("\x01never\x01", 200);
        if (vxtest::file_size(incoming(b, kFiles[kLarge].name)) == kFiles[kLarge].size) break;
    }
    EXPECT_TRUE(listed) << "A's front end never listed the upload:\n" << slots;
    for (const SharedFile& f : kFiles) {
        ASSERT_TRUE(waitWhole(b, f)) << f.name << "\n" << b.console->screen();
        EXPECT_TRUE(same(b, f)) << f.name << " differs from A's";
    }
    for (const SharedFile& f : kFiles) EXPECT_EQ(0, metFiles(b.settings() + "/temp/" + f.name)) << f.name;
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

TEST_F(UploadClients, AKilledDownloaderResumesTheLargeFileAfterARestart) {
    a.start();
    b.start();
    b.befriend(a);
    listA(b);
    b.type("gfr 1 1 " + numberOf(b, kFiles[kLarge].name));
    // Killed once some of the data stands in its partial file.
    const std::string temp = b.settings() + "/temp";
    bool started = false;
    for (int i = 0; i < 600 && !started; ++i) {
        DIR* dir = opendir((temp + "/" + kFiles[kLarge].name).c_str());
        if (dir) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
                    const size_t n = vxtest::file_size(temp + "/" + kFiles[kLarge].name + "/" + name);
                    started = n != size_t(-1) && n > 0;
                }
            }
            closedir(dir);
        }
        if (!started) b.wait("\x01never\x01", 100);
    }
    ASSERT_TRUE(started) << b.console->screen();
    b.console->signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, b.console->finish());
    ASSERT_EQ(1, metFiles(temp)) << "the metadata file stays";
    // Killed before it saved its friends: A is befriended again.
    b.start();
    b.befriend(a);
    listA(b);
    b.type("gfr 1 1 " + numberOf(b, kFiles[kLarge].name));
    ASSERT_TRUE(waitWhole(b, kFiles[kLarge])) << b.console->screen();
    EXPECT_TRUE(same(b, kFiles[kLarge]));
    EXPECT_EQ(0, b.quit());
    EXPECT_EQ(0, a.quit());
}

TEST_F(UploadClients, AStrangerIsRefusedTheFolderListWhenOnlyFriendsMayLook) {
    ConsoleClient c;
    c.prepare(3, "");
    // Only friends may look; A has none.
    std::string pref = vxtest::read_file(a.settings() + "/pref.xml");
    pref.insert(pref.find("</AppOptions>"), "<frAllow>2</frAllow>");
    vxtest::write_file(a.settings() + "/pref.xml", pref);
    a.start();
    c.start();
    c.befriend(a);
    ASSERT_TRUE(vxtest::fetchUntil(c, "gfr 1", "Client does not give out files", 30)) << c.console->screen();
    c.type("gfr 1 1");
    EXPECT_FALSE(c.wait("files:", 2000)) << c.console->screen();
    EXPECT_EQ(0, c.quit());
    EXPECT_EQ(0, a.quit());
}

TEST_F(UploadClients, APythonPeerAsksForRangesAndGetsTheFilesSlicesInGrowingBlocks) {
    a.start();
    const SharedFile& f = kFiles[kLarge];
    const std::string hash = vxtest::rhash_ed2k(source(f.name));
    // A hashes its shared files before it serves them: the peer's first
    // ask may find the file unknown, so it asks until it is invited.
    vxtest::ChildResult r;
    for (int attempt = 0; attempt < 60; ++attempt) {
        r = vxtest::run_python("range_peer.py", {std::to_string(a.door), "--file", source(f.name), "--file-hash", hash,
                                                 "--hash", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "--span", "2000000",
                                                 "--rate", "8000000"});
        if (r.out.find("FAIL no such file") == std::string::npos) break;
        a.wait("\x01never\x01", 500);
    }
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("DONE 50000000")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("MISMATCH")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("UNASKED")) << r.out;
    // Block sizes: 10240 bytes until the first speed sample, never more
    // than 184,320 bytes, and the cap reached once the speed is measured.
    std::istringstream lines(r.out);
    std::string word;
    uint32_t start, end;
    int blocks = 0, capped = 0;
    bool firstSmall = true;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "BLOCK ") != 0) continue;
        std::istringstream fields(line.substr(6));
        fields >> start >> end;
        const uint32_t n = end - start;
        EXPECT_LE(n, 184320u) << line;
        if (blocks < 2 && n != 10240) firstSmall = false;
        capped += n == 184320;
        ++blocks;
    }
    EXPECT_TRUE(firstSmall);
    EXPECT_GT(capped, 10) << r.out.substr(0, 2000);
    EXPECT_EQ(0, a.quit());
}

}  // namespace
