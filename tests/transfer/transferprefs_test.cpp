// The transfer settings: what a hand-written "pref.xml" gives, what a save
// writes as Python's ElementTree reads it, the manual slot count handed to
// the upload pool, and the two folder setters.
#include "transfer/transferprefs.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "library/localstore.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/sandbox.h"
#include "transfer/dlpool.h"
#include "transfer/transfergateway.h"
#include "zumin/file/filesystem.h"

using vxtest::file_exists;
using vxtest::run_python;
using vxtest::write_file;

namespace {

// Every setting of the process's one object, as a text per field.
std::map<std::string, std::string> fields() {
    TransferPrefs& p = TransferPrefs::instance();
    // Flags and numbers all pass through std::to_string, so a bool reads "0" or "1" and one map
    // type can hold every field. The folder texts are copied into the map, so a result does not
    // change when a setter runs later.
    return {
        {"incoming", p.incomingFolder().c_str()},
        {"temp", p.tempFolder().c_str()},
        {"oldStyleParts", std::to_string(p.oldStyleParts)},
        {"upnpEnabled", std::to_string(p.upnpEnabled)},
        {"pmAllow", std::to_string(p.pmAllow)},
        {"frAllow", std::to_string(p.frAllow)},
        {"saveCor", std::to_string(p.saveCor)},
        {"verifyCancel", std::to_string(p.verifyCancel)},
        {"maxSource", std::to_string(p.maxSource)},
        {"numSlots", std::to_string(p.numSlots)},
        {"hordeEnabled", std::to_string(p.hordeEnabled)},
        {"bufferFiles", std::to_string(p.bufferFiles)},
        {"resHD", std::to_string(p.resHD)},
    };
}

// A settings folder of its own (the working folder) with an options object
// for it. Settings that a load leaves alone start as the application
// leaves them (bufferFiles on) and as the object is built (horde on).
class TransferPrefsTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // root() is available only after the base set-up has made the sandbox.
        useFolder(root());
    }
    // A fresh options object whose settings folder is folder.
    void useFolder(const std::string& folder) {
        // The settings object outlives each test and each table case. A load without their keys
        // leaves these two flags alone, so a value from an earlier case would carry over if they
        // were not set here.
        TransferPrefs& p = TransferPrefs::instance();
        p.hordeEnabled = true;
        p.bufferFiles = true;
        // The old options object is destroyed before the new one is built. With the assignment
        // alone, make_unique would run first and two of them would be alive at once.
        options_.reset();
        options_ = std::make_unique<AppOptions>();
        options_->enterFolder(folder.c_str(), false);
    }
    void TearDown() override {
        options_.reset();
        SandboxTest::TearDown();
    }

    // "pref.xml" holding the keys, then the options and the settings loaded.
    void loadWith(const std::string& keys) {
        // The keys are pasted in unescaped, so a caller must pass well-formed elements. The order
        // matters: the options read the file, and the settings then take their values from the
        // options.
        write_file(folder() + "/pref.xml", "<AppOptions>\n" + keys + "</AppOptions>\n");
        options_->load();
        TransferPrefs::instance().load();
    }
    // The folder is asked of the options rather than taken from root(), because useFolder() may
    // have moved the settings to a subfolder.
    std::string folder() const { return options_->dataFolder().c_str(); }

    std::unique_ptr<AppOptions> options_;
    vxtest::CaptureUI ui_;
};

TEST_F(TransferPrefsTest, AnEmptyFileGivesTheDefaults) {
    loadWith("");
    const std::string f = folder();
    // The whole map is compared, so a field added to fields() needs its default here too. The
    // resHD default is in bytes: 102400 KiB times 1024 is 104857600.
    EXPECT_EQ(fields(), (std::map<std::string, std::string>{
                            {"incoming", f + "/incoming"},
                            {"temp", f + "/temp"},
                            {"oldStyleParts", "0"},
                            {"upnpEnabled", "0"},
                            {"pmAllow", "0"},
                            {"frAllow", "0"},
                            {"saveCor", "1"},
                            {"verifyCancel", "1"},
                            {"maxSource", "0"},
                            {"numSlots", "0"},
                            {"hordeEnabled", "1"},
                            {"bufferFiles", "1"},
                            {"resHD", "104857600"},
                        }));
    // The trailing "/." makes the check succeed only for a folder, so a plain file of that name
    // would not pass.
    EXPECT_TRUE(file_exists(f + "/incoming/."));
    EXPECT_TRUE(file_exists(f + "/temp/."));
    TransferPrefs& p = TransferPrefs::instance();
    EXPECT_EQ(p.knownMetPath().c_str(), f + "/known.met");
    EXPECT_EQ(p.shareDatPath().c_str(), f + "/share.dat");
    EXPECT_EQ(p.friendMetPath().c_str(), f + "/friend.met");
    EXPECT_EQ(p.uploadQueuePath().c_str(), f + "/uploadq.dat");
}

