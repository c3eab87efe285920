// The key machinery's UI callbacks: one current object, the entropy line.
#include "hv2/crypt/cryptui.h"

#include <gtest/gtest.h>

#include "app/appui.h"
#include "hv2/crypt/keyring.h"
#include "tests/support/memory_output.h"

namespace {

// Checks which CryptUI object counts as current, that a key ring load notifies that object alone,
// and that the entropy request is printed through the current AppUI's output.
class CountingCryptUI : public CryptUI {
public:
    void keyRingChanged() override { ++changes; }
    int changes = 0;
};

TEST(CryptUI, TheLastBuiltIsCurrentUntilItGoes) {
    EXPECT_EQ(nullptr, CryptUI::current());
    {
        CountingCryptUI first;
        EXPECT_EQ(&first, CryptUI::current());
        {
            CountingCryptUI second;
            EXPECT_EQ(&second, CryptUI::current());
            EXPECT_EQ(0, KeyRing::instance().load());
            EXPECT_EQ(1, second.changes);
            EXPECT_EQ(0, first.changes);
        }
        // Destroying the current object leaves none current: first is still alive here, yet it
        // does not get its place back.
        EXPECT_EQ(nullptr, CryptUI::current());
    }
    EXPECT_EQ(nullptr, CryptUI::current());
    EXPECT_EQ(0, KeyRing::instance().load());  // no UI: nothing to tell
}

TEST(CryptUI, AsksForEntropyOnTheConsole) {
    vxtest::MemoryOutput out;
    AppUI ui;
    AppUI::setCurrent(&ui);
    ui.setOutput(&out);
    CryptUI crypt;
    crypt.needEntropy();
    EXPECT_EQ("We need some entropy here\n", out.text);
    ui.setOutput(nullptr);
    // The current AppUI is shared by the whole program, so the pointer to this local object is
    // cleared before it dies.
    AppUI::setCurrent(nullptr);
}

} // namespace
