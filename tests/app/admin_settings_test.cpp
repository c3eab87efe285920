// The admin settings: the keys read from and written to the options tree,
// the password kept only as a salted digest (checked against Python's
// hashlib), the commands "aport" and "pass", and the client itself keeping
// them across a restart in "pref.xml".
#include "app/admin_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/appui.h"
#include "app/options.h"
#include "tests/support/memory_output.h"
#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

using vxtest::read_file;
using vxtest::write_file;

namespace {

// What Python makes of a pref.xml (and a password), or of a digest text.
std::string referenceOfFile(const std::string& file, const std::string& password = "") {
    std::vector<std::string> args{"--file", file};
    if (!password.empty()) args.push_back(password);
    auto r = vxtest::run_python("admin_pass_ref.py", args);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

bool referenceMatches(const std::string& digest, const std::string& password) {
    auto r = vxtest::run_python("admin_pass_ref.py", {"--digest", digest, password});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out == "matches=yes\n";
}

// New digests in these tests take this many PBKDF2 iterations: the count
// is part of each digest, so the same code checks them (and Python too).
constexpr int kTestIterations = 16;

// A fresh options tree whose file is "pref.xml" in the test's folder, a
// console UI writing into memory, the record back at its built-in values,
// and cheap digests.
class AdminSettingsTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        AdminSettings::setIterations(kTestIterations);
        options_ = AppOptions::current();
        ASSERT_NE(nullptr, options_);
        options_->deleteChildren();
        options_->setOptionsPath(path("pref.xml").c_str());
        settings().clear();
        settings().setPort(AdminSettings::kDefaultPort);
        AppUI::setCurrent(&ui_);
        ui_.setOutput(&out_);
        servant_.addCommand(new SetAdminPortSC("aport", ""));
        servant_.addCommand(new SetAdminNamePassSC("pass", "pass (name password)"));
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        AppUI::setCurrent(nullptr);
        options_->deleteChildren();
        settings().clear();
        settings().setPort(AdminSettings::kDefaultPort);
        AdminSettings::setIterations(AdminSettings::kIterations);
        SandboxTest::TearDown();
    }
    static AdminSettings& settings() { return AdminSettings::instance(); }
    std::string run(const char* line) {
        out_.text.clear();
        servant_.doCommand(line, CommandSource::console);
        return out_.text;
    }

    AppOptions* options_ = nullptr;
    vxtest::MemoryOutput out_;
    AppUI ui_;
    Servant servant_;
};

TEST_F(AdminSettingsTest, LoadReadsTheThreeKeys) {
    struct Case {
        const char* port;  // null: key missing
        const char* name;
        int expectedPort;
        const char* expectedName;
    } cases[] = {
        {nullptr, nullptr, 4663, ""}, {"5000", "zok", 5000, "zok"}, {"abc", "", 4663, ""},
        {"", nullptr, 4663, ""},      {"1", nullptr, 1, ""},         {"65535", nullptr, 65535, ""},
        // Outside the port range, or beyond 32 bits: as if absent.
        {"-7", "a b", 4663, "a b"},   {"0", nullptr, 4663, ""},      {"65536", nullptr, 4663, ""},
        {"4294972296", nullptr, 4663, ""}, {"99999999999999999999", nullptr, 4663, ""},
    };
    for (const Case& c : cases) {
        options_->deleteChildren();
        if (c.port) options_->setText("adminDoorPort", c.port);
        if (c.name) options_->setText("adminName", c.name);
        settings().load();
        EXPECT_EQ(c.expectedPort, settings().port()) << (c.port ? c.port : "(none)");
        EXPECT_STREQ(c.expectedName, settings().name().c_str());
        EXPECT_FALSE(settings().hasPassword());
    }
    // A stored digest is kept as it stands.
    zu_str digest;
    ASSERT_TRUE(AdminSettings::makeDigest("kept", &digest));
    EXPECT_EQ(0u, std::string(digest.c_str()).find("$pbkdf2-sha256$" + std::to_string(kTestIterations) + "$"));
    options_->deleteChildren();
    options_->setText("adminPass", digest.c_str());
    settings().load();
    EXPECT_STREQ(digest.c_str(), settings().passwordDigest().c_str());
    EXPECT_TRUE(settings().checkPassword("kept"));
}