TEST_F(TransferPrefsTest, WhatEachKeyGives) {
    // Each row loads a file with a single key and checks a single field. The resHD key is in KiB
    // and the field in bytes, so 2097152 becomes 2147483648, one more than a signed 32-bit number
    // holds. The permission values outside 0 to 2 fall back to 0, flags turn any nonzero number
    // into 1, and a slot count of 1 is raised to 4 while 0 or less stays 0.
    const struct {
        const char* keys;
        const char* field;
        std::string expected;
    } cases[] = {
        {"<resHD>1</resHD>", "resHD", "1024"},
        {"<resHD>-2</resHD>", "resHD", "-2048"},
        {"<resHD>2097152</resHD>", "resHD", "2147483648"},  // past 32 bits
        {"<resHD>lots</resHD>", "resHD", "104857600"},
        {"<pmAllow>2</pmAllow>", "pmAllow", "2"},
        {"<pmAllow>1</pmAllow>", "pmAllow", "1"},
        {"<pmAllow>3</pmAllow>", "pmAllow", "0"},
        {"<pmAllow>-1</pmAllow>", "pmAllow", "0"},
        {"<frAllow>2</frAllow>", "frAllow", "2"},
        {"<frAllow>3</frAllow>", "frAllow", "0"},
        {"<frAllow>-1</frAllow>", "frAllow", "0"},
        {"<saveCor>0</saveCor>", "saveCor", "0"},
        {"<verifyCancel>0</verifyCancel>", "verifyCancel", "0"},
        {"<maxSource>7</maxSource>", "maxSource", "7"},
        // A stored count reaches the upload pool, which keeps at least 4.
        {"<numSlots>1</numSlots>", "numSlots", "4"},
        {"<numSlots>9</numSlots>", "numSlots", "9"},
        {"<numSlots>0</numSlots>", "numSlots", "0"},
        {"<numSlots>-3</numSlots>", "numSlots", "0"},
        {"<numSlots>x</numSlots>", "numSlots", "0"},
        {"<hordeEnabled>0</hordeEnabled>", "hordeEnabled", "0"},
        {"<hordeEnabled>5</hordeEnabled>", "hordeEnabled", "1"},
        {"<oldStyleParts>1</oldStyleParts>", "oldStyleParts", "1"},
        {"<bufferFiles>0</bufferFiles>", "bufferFiles", "0"},
        {"<upnpEnabled>2</upnpEnabled>", "upnpEnabled", "1"},
        {"<upnpEnabled>0</upnpEnabled>", "upnpEnabled", "0"},
        {"<incoming></incoming>", "incoming", "<folder>/incoming"},
        {"<incoming>sub/in</incoming>", "incoming", "sub/in"},
        {"<temp>deep/er/tmp</temp>", "temp", "deep/er/tmp"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Every case gets a subfolder of its own, case1, case2 and so on, so neither a settings
        // file nor a folder created by one case can make a later one pass.
        const std::string sub = root() + "/case" + std::to_string(++n);
        ASSERT_TRUE(zu_mkdir(sub.c_str()));
        useFolder(sub);
        loadWith(std::string(c.keys) + "\n");
        std::string expected = c.expected;
        // The subfolder is not known when the table is written, so "<folder>" stands for it. The
        // marker is eight characters long, and substr(8) leaves "/incoming" to be added to the
        // real path. The rfind call with position 0 is a test for a prefix.
        if (expected.rfind("<folder>", 0) == 0) expected = folder() + expected.substr(8);
        // Indexing the temporary map adds an empty text for an unknown name, so a misspelt field
        // in the table shows up as a mismatch.
        EXPECT_EQ(fields()[c.field], expected);
        if (std::string(c.field) == "incoming" || std::string(c.field) == "temp") {
            EXPECT_TRUE(file_exists(expected + "/."));
        }
    }
}

TEST_F(TransferPrefsTest, FlagsWithoutTheirKeys) {
    // Each value set below is the opposite of the default, so the checks can tell a field that the
    // load skipped from one that it reset.
    TransferPrefs& p = TransferPrefs::instance();
    // Left as they were: the horde pass and open files.
    p.hordeEnabled = false;
    p.bufferFiles = false;
    // Reset to their defaults.
    p.oldStyleParts = true;
    p.upnpEnabled = true;
    p.numSlots = 6;
    loadWith("");
    EXPECT_FALSE(p.hordeEnabled);
    EXPECT_FALSE(p.bufferFiles);
    EXPECT_FALSE(p.oldStyleParts);
    EXPECT_FALSE(p.upnpEnabled);
    EXPECT_EQ(p.numSlots, 0);
}

// The saved keys as ElementTree reads them: every key once, in the order
// of the save, with whole KiB and folder texts as they were.
TEST_F(TransferPrefsTest, SaveAsPythonReadsIt) {
    options_->load();
    TransferPrefs& p = TransferPrefs::instance();
    p.load();
    // The two folder names contain the characters that XML reserves, namely the ampersand, angle
    // brackets and both quotes, so they come back intact only if the save escapes them.
    p.setIncomingFolder((root() + "/in & <out>").c_str());
    p.setTempFolder((root() + "/t\"'mp").c_str());
    p.saveCor = 0;
    p.verifyCancel = 2;
    p.pmAllow = 1;
    p.frAllow = 2;
    p.maxSource = 300;
    p.numSlots = 5;
    // This is not a whole number of KiB: 1500 / 1024 is stored as 1, and reading it back gives
    // 1024, so the odd 476 bytes are lost.
    p.resHD = 1500;
    p.hordeEnabled = false;
    p.oldStyleParts = true;
    p.bufferFiles = true;
    p.upnpEnabled = true;
    // Saving takes two steps: the settings are handed to the options first, and the options then
    // write the file. In the other order the file would lack the values set above.
    p.save();
    ASSERT_TRUE(options_->save());

    auto py = run_python("xml_dump.py", {path("pref.xml")});
    ASSERT_EQ(py.status, 0) << py.err;
    // A vector is used because the order of the keys is part of the check, which a map would lose.
    // The last key, enableVerbose, is not set by this test but is still expected in the file.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"incoming", root() + "/in & <out>"}, {"temp", root() + "/t\"'mp"},
        {"saveCor", "0"},        {"verifyCancel", "2"},  {"pmAllow", "1"},
        {"frAllow", "2"},        {"maxSource", "300"},   {"numSlots", "5"},
        {"resHD", "1"},          {"hordeEnabled", "0"},  {"oldStyleParts", "1"},
        {"bufferFiles", "1"},    {"upnpEnabled", "1"},   {"enableVerbose", "0"},
    };
    // Each dumped line has the depth, the name in hex and the text in hex, or "-" for the root,
    // which has no text of its own. Hex keeps spaces and quotes in a folder name from upsetting
    // the comparison.
    std::string expected = "0 " + vxtest::hex("AppOptions") + " -\n";
    for (const auto& k : keys) expected += "1 " + vxtest::hex(k.first) + " " + vxtest::hex(k.second) + "\n";
    EXPECT_EQ(py.out, expected);

    // And read back.
    p.saveCor = 1;
    // Both fields are given other values first, so the checks below can pass only if the load
    // really replaced them.
    p.resHD = 0;
    options_->load();
    p.load();
    EXPECT_EQ(p.incomingFolder().c_str(), root() + "/in & <out>");
    EXPECT_EQ(p.saveCor, 0);
    EXPECT_EQ(p.resHD, 1024);
    EXPECT_EQ(p.numSlots, 5);
}

