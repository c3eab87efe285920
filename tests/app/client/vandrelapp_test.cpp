// The client application built in a sandbox: its command table (order,
// lists, help texts), "vo", the network switches in "pref.xml", the
// serverless results and the destruction of its subsystems.
#include "app/client/vandrelapp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/admin_settings.h"
#include "app/client/general_commands.h"
#include "app/options.h"
#include "app/publishgateway.h"
#include "app/stringtable.h"
#include "app/client/vandrelclcui.h"
#include "base/xml.h"
#include "net/connectionservice.h"
#include "net/hvconnectionservice.h"
#include "serverless/service.h"
#include "tests/support/memory_output.h"
#include "tests/support/client_options_sandbox.h"
#include "tests/support/service_shutdown.h"
#include "transfer/transfergateway.h"
#include "zumin/file/linux/open.h"

namespace {

// The console UI, its output kept, and what the server UI was told.
class RecordingUI : public VandrelCLCUI {
public:
    // Keeps one entry per call, in call order, so a test can check how often the UI was told as
    // well as what it was told.
    void networkEnabled(bool on) override { told.push_back(on); }
    std::vector<bool> told;
};

// The fixture builds no VandrelApp itself. Each test makes one as a local, after writing whatever
// files it needs, and the app is destroyed before TearDown and before the output and UI members it
// uses.
class ClientApplication : public vxtest::ClientOptionsSandboxTest {
protected:
    void SetUp() override {
        ClientOptionsSandboxTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the setup would go on with a sandbox that is not ready.
        if (HasFatalFailure()) return;
        // AdminSettings is one instance for the whole process. It is cleared here and in TearDown
        // so that a password set by one test is not seen by the next.
        AdminSettings::instance().clear();
        // A low iteration count keeps password hashing quick in the tests. The setting is static,
        // so TearDown has to put kIterations back.
        AdminSettings::setIterations(16);
        ui_.setOutput(&out_);
        AppUI::setCurrent(&ui_);
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        AdminSettings::instance().clear();
        AdminSettings::setIterations(AdminSettings::kIterations);
        ClientOptionsSandboxTest::TearDown();
    }
    // Returns the output of this one command: the text is cleared first, and the pager is told to
    // show everything so that long listings such as "vo" and "?" arrive whole. The result is a
    // copy and survives the next run.
    std::string run(VandrelApp& app, const char* line) {
        out_.text.clear();
        app.doCommand(line, CommandSource::program);
        app.pager().showAll();
        return out_.text;
    }
    // The cast is unchecked, so the list must hold ServantCommand objects only. The words are
    // copied and stay valid after the app is gone.
    static std::vector<std::string> words(LL& list) {
        std::vector<std::string> out;
        LLIterator it(&list);
        while (it.hasNext()) out.push_back(static_cast<ServantCommand*>(it.next())->word().c_str());
        return out;
    }
    // Gives the first row whose word matches exactly, case included, or nullptr. The command still
    // belongs to the list, so the pointer must not outlive the app.
    static const ServantCommand* find(LL& list, const char* word) {
        LLIterator it(&list);
        while (it.hasNext()) {
            auto* c = static_cast<ServantCommand*>(it.next());
            if (strcmp(c->word().c_str(), word) == 0) return c;
        }
        return nullptr;
    }