TEST_F(AdminSettingsTest, APlainPasswordFromAnOlderFileIsReplacedAtOnce) {
    options_->setText("adminName", "zok");
    options_->setText("adminPass", "OldPlain9");
    settings().load();
    zu_str digest = settings().passwordDigest();
    EXPECT_TRUE(AdminSettings::isDigest(digest.c_str()));
    EXPECT_TRUE(settings().checkPassword("OldPlain9"));
    EXPECT_STREQ(digest.c_str(), options_->getText("adminPass"));
    // The file no longer holds it.
    std::string file = read_file(path("pref.xml"));
    EXPECT_EQ(std::string::npos, file.find("OldPlain9")) << file;
    EXPECT_EQ("port=\nname=zok\nform=digest\nmatches=yes\n", referenceOfFile(path("pref.xml"), "OldPlain9"));
}

TEST_F(AdminSettingsTest, SaveWritesTheKeysAndNeverThePassword) {
    settings().setPort(5001);
    ASSERT_TRUE(settings().setNameAndPassword("zok", "qolvexu-Secret7"));
    settings().save();
    ASSERT_TRUE(options_->save());
    std::string file = read_file(path("pref.xml"));
    EXPECT_EQ(std::string::npos, file.find("qolvexu-Secret7")) << file;
    EXPECT_EQ("port=5001\nname=zok\nform=digest\nmatches=yes\n",
              referenceOfFile(path("pref.xml"), "qolvexu-Secret7"));
    EXPECT_EQ("port=5001\nname=zok\nform=digest\nmatches=no\n",
              referenceOfFile(path("pref.xml"), "qolvexu-Secret8"));
    // Without a password the key holds the empty text.
    settings().clear();
    settings().save();
    ASSERT_TRUE(options_->save());
    EXPECT_EQ("port=5001\nname=\nform=empty\n", referenceOfFile(path("pref.xml")));
}

TEST_F(AdminSettingsTest, AportSetsThePortForTheNextStart) {
    struct {
        const char* line;
        const char* output;
        int port;
    } cases[] = {
        {"aport", "4663\n", 4663},
        {"aport 5000", "Port will change when you restart.\n", 5000},
        {"aport", "5000\n", 5000},
        {"APORT abc", "5000\n", 5000},
        {"aport 0", "Invalid Arguments\n", 5000},
        {"aport 65536", "Invalid Arguments\n", 5000},
        {"aport -1", "Invalid Arguments\n", 5000},
        // A number all the same, too large for any port.
        {"aport 4294972296", "Invalid Arguments\n", 5000},
        {"aport 99999999999999999999999", "Invalid Arguments\n", 5000},
        {"aport -4294972296", "Invalid Arguments\n", 5000},
        {"aport 65535", "Port will change when you restart.\n", 65535},
        {"aport \"1\"", "Port will change when you restart.\n", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.output, run(c.line)) << c.line;
        EXPECT_EQ(c.port, settings().port()) << c.line;
    }
}

TEST_F(AdminSettingsTest, PassKeepsASaltedDigestThatOnlyThePasswordMatches) {
    EXPECT_EQ("", run("pass a b"));
    EXPECT_STREQ("a", settings().name().c_str());
    zu_str first = settings().passwordDigest();
    EXPECT_NE(std::string("b"), first.c_str());
    EXPECT_TRUE(AdminSettings::isDigest(first.c_str()));
    struct {
        const char* tried;
        bool accepted;
    } checks[] = {{"b", true}, {"c", false}, {nullptr, false}};
    for (const auto& c : checks)
        EXPECT_EQ(c.accepted, settings().checkPassword(c.tried)) << (c.tried ? c.tried : "(null)");
    EXPECT_TRUE(referenceMatches(first.c_str(), "b"));
    EXPECT_FALSE(referenceMatches(first.c_str(), "c"));
    // What reaches the file is that digest, never "b".
    settings().save();
    ASSERT_TRUE(options_->save());
    EXPECT_EQ("port=4663\nname=a\nform=digest\nmatches=yes\n", referenceOfFile(path("pref.xml"), "b"));
    EXPECT_EQ(std::string::npos, read_file(path("pref.xml")).find(">b<"));

    // A new salt every time.
    run("pass a b");
    EXPECT_STRNE(first.c_str(), settings().passwordDigest().c_str());
    EXPECT_TRUE(settings().checkPassword("b"));

    // Quoted words may hold blanks.
    run("pass zok \"two words\"");
    EXPECT_STREQ("zok", settings().name().c_str());
    EXPECT_TRUE(settings().checkPassword("two words"));

    // An empty password stays the empty text: no password.
    run("pass a \"\"");
    EXPECT_STREQ("a", settings().name().c_str());
    EXPECT_STREQ("", settings().passwordDigest().c_str());
    EXPECT_FALSE(settings().checkPassword(""));

    // A control character, which "pref.xml" could not hold, changes nothing.
    run("pass keep me");
    const zu_str kept = settings().passwordDigest();
    for (const char* line : {"pass a\x01 b", "pass a b\x1b[A", "pass \"a\x7f\x08\" b"}) {
        EXPECT_EQ("Invalid Arguments\n", run(line)) << vxtest::hex(line);
        EXPECT_STREQ("keep", settings().name().c_str());
        EXPECT_STREQ(kept.c_str(), settings().passwordDigest().c_str());
    }
    // Tabs stay separators, a DEL is a character like any other.
    EXPECT_EQ("", run("pass a\x7f b"));
    EXPECT_STREQ("a\x7f", settings().name().c_str());

    // One word (or none) clears both.
    for (const char* line : {"pass a", "pass"}) {
        run("pass x y");
        EXPECT_EQ("", run(line));
        EXPECT_STREQ("", settings().name().c_str()) << line;
        EXPECT_FALSE(settings().hasPassword()) << line;
        EXPECT_FALSE(settings().checkPassword("y")) << line;
    }
}