TEST_F(TransferPrefsTest, TempFolder) {
    loadWith("");
    TransferPrefs& p = TransferPrefs::instance();
    const zu_str current = p.tempFolder();
    // Choosing the folder already in use is refused without a message, unlike the refusal for
    // pending downloads further down.
    EXPECT_FALSE(p.setTempFolder(current.c_str()));
    EXPECT_EQ(ui_.printed(), "");

    const std::string other = root() + "/a/b/temp";
    EXPECT_TRUE(p.setTempFolder(other.c_str()));
    EXPECT_EQ(p.tempFolder().c_str(), other);
    EXPECT_TRUE(file_exists(other + "/."));
    EXPECT_EQ(ui_.printed(), "");

    // Any download in the pool keeps the folder.
    int download = 0;
    // The address of a local int is enough, since the refusal needs only a list that is not empty.
    // It is no real download, so it must leave the list before anything tries to use the entries,
    // and before the int goes out of scope.
    DLPool::instance().downloads().append(&download);
    EXPECT_FALSE(p.setTempFolder((root() + "/c").c_str()));
    DLPool::instance().downloads().remove(&download);
    EXPECT_EQ(ui_.printed(), "Can't change temporary directory with pending downloads.");
    EXPECT_EQ(p.tempFolder().c_str(), other);
    // The refusal comes before any folder is created, so a failed change leaves nothing on the
    // disk.
    EXPECT_FALSE(file_exists(root() + "/c"));
}

