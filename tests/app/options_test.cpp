// The options file: folders, the first start, "pref.xml" as Python's
// ElementTree and xmllint read it, a hand-written file, verbose mode, files
// that cannot be parsed or written, and repeated saves killed at random
// moments.
#include "app/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/appui.h"
#include "app/stringtable.h"
#include "tests/support/kill_loop.h"
#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/xml_inputs.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"

using vxtest::file_exists;
using vxtest::read_file;
using vxtest::run_child;
using vxtest::run_python;
using vxtest::write_file;

namespace {

const char kNotSaved[] = "Settings couldn't be saved\n";
const char kUnreadable[] = "pref.xml could not be read; kept as pref.xml.unreadable, using defaults\n";

// As xml_dump.py prints a text: the hex of its bytes, "-" when empty.
std::string hex(const char* text) { return *text ? vxtest::hex(text) : "-"; }

// The lines tests/support/xml_dump.py prints for a flat options tree.
std::string dumpOf(XMLNode* root) {
    std::string s = "0 " + hex(root->name().c_str()) + " -\n";
    XMLChildIterator it(root);
    while (XMLNode* key = it.next())
        s += "1 " + hex(key->name().c_str()) + " " + hex(key->ownText().c_str()) + "\n";
    return s;
}

std::string keysOf(XMLNode* root) {
    std::string s;
    XMLChildIterator it(root);
    while (XMLNode* key = it.next()) s += std::string(s.empty() ? "" : ",") + key->name().c_str();
    return s;
}

// Runs in a fresh folder with a console UI whose output the test reads.
class OptionsTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        ui_.setOutput(&out_);
        AppUI::setCurrent(&ui_);
    }
    void TearDown() override {
        AppUI::setCurrent(nullptr);
        SandboxTest::TearDown();
    }
    std::string printed() { return std::string(out_.memory_at(0), out_.tell()); }
    // An options object whose data folder is the test's folder, loaded.
    std::unique_ptr<AppOptions> loaded() {
        auto options = std::make_unique<AppOptions>();
        options->enterFolder(root().c_str(), false);
        options->load();
        return options;
    }

    zuSelfCleaningRamFile out_{0, 1024};
    AppUI ui_;
};

TEST_F(OptionsTest, FoldersAndTheOptionsPath) {
    mkdir(path("settings").c_str(), 0700);
    const struct {
        const char* enter;
        bool create;
        const char* data;  // relative to the test folder; "" is the folder itself
    } cases[] = {
        {"settings", false, "settings"},
        {"settings/", false, "settings"},
        {"missing", false, ""},
        {"made", true, "made"},
        {nullptr, false, ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, chdir(root().c_str()));
        AppOptions options;
        options.enterFolder(c.enter, c.create);
        const std::string expected = *c.data ? path(c.data) : root();
        zu_str real;
        zu_realpath(expected.c_str(), &real);
        EXPECT_STREQ(real.c_str(), options.dataFolder().c_str()) << (c.enter ? c.enter : "(null)");
        zu_str cwd;
        zu_getcwd(&cwd);
        EXPECT_STREQ(real.c_str(), cwd.c_str());
    }

    ASSERT_EQ(0, chdir(path("settings").c_str()));
    AppOptions options;
    EXPECT_EQ(&options, AppOptions::current());
    EXPECT_TRUE(options.dataFolder().is_empty());
    EXPECT_FALSE(options.save());  // no load yet: nothing, without a word
    std::vector<zu_str> arguments{"vandrelclc"};
    options.setDataFolder(&arguments);
    zu_str settings;
    zu_realpath(path("settings").c_str(), &settings);
    EXPECT_STREQ(settings.c_str(), options.dataFolder().c_str());
    EXPECT_STREQ(settings.c_str(), options.homeFolder().c_str());
    options.load();
    EXPECT_EQ(std::string(settings.c_str()) + "/pref.xml", options.optionsPath().c_str());
    // Fixed by the first load.
    options.enterFolder(root().c_str(), false);
    options.load();
    EXPECT_EQ(std::string(settings.c_str()) + "/pref.xml", options.optionsPath().c_str());
    EXPECT_EQ("", printed());
}

