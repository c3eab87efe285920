// The serverless commands as far as they exist before the serverless
// network: the search command and its message, and the status block.
#include "serverless/grelmcommands.h"

#include <gtest/gtest.h>

#include <string>

#include "app/application.h"
#include "net/ownidentity.h"
#include "serverless/grelmsettings.h"
#include "serverless/servicesearch.h"
#include "tests/support/capture_ui.h"

namespace {

// Only the length of the first word counts: "ab beatles" is refused although a longer word
// follows, and three letters are enough. A refused line prints the message and posts nothing.
TEST(GrelmSearchSCTest, AShortFirstWordPostsNothing) {
    vxtest::CaptureUI ui;
    Application app(nullptr, nullptr);
    app.addCommand(new GrelmSearchSC("gs", ""));
    const struct {
        const char* line;
        const char* printed;
        int posted;
    } cases[] = {
        {"gs", "Search string must be longer than 2 characters.", 0},
        {"gs ab beatles", "Search string must be longer than 2 characters.", 0},
        {"gs abc", "", 1},
        {"gs Beatles live -audio at", "", 1},
    };
    for (const auto& c : cases) {
        ui.clear();
        app.doCommand(c.line);
        EXPECT_EQ(c.printed, ui.printed()) << c.line;
        EXPECT_EQ(c.posted, app.messageQueue().count()) << c.line;
        // Emptied after each line, or the count would carry over into the next case.
        app.messageQueue().drain();  // no gateway: nothing starts
    }
}

TEST(GrelmSearchMessageTest, HoldsAReferenceOnItsSearch) {
    ServiceSearch* search = new ServiceSearch("beatles");
    // This is the test's own reference. The message takes another and drops it at the end of the
    // scope, so the release below is the last only if the message gave its reference back.
    search->retain();
    {
        GrelmSearchMessage message(search, nullptr);
        EXPECT_EQ(search, message.search());
        message.execute();
    }
    EXPECT_TRUE(search->release());  // the last reference: deleted
}

TEST(PrintGrelmStatusTest, BeforeAnyTestOrBuddy) {
    vxtest::CaptureUI ui;
    OwnIdentity::instance().identity().setUserHash(Hash128::fromHex("000102030405060708090a0b0c0d0e0f"));
    // Settings and identity are shared by the whole process, so the test sets each value it
    // expects printed.
    GrelmSettings::instance().load();
    OwnIdentity::instance().identity().setAddress(0x04030201);
    OwnIdentity::instance().identity().setPort(4662);
    printGrelmStatus();
    EXPECT_EQ("(unclear)ID: 000102030405060708090a0b0c0d0e0f1.2.3.4:4662  (0.0.0.0:0)\nUsers: 0   Files: 0",
              ui.printed());
}

}  // namespace