// A store that records what it is asked to share instead of sharing it.
class RecordingStore : public BCPAccessGateway {
public:
    RecordingStore() : BCPAccessGateway(nullptr) {}
    AccessInterface* findGroup(const char* name) override {
        askedGroup = name;
        // The name is noted and the real lookup still answers, so the caller goes on with the same
        // result as with an ordinary store.
        return BCPAccessGateway::findGroup(name);
    }
    bool shareFolder(const zu_str& path, ShareObserver* observer, bool recursive) override {
        // The flag in the pair is true only when there is no observer and the share is not
        // recursive. Nothing is passed on to the base class, so no folder is really scanned.
        shared.push_back({path.c_str(), observer == nullptr && !recursive});
        return true;
    }
    std::string askedGroup;
    std::vector<std::pair<std::string, bool>> shared;  // path, plain share
};

TEST_F(TransferPrefsTest, IncomingFolder) {
    loadWith("");
    TransferPrefs& p = TransferPrefs::instance();
    const std::string first = root() + "/x/y/in";
    // No gateway exists yet, so this call only stores the path and creates the folder, including
    // its missing parents.
    p.setIncomingFolder(first.c_str());
    EXPECT_EQ(p.incomingFolder().c_str(), first);
    EXPECT_TRUE(file_exists(first + "/."));

    // Once the transfer gateway exists the folder is shared again.
    RecordingStore store;
    {
        TransferGateway gateway(store);
        const std::string second = root() + "/in2";
        p.setIncomingFolder(second.c_str());
        EXPECT_EQ(store.askedGroup, "*kelvane*");
        // An ASSERT stops the test here if nothing was shared, since the next lines read entry 0.
        ASSERT_EQ(store.shared.size(), 1u);
        EXPECT_EQ(store.shared[0].first, second);
        EXPECT_TRUE(store.shared[0].second);
        EXPECT_TRUE(file_exists(second + "/."));
    }
    EXPECT_EQ(TransferGateway::current(), nullptr);
    // With the gateway gone the setter still works, but the count staying at 1 shows that it no
    // longer reaches the store.
    p.setIncomingFolder(first.c_str());
    EXPECT_EQ(store.shared.size(), 1u);
}

// The folder texts are read on other threads while a command changes them.
TEST_F(TransferPrefsTest, FoldersAreCopiedOutUnderTheLock) {
    loadWith("");
    TransferPrefs& p = TransferPrefs::instance();
    const std::string a = root() + "/first-folder-with-a-long-name";
    const std::string b = root() + "/second";
    std::atomic<bool> done{false};
    // The reader only counts unexpected texts, and the main thread judges the total after the
    // join.
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!done) {
            std::string seen = p.incomingFolder().c_str();
            // Three texts are legal: the default from the load, seen until the first change, and
            // then a or b. The two differ in length and content, so a text read halfway through a
            // change would match none of them.
            if (seen != a && seen != b && seen != folder() + "/incoming") ++odd;
        }
    });
    // Even rounds set b and odd rounds set a, starting with b at 0, so every call changes the text
    // under the reader.
    for (int i = 0; i < 500; ++i) p.setIncomingFolder((i % 2 ? a : b).c_str());
    // The flag must be set before the join, because the reader loops until it sees it and the join
    // would otherwise never return.
    done = true;
    reader.join();
    EXPECT_EQ(odd, 0);
}

TEST(TransferPrefsWithoutOptions, LoadAndSaveDoNothing) {
    { AppOptions gone; }
    // This test uses no fixture, so no options object should be alive. The check makes sure of
    // that before load() and save() are called without one.
    ASSERT_EQ(AppOptions::current(), nullptr);
    TransferPrefs& p = TransferPrefs::instance();
    // The value differs from the default of 0, so a load that reset the settings despite the
    // missing options would be noticed.
    p.maxSource = 12;
    p.load();
    p.save();
    EXPECT_EQ(p.maxSource, 12);
    // The settings object is shared by the whole process, so the default is put back for the tests
    // that follow.
    p.maxSource = 0;
}

} // namespace
