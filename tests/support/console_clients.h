// Clients on loopback for the suites that run two or more vandrelclc
// processes: each has a fresh HOME, "--instance=N", a held door port in its
// "pref.xml" (with any further keys the suite gives) and its console on a
// pseudo-terminal the test types into. Header-only.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/held_port.h"
#include "tests/support/pty_child.h"
#include "tests/support/sandbox.h"

namespace vxtest {

struct ConsoleClient {
    TempDir home;
    int instance = 0;
    int door = 0;
    std::unique_ptr<PtyChild> console;

    std::string settings() const { return home.path() + "/.Vandrelix-" + std::to_string(instance); }

    // The settings folder and its "pref.xml"; keys are more option
    // elements.
    void prepare(int n, const std::string& keys) {
        instance = n;
        door = held_tcp_port();
        ASSERT_EQ(0, mkdir(settings().c_str(), 0700));
        write_file(settings() + "/pref.xml", "<AppOptions><doorPort>" + std::to_string(door) + "</doorPort>" +
                                                 keys + "</AppOptions>\n");
    }
    // The folder made and listed as this client's one shared folder in its
    // "share.dat".
    void shareFolder(const std::string& folder) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        write_file(settings() + "/share.dat",
                   py_pack("<H" + std::to_string(folder.size()) + "s", {std::to_string(folder.size()), "s:" + folder}));
    }
    // This client adds the other as a friend by its address.
    void befriend(const ConsoleClient& other) {
        type("afri 127.0.0.1 " + std::to_string(other.door));
        ASSERT_TRUE(wait("added friend.")) << console->screen();
    }
    // extra: further command-line words ("-g" for the remote front end).
    void start(const std::vector<std::string>& extra = {}) {
        ChildOptions options;
        options.env["HOME"] = home.path();
        options.cwd = home.path();
        std::vector<std::string> argv{client_path(), "--instance=" + std::to_string(instance)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        console.reset(new PtyChild(argv, options));
        // The prompt may come after a line the networks print at start
        // ("automatically connecting").
        ASSERT_TRUE(console->wait_for("(type '?' for help)\r\n")) << console->screen();
        ASSERT_TRUE(console->wait_for("> ")) << console->screen();
    }
    void type(const std::string& line) { console->type(line + "\r"); }
    bool wait(const std::string& text, int ms = 60000) { return console->wait_for(text, ms); }
    // "q" and "y": the exit status.
    int quit() {
        type("q");
        if (!wait("Are you sure you want to exit?(y or n): ")) return -1;
        type("y");
        return console->finish();
    }
};

// Types the command until its listing shows text: each run fetches again,
// and the answer is only seen by the next one.
inline bool fetchUntil(ConsoleClient& c, const std::string& command, const std::string& text, int rounds = 60) {
    for (int i = 0; i < rounds; ++i) {
        c.type(command);
        if (c.wait(text, 1000)) return true;
    }
    return false;
}

// Polls cond about five times a second while reading the clients' consoles
// (so a client never blocks on a full terminal), within seconds.
template <typename Cond>
bool within_reading(std::initializer_list<ConsoleClient*> clients, int seconds, Cond cond) {
    for (int i = 0; i < seconds * 5; ++i) {
        if (cond()) return true;
        for (ConsoleClient* c : clients)
            if (c->console) c->wait("\x01never\x01", 100);
    }
    return cond();
}

} // namespace vxtest