// The keys of the application core, as their owners store them.
void setCoreKeys(AppOptions* o) {
    o->setInt(OptionKeys::kAdminDoorPort, 4663);
    o->setText(OptionKeys::kAdminName, "admin & <root>");
    o->setText(OptionKeys::kAdminPass, "5f4dcc3b5aa765d61d8327deb882cf99");
    o->setInt(OptionKeys::kVandrelEnabled, 1);
    o->setInt(OptionKeys::kKelvaneEnabled, 1);
    o->setText(OptionKeys::kLogFileName, "log.txt");
    o->setText(OptionKeys::kUiPath, "/home/u/.Vandrelix/skins/default/");
}

TEST_F(OptionsTest, FirstStartWritesEveryKeyAsElementTreeReadsIt) {
    auto options = loaded();
    EXPECT_EQ(0, options->childCount());  // no file: every key takes its default
    int port = 4663;
    EXPECT_FALSE(options->getInt(OptionKeys::kAdminDoorPort, &port));
    setCoreKeys(options.get());
    options->setText("friendName", "  tab\there, \"quoted\" 'single' \xc3\xa9 ");
    options->setInt("maxCon", -45);
    ASSERT_TRUE(options->save());

    auto py = run_python("xml_dump.py", {path("pref.xml")});
    ASSERT_EQ(0, py.status) << py.err;
    EXPECT_EQ(dumpOf(options.get()), py.out);
    EXPECT_EQ("adminDoorPort,adminName,adminPass,vandrelEnabled,kelvaneEnabled,logFileName,uiPath,"
              "friendName,maxCon,enableVerbose",
              keysOf(options.get()));
    auto lint = run_child({"xmllint", "--noout", path("pref.xml")});
    EXPECT_EQ(0, lint.status) << lint.err;
    EXPECT_EQ(0u, read_file(path("pref.xml")).find("<AppOptions>\n  <adminDoorPort>4663</adminDoorPort>\n"));

    // Read back: the same keys in the same places; a new key goes last.
    auto again = loaded();
    EXPECT_EQ(dumpOf(options.get()), dumpOf(again.get()));
    again->setInt("added", 1);
    again->setInt(OptionKeys::kAdminDoorPort, 5000);
    ASSERT_TRUE(again->save());
    auto third = loaded();
    EXPECT_EQ("adminDoorPort,adminName,adminPass,vandrelEnabled,kelvaneEnabled,logFileName,uiPath,"
              "friendName,maxCon,enableVerbose,added",
              keysOf(third.get()));
    EXPECT_TRUE(third->getInt(OptionKeys::kAdminDoorPort, &port));
    EXPECT_EQ(5000, port);
    EXPECT_FALSE(file_exists(path("pref.xml.tmp")));
    EXPECT_EQ("", printed());
}

