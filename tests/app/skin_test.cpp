// The skin: where "ui.xml" is looked for, the fall-back to the default
// folder, the messages of each outcome, and the version check that comes
// before any label enters the string table.
#include "app/skin.h"

#include <gtest/gtest.h>

#include <string>

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "tests/support/memory_output.h"
#include "tests/support/sandbox.h"
#include "zumin/file/filesystem.h"

namespace {

// Sends what the current AppUI prints to out_.text and starts without the option uiPath, so a new
// Skin begins at the default folder. Results are read back from the messages, the stored uiPath
// and the text of one key.
class SkinTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        AppUI::setCurrent(&ui_);
        ui_.setOutput(&out_);
        options_ = AppOptions::current();
        ASSERT_NE(options_, nullptr);
        options_->enterFolder(root().c_str(), false);
        if (XMLNode* old = options_->findChild("uiPath")) delete old;
        defaultFolder_ = root() + "/skins/default/";
    }
    // The string table is one instance for the whole process, so labels would carry over into the
    // next test. The clearing tree needs version 6: any other is refused and the old labels would
    // stay.
    void TearDown() override {
        XMLNode empty("ui");
        empty.setAttribute("version", "6");
        XMLStringTable::instance().loadTree(empty);
        if (XMLNode* old = options_->findChild("uiPath")) delete old;
        ui_.setOutput(nullptr);
        AppUI::setCurrent(nullptr);
        SandboxTest::TearDown();
    }

    // A skin file in a folder under the sandbox; answers the folder with
    // its trailing separator.
    std::string writeSkin(const std::string& folder, const std::string& xml) {
        std::string full = root() + "/" + folder;
        zu_make_path(zu_str(full.c_str()));
        vxtest::write_file(full + "/ui.xml", xml);
        return full + "/";
    }
    // The label goes in unescaped, so it must hold no quote, ampersand or angle bracket.
    static std::string skinOf(int version, const char* setLabel) {
        return "<ui version=\"" + std::to_string(version) + "\"><STRINGS><set label=\"" +
               setLabel + "\"/></STRINGS></ui>";
    }
    std::string storedFolder() const {
        const char* path = options_->getText("uiPath");
        return path ? path : "(none)";
    }
    // The built-in text of this key is "set.", so any other answer shows that a skin's label was
    // taken.
    static std::string setText() { return XMLStringTable::instance().text("set").c_str(); }

    vxtest::MemoryOutput out_;
    AppUI ui_;
    AppOptions* options_ = nullptr;
    std::string defaultFolder_;
};

TEST_F(SkinTest, TheDefaultFolderIsUnderTheDataFolder) {
    EXPECT_EQ(std::string(Skin::defaultFolder().c_str()), defaultFolder_);
}

// The first folder tried is already the default one, so there is no "Loading default skin..." line
// and no second attempt. The folder is stored in the options even though nothing was loaded from
// it.
TEST_F(SkinTest, WithoutAnySkinTheBuiltInTextsStay) {
    Skin skin;
    skin.load();
    EXPECT_EQ(out_.text, "Error: Can't load skin\nCan't load default skin, reinstall clean\n");
    EXPECT_EQ(storedFolder(), defaultFolder_);
    EXPECT_EQ(std::string(skin.folder().c_str()), defaultFolder_);
    EXPECT_EQ(setText(), "set.");
}

TEST_F(SkinTest, TheDefaultSkinIsLoaded) {
    writeSkin("skins/default", skinOf(6, "fait."));
    Skin skin;
    skin.load();
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(setText(), "fait.");
    EXPECT_TRUE(XMLStringTable::hasSkinVersion(skin.tree()));
}

struct FallbackCase {
    const char* name;
    int otherVersion;     // 0: no other skin file
    int defaultVersion;   // 0: no default skin file
    const char* messages;
    const char* shown;    // the text of "set" afterwards
};

TEST_F(SkinTest, ASkinElsewhereFallsBackToTheDefaultOnce) {
    const FallbackCase cases[] = {
        {"other skin of version 6", 6, 6, "", "other"},
        {"other skin of version 5, default loads", 5, 6,
         "Error: Invalid skin version\nLoading default skin...\n", "default"},
        {"other skin missing, default loads", 0, 6, "Error: Can't load skin\nLoading default skin...\n",
         "default"},
        {"both of version 5", 5, 5,
         "Error: Invalid skin version\nLoading default skin...\n"
         "Error: Invalid skin version\nThis is the default skin, reinstall clean\n",
         "set."},
        {"other of version 5, default missing", 5, 0,
         "Error: Invalid skin version\nLoading default skin...\n"
         "Error: Can't load skin\nCan't load default skin, reinstall clean\n",
         "set."},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::TempDir other;
        std::string otherFolder = other.path() + "/";
        if (c.otherVersion) vxtest::write_file(other.file("ui.xml"), skinOf(c.otherVersion, "other"));
        // The case before may have left a default skin: the fifth needs it missing, and the fourth
        // wrote one of version 5.
        zu_unlink(zu_str((defaultFolder_ + "ui.xml").c_str()));
        if (c.defaultVersion) writeSkin("skins/default", skinOf(c.defaultVersion, "default"));
        options_->setText("uiPath", otherFolder.c_str());
        out_.text.clear();

        Skin skin;
        skin.load();
        EXPECT_EQ(out_.text, c.messages);
        EXPECT_EQ(setText(), c.shown);
        // The option moves to the default folder as soon as the other skin fails, even when the
        // default fails too.
        EXPECT_EQ(storedFolder(), c.otherVersion == 6 ? otherFolder : defaultFolder_);

        // A refused skin leaves the table as it was. Without this reset the label "default" from
        // the third case would still show in the fourth, which expects the built-in "set.".
        XMLNode empty("ui");
        empty.setAttribute("version", "6");
        XMLStringTable::instance().loadTree(empty);
    }
}

TEST_F(SkinTest, ASkinThatDoesNotParseChangesNothing) {
    writeSkin("skins/default", R"(<ui version="6"><STRINGS><set label="&nbsp;"/></STRINGS></ui>)");
    Skin skin;
    skin.load();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(out_.text.rfind("XML Error: ", 0), 0u) << out_.text;
    EXPECT_NE(out_.text.find("entity"), std::string::npos) << out_.text;
    EXPECT_EQ(setText(), "set.");
}

TEST_F(SkinTest, SetPathLoadsOnlyAnotherFolder) {
    std::string first = writeSkin("one", skinOf(6, "un"));
    std::string second = writeSkin("two", skinOf(6, "deux"));
    Skin skin;
    EXPECT_TRUE(skin.setPath(first.c_str()));
    EXPECT_EQ(setText(), "un");
    EXPECT_EQ(storedFolder(), first);

    // Only the case of the path changes. An attempt to load from a misspelt folder would print an
    // error, so the empty output checked at the end also shows that none was made.
    std::string upper = first;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(skin.setPath(upper.c_str())) << "the folder compares without regard to case";
    EXPECT_TRUE(skin.setPath(second.c_str()));
    EXPECT_EQ(setText(), "deux");
    EXPECT_EQ(out_.text, "");
}

// Needs no other Skin alive at the start. The second is destroyed before the first, being built
// later.
TEST(SkinCurrent, FirstBuiltIsCurrentUntilItGoes) {
    {
        Skin first;
        Skin second;
        EXPECT_EQ(Skin::current(), &first);
    }
    EXPECT_EQ(Skin::current(), nullptr);
}

} // namespace