TEST_F(AdminSettingsTest, MalformedDigestsMatchNothing) {
    zu_str good;
    ASSERT_TRUE(AdminSettings::makeDigest("pw", &good));
    std::string g = good.c_str();
    size_t saltAt = g.find('$', 15) + 1;
    size_t digestAt = g.rfind('$') + 1;
    std::string upper = g;
    for (size_t i = digestAt; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    const std::string cases[] = {
        "",
        "pw",
        "$pbkdf2-sha1$" + g.substr(15),
        "$pbkdf2-sha256$0$" + g.substr(saltAt),
        "$pbkdf2-sha256$99999999$" + g.substr(saltAt),  // more work than any stored digest names
        "$pbkdf2-sha256$$" + g.substr(saltAt),
        g.substr(0, saltAt) + g.substr(saltAt + 2),  // a byte of salt missing
        g + "0",
        g.substr(0, g.size() - 1),
        g.substr(0, g.size() - 1) + "g",
        upper,
    };
    EXPECT_TRUE(AdminSettings::digestMatches(g.c_str(), "pw"));
    for (const std::string& c : cases) EXPECT_FALSE(AdminSettings::digestMatches(c.c_str(), "pw")) << c;
    EXPECT_FALSE(AdminSettings::digestMatches(nullptr, "pw"));
}

TEST_F(AdminSettingsTest, ASaveNeverRacesARunningPass) {
    // Each pass sets a long name and the digest of a password of the same
    // number; every save must see a pair that belongs together. Thousands
    // of cheap passes against a saver in a loop: without the record's lock
    // a save sees a torn pair (or a name's buffer being freed) many times.
    constexpr int kPasses = 3000;
    const std::string padding(2000, 'n');
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::set<std::pair<std::string, std::string>> seen;
    std::thread saver([&] {
        while (!done.load()) {
            settings().save();
            const char* name = options_->getText("adminName");
            const char* pass = options_->getText("adminPass");
            if (name && pass && *name) seen.emplace(name, pass);
            saves++;
        }
    });
    for (int i = 0; i < kPasses; ++i) {
        std::string word = std::to_string(i);
        if (!settings().setNameAndPassword((word + padding).c_str(), ("pw" + word).c_str())) {
            ADD_FAILURE() << "no digest";
            break;
        }
        // The saver has its turns between passes: the second save that ends
        // after this pass began after it, so it sees this pass's pair.
        int before = saves.load();
        if (i % 100 == 0 && !vxtest::wait_until([&] { return saves.load() > before + 1; })) {
            ADD_FAILURE() << "the saver does not run";
            break;
        }
    }
    done = true;
    saver.join();
    EXPECT_GE(seen.size(), static_cast<size_t>(kPasses / 100));
    for (const auto& [name, digest] : seen) {
        std::string number = name.substr(0, name.size() - padding.size());
        EXPECT_EQ(padding, name.substr(number.size()));
        EXPECT_TRUE(AdminSettings::digestMatches(digest.c_str(), ("pw" + number).c_str())) << number;
    }
}

TEST_F(AdminSettingsTest, TextFormsAndSecretLines) {
    setAdminPortFromText("5002");
    EXPECT_EQ(5002, settings().port());
    setAdminPortFromText("\"70000\"");
    EXPECT_EQ(5002, settings().port());
    out_.text.clear();
    setAdminPortFromText("4294972296");
    EXPECT_EQ("Invalid Arguments\n", out_.text);
    EXPECT_EQ(5002, settings().port());
    setAdminPortFromText("x");
    EXPECT_EQ("Invalid Arguments\n5002\n", out_.text);
    setAdminNamePassFromText("zok,qolvexu");
    EXPECT_STREQ("zok", settings().name().c_str());
    EXPECT_TRUE(settings().checkPassword("qolvexu"));
    setAdminNamePassFromText("zok");
    EXPECT_FALSE(settings().hasPassword());
    settings().setPort(5003);
    saveAdminSettingsText(nullptr);
    settings().setPort(1);
    loadAdminSettingsText("");
    EXPECT_EQ(5003, settings().port());

    struct {
        const char* line;
        bool secret;
    } lines[] = {{"pass a b", true}, {"PASS a b", true}, {" pass", true}, {"pass,a,b", true},
                 {"passx a b", false}, {"echo pass a b", false}, {"", false}};
    for (const auto& l : lines) EXPECT_EQ(l.secret, lineCarriesSecret(l.line)) << l.line;
}

// ---- The client keeps them across a restart --------------------------------

TEST(AdminSettingsClient, AportAndPassSurviveARestartWithoutThePasswordInTheFile) {
    vxtest::TempDir home;
    std::string pref = home.path() + "/.Vandrelix/pref.xml";
    vxtest::ChildOptions typed;
    typed.input = "aport 5000\npass admin qolvexu-Secret7\n";
    auto first = vxtest::run_client({}, home.path(), typed);
    EXPECT_EQ(0, first.status);
    EXPECT_EQ("", first.err);
    EXPECT_NE(std::string::npos, first.out.find("> Port will change when you restart.\n> > ")) << first.out;
    EXPECT_EQ(std::string::npos, first.out.find("qolvexu-Secret7"));
    std::string file = read_file(pref);
    EXPECT_EQ(std::string::npos, file.find("qolvexu-Secret7")) << file;
    // The client's own digests take the full count.
    EXPECT_NE(std::string::npos,
              file.find("<adminPass>$pbkdf2-sha256$" + std::to_string(AdminSettings::kIterations) + "$"))
        << file;
    EXPECT_EQ("port=5000\nname=admin\nform=digest\nmatches=yes\n", referenceOfFile(pref, "qolvexu-Secret7"));

    typed.input = "aport\n";
    auto second = vxtest::run_client({}, home.path(), typed);
    EXPECT_EQ(0, second.status);
    EXPECT_NE(std::string::npos, second.out.find("> 5000\n> ")) << second.out;
    EXPECT_EQ("port=5000\nname=admin\nform=digest\nmatches=yes\n", referenceOfFile(pref, "qolvexu-Secret7"));

    // A password given on the command line is neither shown nor kept.
    auto third = vxtest::run_client({"pass.admin.Other-Secret9", "-q"}, home.path());
    EXPECT_EQ(0, third.status);
    EXPECT_EQ(std::string::npos, third.out.find("Other-Secret9"));
    EXPECT_EQ("port=5000\nname=admin\nform=digest\nmatches=yes\n", referenceOfFile(pref, "Other-Secret9"));
}

TEST(AdminSettingsClient, APlainPasswordInAnOlderFileLeavesItAtStart) {
    vxtest::TempDir home;
    std::string folder = home.path() + "/.Vandrelix";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    write_file(folder + "/pref.xml",
               "<AppOptions>\n  <adminName>zok</adminName>\n  <adminPass>OldPlain9</adminPass>\n</AppOptions>\n");
    auto r = vxtest::run_client({"-q"}, home.path());
    EXPECT_EQ(0, r.status);
    std::string file = read_file(folder + "/pref.xml");
    EXPECT_EQ(std::string::npos, file.find("OldPlain9")) << file;
    EXPECT_EQ("port=4663\nname=zok\nform=digest\nmatches=yes\n", referenceOfFile(folder + "/pref.xml", "OldPlain9"));
}

} // namespace