TEST_F(OptionsTest, HandWrittenFile) {
    write_file(path("pref.xml"),
               "<?xml version=\"1.0\"?>\n"
               "<!-- edited by hand -->\n"
               "<AppOptions note=\"kept\">\n"
               "\n"
               "  <!-- the door -->\n"
               "  <adminDoorPort> 4700 </adminDoorPort>\n"
               "  <doorPort>abc</doorPort>\n"
               "  <maxCon>12abc</maxCon>\n"
               "  <adminName>Tom &amp; Jerry&#33;</adminName>\n"
               "  <adminPass>   </adminPass>\n"
               "  <logFileName><!-- none --></logFileName>\n"
               "  <EnableVerbose>1</EnableVerbose>\n"
               "</AppOptions>\n");
    auto options = loaded();
    const struct {
        const char* key;
        bool isInt;
        int value;
        const char* text;
    } cases[] = {
        {"adminDoorPort", true, 4700, "4700"},
        {"doorPort", false, 4662, "abc"},  // not a number: the default stays
        {"maxCon", true, 12, "12abc"},
        {"adminName", false, 0, "Tom & Jerry!"},
        {"adminPass", false, 0, ""},
        {"logFileName", false, 0, ""},
        {"enableverbose", true, 1, "1"},
        {"missing", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        int v = 4662;
        EXPECT_EQ(c.isInt, options->getInt(c.key, &v)) << c.key;
        if (c.isInt) {
            EXPECT_EQ(c.value, v) << c.key;
        }
        const char* text = options->getText(c.key);
        if (c.text)
            EXPECT_STREQ(c.text, text) << c.key;
        else
            EXPECT_EQ(nullptr, text);
    }
    EXPECT_TRUE(ui_.isVerbose());
    zu_str note;
    EXPECT_TRUE(options->getAttribute("note", &note));
    EXPECT_STREQ("kept", note.c_str());
    EXPECT_EQ("", printed());
}

TEST_F(OptionsTest, VerboseModeIsReadAndWrittenBack) {
    const struct {
        const char* file;  // null: no file
        bool before;
        bool afterLoad;
        bool toggled;
        const char* saved;
    } cases[] = {
        {"<AppOptions><enableVerbose>1</enableVerbose></AppOptions>", false, true, false, "0"},
        {"<AppOptions><enableVerbose>0</enableVerbose></AppOptions>", true, false, true, "1"},
        {"<AppOptions><enableVerbose>x</enableVerbose></AppOptions>", true, true, true, "1"},
        {nullptr, false, false, true, "1"},
    };
    for (const auto& c : cases) {
        unlink(path("pref.xml").c_str());
        if (c.file) write_file(path("pref.xml"), c.file);
        ui_.setVerbose(c.before);
        auto options = loaded();
        EXPECT_EQ(c.afterLoad, ui_.isVerbose()) << (c.file ? c.file : "(none)");
        ui_.setVerbose(c.toggled);
        ASSERT_TRUE(options->save());
        auto back = loaded();
        EXPECT_STREQ(c.saved, back->getText(OptionKeys::kEnableVerbose));
    }
    ui_.setVerbose(false);
}

// A file that cannot be parsed is kept aside, said once, and the defaults
// apply; the next save writes a fresh file beside it.
TEST_F(OptionsTest, UnparsableFileIsKeptAside) {
    const struct {
        std::string content;
        bool unreadable;
    } cases[] = {
        {"<AppOptions><doorPort x/></AppOptions>", true},
        {"<AppOptions><adminName>&nbsp;</adminName></AppOptions>", true},
        {"<!DOCTYPE options><AppOptions><maxCon>3</maxCon></AppOptions>", true},
        {"just text, no element", true},
        {std::string("\0<AppOptions/>", 14), true},
        // A tag without a name is no document with an empty root.
        {"<", true},
        {"<>", true},
        {"< AppOptions/>", true},
        {"<AppOptions><><maxCon>3</maxCon></AppOptions>", true},
        {"", false},
        {"<AppOptions><maxCon>3</maxCon>", false},  // left open: read as it stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        out_.seek(0);
        write_file(path("pref.xml.unreadable"), "older copy");
        write_file(path("pref.xml"), c.content);
        auto options = loaded();
        if (!c.unreadable) {
            EXPECT_EQ("", printed());
            EXPECT_EQ("older copy", read_file(path("pref.xml.unreadable")));
            continue;
        }
        EXPECT_EQ(0, options->childCount());
        EXPECT_EQ(kUnreadable, printed());
        EXPECT_FALSE(file_exists(path("pref.xml")));
        EXPECT_EQ(c.content, read_file(path("pref.xml.unreadable")));
        // The start-up's second read finds nothing and says nothing more.
        options->load();
        EXPECT_EQ(kUnreadable, printed());
        options->setInt("maxCon", 9);
        ASSERT_TRUE(options->save());
        EXPECT_EQ(c.content, read_file(path("pref.xml.unreadable")));
        auto back = loaded();
        int v = 0;
        EXPECT_TRUE(back->getInt("maxCon", &v));
        EXPECT_EQ(9, v);
    }
}

// Whatever "pref.xml" holds, a load either reads it or keeps it aside; what
// a save of a loaded tree writes has the root "AppOptions" and is XML that
// xmllint and ElementTree accept. A sample goes through the whole save and
// is read back (each save flushes to disk).
TEST_F(OptionsTest, DamagedFilesNeverCrashTheLoad) {
    size_t index = 0;
    std::vector<std::string> files;
    std::set<std::string> texts;
    for (const std::string& input : vxtest::xml_damaged_inputs()) {
        unlink(path("pref.xml.unreadable").c_str());
        write_file(path("pref.xml"), input);
        auto options = loaded();
        const bool keptAside = file_exists(path("pref.xml.unreadable"));
        if (keptAside) {
            ASSERT_EQ(input, read_file(path("pref.xml.unreadable")));
            ASSERT_EQ(0, options->childCount());
        }
        ASSERT_STREQ("AppOptions", options->name().c_str());
        zu_str text;
        if (options->toText(&text, "", AppOptions::kMaxFileBytes)) {
            ASSERT_EQ(0u, std::string(text.c_str()).find("<AppOptions")) << text.c_str();
            if (texts.insert(text.c_str()).second) {
                files.push_back(path("saved" + std::to_string(files.size()) + ".xml"));
                write_file(files.back(), text.c_str());
            }
        }
        if (index++ % 25) continue;
        options->setInt("maxCon", 7);
        const bool saved = options->save();
        auto back = loaded();
        int v = 0;
        if (saved) {
            ASSERT_TRUE(back->getInt("maxCon", &v)) << vxtest::hex(input.substr(0, 100));
            ASSERT_EQ(7, v);
        } else {
            ASSERT_NE(std::string::npos, printed().find(kNotSaved));
        }
    }
    EXPECT_GT(files.size(), 100u);
    EXPECT_EQ("", vxtest::xml_refusals(files));
}

// A file whose root is not "AppOptions" is read, and written back under
// that root; characters XML cannot carry never reach the file.
TEST_F(OptionsTest, TheRootIsAlwaysAppOptions) {
    write_file(path("pref.xml"), "<Other note=\"kept\"><maxCon>3</maxCon><adminName>a&#1;b</adminName></Other>");
    auto options = loaded();
    EXPECT_STREQ("AppOptions", options->name().c_str());
    int v = 0;
    EXPECT_TRUE(options->getInt("maxCon", &v));
    EXPECT_EQ(3, v);
    options->setText("logFileName", "log\x02.txt\x1b[0m");
    ASSERT_TRUE(options->save());
    EXPECT_EQ("<AppOptions note=\"kept\">\n  <maxCon>3</maxCon>\n  <adminName>ab</adminName>\n"
              "  <logFileName>log.txt[0m</logFileName>\n  <enableVerbose>0</enableVerbose>\n</AppOptions>\n",
              read_file(path("pref.xml")));
    EXPECT_EQ("", vxtest::xml_refusals({path("pref.xml")}));
    EXPECT_EQ("", printed());
}

// A parsable file nested so deeply that its indented text would run to
// gigabytes: the save either writes it or says it could not, and the file
// stays as it was.
TEST_F(OptionsTest, ADeeplyNestedFileIsSavedOrSaysSo) {
    std::string deep = "<AppOptions><maxCon>3</maxCon>";
    for (int i = 0; i < 33000; ++i) deep += "<n>";
    write_file(path("pref.xml"), deep);
    auto options = loaded();
    ASSERT_EQ(2, options->childCount());
    options->setInt("maxCon", 4);
    EXPECT_FALSE(options->save());
    EXPECT_EQ(kNotSaved, printed());
    EXPECT_EQ(deep, read_file(path("pref.xml")));
    EXPECT_FALSE(file_exists(path("pref.xml.tmp")));
}

// "pref.xml" holds the admin digest: made new, only its owner may read it;
// an existing file keeps its mode.
TEST_F(OptionsTest, ANewFileIsPrivate) {
    const mode_t old = umask(022);
    auto options = loaded();
    options->setInt("maxCon", 1);
    ASSERT_TRUE(options->save());
    struct stat st;
    ASSERT_EQ(0, stat(path("pref.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, chmod(path("pref.xml").c_str(), 0640));
    ASSERT_TRUE(options->save());
    ASSERT_EQ(0, stat(path("pref.xml").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    umask(old);
}

// A save that writes the admin digest narrows a wider file to 0600; an
// empty login leaves the mode alone.
TEST_F(OptionsTest, ASaveWithTheAdminDigestMakesTheFilePrivate) {
    const struct {
        const char* digest;
        mode_t before, after;
    } cases[] = {
        {"3f2a", 0644, 0600},
        {"3f2a", 0660, 0600},
        {"3f2a", 0600, 0600},
        {"", 0644, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + std::to_string(c.before));
        auto options = loaded();
        options->setText("adminPass", c.digest);
        ASSERT_TRUE(options->save());
        ASSERT_EQ(0, chmod(path("pref.xml").c_str(), c.before));
        ASSERT_TRUE(options->save());
        struct stat st;
        ASSERT_EQ(0, stat(path("pref.xml").c_str(), &st));
        EXPECT_EQ(c.after, st.st_mode & 07777);
    }
}

TEST_F(OptionsTest, SaveThatFailsSaysSo) {
    auto options = loaded();
    options->setInt("maxCon", 1);
    ASSERT_TRUE(options->save());
    const std::string before = read_file(path("pref.xml"));

    options->setOptionsPath(path("gone/pref.xml").c_str());
    options->setInt("maxCon", 2);
    EXPECT_FALSE(options->save());
    EXPECT_EQ(kNotSaved, printed());
    EXPECT_EQ(before, read_file(path("pref.xml")));

    // The text is looked up by its key: a skin may replace it.
    XMLNode skin("");
    ASSERT_TRUE(skin.parseText(
        "<ui version=\"6\"><STRINGS><STRINGS_SETTINGS_NOT_SAVED label=\"Nicht gespeichert\"/>"
        "</STRINGS></ui>",
        -1));
    ASSERT_TRUE(XMLStringTable::instance().loadTree(skin));
    out_.seek(0);
    EXPECT_FALSE(options->save());
    EXPECT_EQ("Nicht gespeichert\n", printed());
    skin.findChild("STRINGS")->deleteChildren();
    ASSERT_TRUE(XMLStringTable::instance().loadTree(skin));
}

TEST_F(OptionsTest, DestructionEntersTheHomeFolder) {
    mkdir(path("home").c_str(), 0700);
    mkdir(path("data").c_str(), 0700);
    zu_str home, data;
    zu_realpath(path("home").c_str(), &home);
    zu_realpath(path("data").c_str(), &data);
    const struct {
        bool aside;
        bool dataStays;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        {
            ASSERT_EQ(0, chdir(home.c_str()));
            AppOptions options;
            std::vector<zu_str> arguments{"vandrelclc"};
            options.setDataFolder(&arguments);
            options.enterFolder(data.c_str(), false);
            options.setMoveAside(c.aside);
            EXPECT_GE(options.msSinceStart(), 0);
        }
        EXPECT_EQ(nullptr, AppOptions::current());
        zu_str cwd;
        zu_getcwd(&cwd);
        EXPECT_STREQ(home.c_str(), cwd.c_str());
        EXPECT_EQ(c.dataStays, file_exists(data.c_str()));
        EXPECT_EQ(!c.dataStays, file_exists(std::string(home.c_str()) + "/garbage/data"));
    }
}

TEST_F(OptionsTest, DeletesItsFiles) {
    auto options = loaded();
    write_file(path("pref.xml"), "<AppOptions/>");
    write_file(path("pref.xml.bak"), "<AppOptions/>");
    write_file(path("other.xml"), "<AppOptions/>");
    options->deleteOptionsFiles();
    EXPECT_FALSE(file_exists(path("pref.xml")));
    EXPECT_FALSE(file_exists(path("pref.xml.bak")));
    EXPECT_TRUE(file_exists(path("other.xml")));
}

// ---- the client ----

// A first start writes "pref.xml" at shut-down with the keys of the
// application core; keys of a file read at start-up stay; verbose mode
// switched while running is written back, and a stored verbose mode holds
// for the run and is written back unchanged.
TEST_F(OptionsTest, ClientWritesItsOptionsAtShutDown) {
    const struct {
        std::vector<std::string> args;
        const char* before;  // null: no file
        const char* verbose;
    } cases[] = {
        {{"-q"}, nullptr, "0"},
        {{"-q"}, "<AppOptions><otherKey>7</otherKey></AppOptions>", "0"},
        {{"verbose", "-q"}, nullptr, "1"},
        {{"-q"}, "<AppOptions><enableVerbose>1</enableVerbose></AppOptions>", "1"},
        {{"verbose.-", "-q"}, "<AppOptions><enableVerbose>1</enableVerbose></AppOptions>", "0"},
        {{"-q"}, "<Other><enableVerbose>1</enableVerbose></Other>", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(no file)");
        vxtest::TempDir home;
        const std::string folder = home.file(".Vandrelix");
        if (c.before) {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            write_file(folder + "/pref.xml", c.before);
        }
        auto run = vxtest::run_client(c.args, home.path());
        ASSERT_EQ(0, run.status) << run.out << run.err;
        auto py = run_python("xml_dump.py", {folder + "/pref.xml"});
        ASSERT_EQ(0, py.status) << py.err;
        EXPECT_EQ(0u, py.out.find("0 " + hex("AppOptions") + " -\n"));
        for (const char* key : {OptionKeys::kEnableVerbose, OptionKeys::kAdminDoorPort,
                                OptionKeys::kAdminName, OptionKeys::kAdminPass})
            EXPECT_NE(std::string::npos, py.out.find("\n1 " + hex(key) + " ")) << key;
        EXPECT_NE(std::string::npos,
                  py.out.find("\n1 " + hex(OptionKeys::kEnableVerbose) + " " + hex(c.verbose) + "\n"))
            << py.out;
        if (c.before && std::string(c.before).find("otherKey") != std::string::npos) {
            EXPECT_NE(std::string::npos, py.out.find("\n1 " + hex("otherKey") + " " + hex("7") + "\n"));
        }
        EXPECT_FALSE(file_exists(folder + "/pref.xml.tmp"));
    }
}

// Verbose mode switched on in one run is still on in the next ones.
TEST_F(OptionsTest, ClientKeepsVerboseModeAcrossRuns) {
    vxtest::TempDir home;
    const std::string pref = home.file(".Vandrelix/pref.xml");
    ASSERT_EQ(0, vxtest::run_client({"verbose", "-q"}, home.path()).status);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(0, vxtest::run_client({"-q"}, home.path()).status);
        XMLNode tree("");
        ASSERT_TRUE(tree.parseText(read_file(pref).c_str(), -1));
        int v = 0;
        EXPECT_TRUE(tree.getInt(OptionKeys::kEnableVerbose, &v));
        EXPECT_EQ(1, v) << run;
    }
}

// ---- killed while saving ----

const char kSaveFolderVariable[] = "VX_OPTIONS_SAVE_FOLDER";

// Many keys, so that a save takes many writes; only the counter changes
// from save to save.
constexpr int kKeys = 1000;

void addKeys(XMLNode* tree) {
    for (int i = 0; i < kKeys; ++i) {
        XMLNode* key = new XMLNode(("key" + std::to_string(i)).c_str(), tree);
        key->setOwnText(("the value of key number " + std::to_string(i) + ", & some <text>").c_str());
    }
}

// The exact text a save of that counter writes.
std::string savedText(int counter) {
    XMLNode tree("AppOptions", nullptr);
    tree.setInt("counter", counter);
    addKeys(&tree);
    zu_str text;
    tree.toText(&text, "");
    return text.c_str();
}

// The saving child of the kill loop: continues from the file it finds.
TEST(OptionsSaveChild, DISABLED_SavesInALoop) {
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    AppOptions options;
    options.enterFolder(folder, false);
    options.load();
    int counter = 0;
    if (!options.getInt("counter", &counter)) {
        options.setInt("counter", 0);
        addKeys(&options);
    }
    for (int n = 1;; ++n) {
        options.setInt("counter", ++counter);
        ASSERT_TRUE(options.save());
        printf("saved %d\n", n);
        fflush(stdout);
    }
}

TEST_F(OptionsTest, KilledWhileSavingLeavesOldOrNewFile) {
    vxtest::KillLoopOptions loop;
    loop.argv = vxtest::child_test_argv("OptionsSaveChild.DISABLED_SavesInALoop");
    loop.child.env[kSaveFolderVariable] = root();
    loop.rounds = 30;
    int lastCounter = 0;
    auto result = vxtest::kill_loop(loop, [&](int) -> std::string {
        const std::string text = read_file(path("pref.xml"));
        if (file_exists(path("pref.xml.unreadable"))) return "a saved file did not read back";
        XMLNode tree("");
        int counter = 0;
        if (!tree.parseText(text.c_str(), -1) || !tree.getInt("counter", &counter))
            return "no counter in pref.xml: " + text.substr(0, 200);
        if (text != savedText(counter)) return "pref.xml is not whole for counter " + std::to_string(counter);
        // Every announced save is kept: the counter never goes back.
        if (counter <= lastCounter) return "the counter went back to " + std::to_string(counter);
        lastCounter = counter;
        return "";
    });
    EXPECT_EQ("", result.failure);
    EXPECT_EQ(loop.rounds, result.rounds);
    auto lint = run_child({"xmllint", "--noout", path("pref.xml")});
    EXPECT_EQ(0, lint.status) << lint.err;
}

} // namespace
