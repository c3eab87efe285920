// A new user's client with three index servers in "server.met", all of
// equal weight (never measured): the first listens nowhere, the second
// closes before it answers the login. With "auto" 1 the client tries them
// in the list's order at start and ends logged in to the third.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/console_clients.h"
#include "tests/support/held_port.h"
#include "tests/support/sandbox.h"
#include "tests/support/server_clients.h"

namespace {

TEST(AutoConnectClient, PassesAClosedServerAndOneThatClosesBeforeItsAnswer) {
    vxtest::TempDir folder;
    vxtest::IndexServerRun quitter, good;
    quitter.start(folder.path(), R"({"close_before_login": true})", "quitter");
    good.start(folder.path(), R"({"name": "Good"})", "good");
    const int closed = vxtest::held_tcp_port();  // bound, never listening: refused

    vxtest::ConsoleClient client;
    vxtest::prepareServerClient(client, 1, 0);
    vxtest::write_file(client.settings() + "/server.met", vxtest::serverMet({closed, quitter.port(), good.port()}));
    client.start();
    ASSERT_TRUE(vxtest::within_reading({&client}, 60, [&] { return good.loggedIn(client.door); }))
        << client.console->screen();
    // The closed one was tried, and the one that closed had the login first.
    EXPECT_TRUE(client.wait("Can't connect to: 127.0.0.1", 10000)) << client.console->screen();
    EXPECT_TRUE(quitter.received(0x01));
    EXPECT_EQ(0, client.quit());
}

} // namespace