    // Declared before ui_, so it is destroyed after it; ui_ holds a pointer to it.
    vxtest::MemoryOutput out_;
    RecordingUI ui_;
};

TEST_F(ClientApplication, CommandTableKeepsTheTableOrder) {
    VandrelApp app(nullptr, &ui_);
    // Declared after the app, so its destructor runs first, while the app is still alive. Keep the
    // two in this order.
    vxtest::ServiceShutdown shutdown(app);
    // Compares the whole vector, so a missing, extra, repeated or moved word fails. A new command
    // has to be entered here at its exact place, and that order is not alphabetical throughout.
    EXPECT_EQ((std::vector<std::string>{"?",     "help",    "a",      "a+",    "adds",  "afr",    "afri",
                                        "aport", "boot",    "dld",    "dllink", "dumax", "echo",  "fral",
                                        "g",     "glist",   "gfr",    "horde", "in",    "line",   "lines",
                                        "m",     "master",  "mcon",   "name",  "pass",  "port",   "pral",
                                        "q",     "refresh", "retest", "rfr",   "save",  "space",  "sup",
                                        "temp",  "u",       "upnp",   "uport",
                                        "vc",    "vd",      "verbose", "ver",  "vf",    "vo",     "vp",
                                        "vpart", "vups",    "vq",     "vs",    "vso",   "vu",     "ups",
                                        "ping",  "vbud",    "fbud",   "vm",    "n",     "b",      "c",
                                        "x",     "auto",    "vandrel"}),
              words(app.commands()));
    EXPECT_EQ((std::vector<std::string>{"dir", "vg", "verify"}), words(app.masterCommands()));
    // Each row's help is the string table's text under "help" + the word
    // with a capital first letter; "a+" and "?" have keys of their own and
    // the rows named here have none.
    const std::vector<std::string> noHelp = {"adds", "aport", "dld",  "master", "sup", "vups",
                                             "vso",  "ups",   "ping", "vbud",   "fbud"};
    // The general rule would give "help?" for "?" and "helpA+" for "a+". For "help" it already
    // gives "helpHelp", the text that "?" shares.
    const struct {
        const char* word;
        const char* key;
    } ownKeys[] = {{"?", "helpHelp"}, {"help", "helpHelp"}, {"a+", "helpAPlus"}};
    for (const std::string& word : words(app.commands())) {
        // Only the first letter changes: "gfr" gives "helpGfr" and "dllink" gives "helpDllink".
        std::string key = "help" + std::string(1, static_cast<char>(toupper(word[0]))) + word.substr(1);
        for (const auto& own : ownKeys)
            if (word == own.word) key = own.key;
        bool none = std::find(noHelp.begin(), noHelp.end(), word) != noHelp.end();
        const std::string expected = none ? "" : uiText(key.c_str()).c_str();
        // Without this check, a key with an empty text would equal a command with an empty help
        // and the comparison below would pass.
        if (!none) {
            EXPECT_NE("", expected) << key;
        }
        EXPECT_EQ(expected, find(app.commands(), word.c_str())->help().c_str()) << word;
    }
    for (const std::string& word : words(app.masterCommands()))
        EXPECT_STREQ("", find(app.masterCommands(), word.c_str())->help().c_str()) << word;
    // A few texts as the table gives them.
    struct Row {
        const char* word;
        const char* help;
    } rows[] = {
        {"?", "?\n\tPrint help"},
        {"port", "port #\n\tSets the TCP port that you listen for other clients on. Takes effect at once."},
        {"a+", "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files"},
        {"dllink", "dllink\n\tStarts a download from an vnl-link\n\tExample: dllink "
                   "vnl://|file|<filename>|<size in bytes>|<hash>|"},
        {"pral", "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)"},
        {"g", "g\n\tGet stats"},
        {"vandrel", "vandrel (enable|disable)\n\tEnable/disable Vandrel network use.\n"},
    };
    // The loop over the commands compares them with the string table, so a wrong text in the table
    // would match itself. These literals pin the wording.
    for (const Row& r : rows) {
        const ServantCommand* c = find(app.commands(), r.word);
        // Has to be an ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(nullptr, c) << r.word;
        EXPECT_STREQ(r.help, c->help().c_str()) << r.word;
    }
}

TEST_F(ClientApplication, HelpListsTheTableAndMasterWordsNeedMasterMode) {
    VandrelApp app(nullptr, &ui_);
    vxtest::ServiceShutdown shutdown(app);
    std::string listing = run(app, "?");
    EXPECT_EQ(0u, listing.find("Commands: (optional arguments)"));
    // Rows in order, rows without help and the master rows left out.
    size_t at = 0;
    for (const char* head : {"?\n\tPrint help", "?\n\tPrint help", "a dirname", "a+ dirname", "boot ip", "dllink\n",
                             "dumax #", "echo\n", "fral #", "g\n", "glist [url]", "horde (-)", "in [dirname]",
                             "line #", "lines #", "m # [option]", "mcon #", "name [", "pass (", "port #", "pral #",
                             "q\n\tQuit", "refresh\n", "retest\n", "save (-)", "space\n", "temp [", "u #", "upnp\n",
                             "uport #", "vc\n", "vd\n", "verbose (-)", "ver", "vf\n", "vo\n", "vp\n", "vpart\n",
                             "vq (summary", "vs\n", "vu\n", "vm\n", "n ip", "b [number]", "c [number]", "x\n",
                             "auto (+|-)", "vandrel (enable"}) {
        // Each search starts one character past the start of the previous match, which enforces
        // the order and stops one occurrence from counting twice. The "?" text is listed twice
        // because "?" and "help" share it, so it must really appear twice. Text between two heads
        // is passed over.
        size_t next = listing.find(head, at);
        ASSERT_NE(std::string::npos, next) << head;
        at = next + 1;
    }
    const std::string unknown = uiText("STRINGS_UNKNOWN_COMMAND").c_str();
    for (const char* word : {"dir", "vg", "verify"}) {
        // Outside master mode the answer must be exactly the unknown-command text and two
        // newlines. In master mode that text only has to be absent, whatever the command prints.
        EXPECT_EQ(unknown + "\n\n", run(app, word)) << word;
        app.setMaster(true);
        EXPECT_EQ(std::string::npos, run(app, word).find(unknown)) << word;
        // Switched off again so that the next word also starts without master mode.
        app.setMaster(false);
    }
}

// Every row of the table answers: a command whose work is not built yet
// says so with the one shared text, the others never with that text.
TEST_F(ClientApplication, EveryCommandNotBuiltYetSaysSo) {
    VandrelApp app(nullptr, &ui_);
    vxtest::ServiceShutdown shutdown(app);
    // Without master mode "dir", "vg" and "verify" would get the unknown-command text instead of
    // reaching their rows.
    app.setMaster(true);
    // Once a command is built, its word must leave this list, since the loop demands the exact
    // placeholder from the words in it and a different output from the rest.
    const std::vector<std::string> notBuilt = {
        "a",   "a+",     "adds",  "boot", "dld",  "dllink", "dumax", "glist", "horde", "in",   "line",
        "m",   "refresh", "retest", "save", "space", "sup",  "temp",  "u",     "upnp",  "uport", "vc",
        "vd",  "vf",     "vpart", "vups", "vq",   "vs",     "vso",   "vu",    "ups",   "dir",  "vg",
        "verify", "ping", "vbud",  "fbud", "vm",   "n",      "b",     "c",     "x"};
    const std::string placeholder = "Not available in this version.\n";
    // Ties the literal to the string table, so the checks below can use the literal alone.
    EXPECT_EQ(placeholder, std::string(uiText("notAvailable").c_str()) + "\n");
    std::vector<std::string> all = words(app.commands());
    for (const std::string& w : words(app.masterCommands())) all.push_back(w);
    for (const std::string& word : all) {
        if (word == "q") continue;  // asks on the console
        const bool placeholderRow = std::find(notBuilt.begin(), notBuilt.end(), word) != notBuilt.end();
        const std::string out = run(app, word.c_str());
        if (placeholderRow) {
            EXPECT_EQ(placeholder, out) << word;
            // With arguments as well.
            EXPECT_EQ(placeholder, run(app, (word + " 1 2").c_str())) << word;
        } else {
            // Compares the whole output, so a command that prints nothing passes too.
            EXPECT_NE(placeholder, out) << word;
        }
    }
}

TEST_F(ClientApplication, ASkinEntryReplacesAHelpTextButNotTheCommand) {
    // The character references stand for a newline and a tab. Written raw in an XML attribute,
    // both would be normalised to spaces.
    vxtest::write_file(path("ui.xml"), "<ui version=\"6\"><STRINGS><helpQ label=\"q&#10;&#9;Quitter\"/></STRINGS></ui>");
    zu_unix_file_class* file = zu_open(path("ui.xml").c_str(), ZU_OPEN_READ);
    ASSERT_NE(nullptr, file);
    // Loaded before the app is built, so the commands find the replaced label. The file object
    // stays with the caller, who deletes it after the load.
    ASSERT_TRUE(XMLStringTable::instance().load(file));
    delete file;
    {
        VandrelApp app(nullptr, &ui_);
        const ServantCommand* q = find(app.commands(), "q");
        // Checks the type instead of running the command, because "q" asks on the console.
        EXPECT_NE(nullptr, dynamic_cast<const QuitSC*>(q));
        EXPECT_STREQ("q\n\tQuitter", q ? q->help().c_str() : "");
        // A label the skin does not mention keeps its built-in text.
        EXPECT_STREQ("echo\n\tEcho a string to the console", find(app.commands(), "echo")->help().c_str());
        app.connectionService()->shutdown();
    }
    // An empty skin takes the label away again.
    vxtest::write_file(path("ui.xml"), "<ui version=\"6\"/>");
    file = zu_open(path("ui.xml").c_str(), ZU_OPEN_READ);
    ASSERT_NE(nullptr, file);
    // The string table is shared by the whole process, so the replaced label would otherwise reach
    // later tests that expect the built-in help. A load drops the labels of the load before it, as
    // the next check shows.
    XMLStringTable::instance().load(file);
    delete file;
    EXPECT_STREQ("q\n\tQuit", uiText("helpQ").c_str());
}

TEST_F(ClientApplication, ViewOptionsNeverShowsThePassword) {
    VandrelApp app(nullptr, &ui_);
    vxtest::ServiceShutdown shutdown(app);
    // The order matters: both cases run on one app, and the first needs it before a password is
    // set. A null pass means that no command is run.
    struct Case {
        const char* pass;
        const char* shown;
    } cases[] = {{nullptr, "Admin Pass:\t\t\n"}, {"pass admin Secret-Word9", "Admin Pass:\t\t********\n"}};
    for (const Case& c : cases) {
        if (c.pass) run(app, c.pass);
        std::string listing = run(app, "vo");
        // The mask has eight stars while the password has twelve characters, so it is not one star
        // per character.
        EXPECT_NE(std::string::npos, listing.find(c.shown)) << listing;
        // Neither the plain password nor its stored hash form, recognised by "pbkdf2", may appear.
        EXPECT_EQ(std::string::npos, listing.find("Secret-Word9"));
        EXPECT_EQ(std::string::npos, listing.find("pbkdf2"));
        // Every line in its order.
        size_t at = 0;
        // Heads that end in a newline pin the value as well; those that end in tabs pin only the
        // label.
        for (const char* head : {"Name:\t\t\t", "Max Download Speed:\t0.00\n", "Max Upload Speed:\t0.00\n",
                                 "Line Speed Down:\t0.00\n", "TCP Port:\t\t", "UDP Port:\t\t",
                                 "Admin Port:\t\t4663\n", "Admin Name:\t\t", "Admin Pass:\t\t", "Verbose:\t\t0\n",
                                 "SaveCorrupted:\t\t1\n", "MaxConnections:\t\t45\n", "ScreenLines:\t\t24\n",
                                 "Allow Private Messages:\t\t0\n", "Allow Viewing of Files:\t\t0\n"}) {
            size_t next = listing.find(head, at);
            ASSERT_NE(std::string::npos, next) << head << "\n" << listing;
            at = next + 1;
        }
    }
}

TEST_F(ClientApplication, NetworkSwitchesInThePreferences) {
    // A stored 0 means off. The 7 counts as on and is saved back as 1, and a missing element
    // counts as on too.
    struct Case {
        const char* stored;  // pref.xml before the run
        bool told;
        const char* vandrel;
    } cases[] = {
        {"<AppOptions><vandrelEnabled>0</vandrelEnabled><kelvaneEnabled>0</kelvaneEnabled></AppOptions>", false,
         "0"},
        {"<AppOptions><vandrelEnabled>7</vandrelEnabled></AppOptions>", true, "1"},
        {"<AppOptions/>", true, "1"},
    };
    for (const Case& c : cases) {
        // Written before the app is built, because the app takes its switches from this file while
        // it is being constructed.
        vxtest::write_file(path("pref.xml"), c.stored);
        // The UI object is shared by the three cases, so the entries of the previous one have to
        // go.
        ui_.told.clear();
        {
            VandrelApp app(nullptr, &ui_);
            vxtest::ServiceShutdown shutdown(app);
            EXPECT_EQ(c.told, app.vandrelEnabled()) << c.stored;
            app.saveSettings();
        }
        // Checked after the app is gone: a vector of one element means that the UI was told
        // exactly once, over construction, saving and destruction together.
        EXPECT_EQ(std::vector<bool>{c.told}, ui_.told) << c.stored;
        XMLNode saved("");
        ASSERT_TRUE(saved.parseText(vxtest::read_file(path("pref.xml")).c_str(), -1));
        EXPECT_STREQ(c.vandrel, saved.getText("vandrelEnabled")) << c.stored;
        // Written as 1 on every save, never read.
        EXPECT_STREQ("1", saved.getText("kelvaneEnabled")) << c.stored;
    }
}

// Each subsystem object goes before those it was built on: the friend
// handler unregisters from the connection service as it goes, so a service
// deleted first would be used after its end (the sanitizer reports it).
TEST_F(ClientApplication, SubsystemsGoInTheReverseOrderOfTheirConstruction) {
    {
        VandrelApp app(nullptr, &ui_);
        vxtest::ServiceShutdown shutdown(app);
        EXPECT_NE(nullptr, ConnectionService::current());
        // Construction alone must have registered a handler under 0x5D, since no command has run
        // yet.
        EXPECT_NE(nullptr, ConnectionService::current()->handler(0x5D));
        EXPECT_NE(nullptr, PublishGateway::current());
        EXPECT_NE(nullptr, TransferGateway::current());
        EXPECT_EQ(&app, VandrelApp::current());
    }
    // Destruction must also reset each current() pointer to null, so that none is left pointing at
    // a deleted object. These checks do not show the order; a wrong order shows only as a use
    // after deletion.
    EXPECT_EQ(nullptr, ConnectionService::current());
    EXPECT_EQ(nullptr, PublishGateway::current());
    EXPECT_EQ(nullptr, TransferGateway::current());
    EXPECT_EQ(nullptr, VandrelApp::current());
}

} // namespace
