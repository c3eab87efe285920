// The server network as a new user meets it, for suites that run the test
// index server (tests/support/index_server.py) and vandrelclc clients that
// log in to it: the server started with its script, the frames it received
// read back from its record, a client's "server.met" that lists it and
// "pref.xml" with "auto" 1, and a remote front end (controller.py) run
// against a client's admin port. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/console_clients.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/sandbox.h"

namespace vxtest {

// One frame or datagram the index server received.
struct IndexFrame {
    int client = 0;  // the server's number of the TCP connection; 0 for UDP
    int op = 0;
    std::string body;  // lower-case hex of the payload
    bool udp = false;
};

// The frames of an index server's record file (one JSON line each), in
// the order received; the file may outlive its server.
inline std::vector<IndexFrame> readIndexRecord(const std::string& path) {
    std::vector<IndexFrame> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        IndexFrame f;
        auto field = [&](const std::string& key) {
            const size_t at = line.find("\"" + key + "\": ");
            return at == std::string::npos ? std::string() : line.substr(at + key.size() + 4);
        };
        f.client = atoi(field("client").c_str());
        f.op = atoi(field("op").c_str());
        const std::string body = field("body");
        f.body = body.size() > 1 ? body.substr(1, body.find('"', 1) - 1) : std::string();
        f.udp = field("udp").rfind("true", 0) == 0;
        out.push_back(f);
    }
    return out;
}

class IndexServerRun {
public:
    // The script (JSON text) and the record go into folder, under the
    // name; answers once the server listens.
    void start(const std::string& folder, const std::string& script = "{}", const std::string& name = "index") {
        const std::string scriptPath = folder + "/" + name + "-script.json";
        std::ofstream(scriptPath) << script;
        record_ = folder + "/" + name + "-record.jsonl";
        server_ = LoopbackServer::python("index_server.py", {"--script", scriptPath, "--record", record_});
        ASSERT_GT(server_->port(), 0) << server_->out();
    }
    int port() { return server_ ? server_->port() : 0; }
    int stop() { return server_ ? server_->stop() : -1; }
    const std::string& record() const { return record_; }

    // Every frame received so far, in order.
    std::vector<IndexFrame> frames() const { return readIndexRecord(record_); }
    // The bodies of the TCP frames with the opcode, from the connection
    // (any connection when 0).
    std::vector<std::string> bodies(int op, int client = 0) const {
        std::vector<std::string> out;
        for (const IndexFrame& f : frames())
            if (!f.udp && f.op == op && (client == 0 || f.client == client)) out.push_back(f.body);
        return out;
    }
    bool received(int op, int client = 0) const { return !bodies(op, client).empty(); }
    // The connection whose login (0x01: user hash, u32 address, u16 port)
    // named the door port; 0 before it logged in.
    int clientWithDoor(int door) const {
        const std::string port = hex(py_pack("<H", {std::to_string(door)}));
        for (const IndexFrame& f : frames())
            if (!f.udp && f.op == 0x01 && f.body.compare(40, 4, port) == 0) return f.client;
        return 0;
    }

    // The client with the door port ended its login: a server list
    // request (0x14) follows every login answer.
    bool loggedIn(int door) const {
        const int client = clientWithDoor(door);
        return client != 0 && received(0x14, client);
    }

private:
    std::string record_;
    std::unique_ptr<LoopbackServer> server_;
};

// "server.met" listing the servers 127.0.0.1:port in order, without tags:
// the list's version byte 0x0E, the u32 count, then per server address,
// port and the u32 tag count, by Python's struct.
inline std::string serverMet(const std::vector<int>& ports) {
    std::string format = "<BI";
    std::vector<std::string> values{"14", std::to_string(ports.size())};
    for (int port : ports) {
        format += "IHI";
        values.insert(values.end(), {"0x0100007F", std::to_string(port), "0"});
    }
    return py_pack(format, values);
}
inline std::string oneServerMet(int port) { return serverMet({port}); }

// A client set up to log in to the index server at start: its "pref.xml"
// has "auto" 1 (and the further keys), its "server.met" lists the server.
inline void prepareServerClient(ConsoleClient& c, int n, int indexPort, const std::string& keys = "") {
    c.prepare(n, "<auto>1</auto>" + keys);
    write_file(c.settings() + "/server.met", oneServerMet(indexPort));
}

// The cookie file of the admin port, as the client writes it.
inline std::string adminCookiePath(int adminPort) {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/.hv-auth-cookie-" + std::to_string(adminPort);
}

// controller.py against the admin port, logged in by the cookie, running
// the steps; its findings are the result's out.
inline ChildResult runFrontEnd(int adminPort, const std::vector<std::string>& steps, int timeoutMs = 240000) {
    std::vector<std::string> args{std::to_string(adminPort), "cookie", adminCookiePath(adminPort)};
    args.insert(args.end(), steps.begin(), steps.end());
    ChildOptions options;
    options.timeout_ms = timeoutMs;
    return run_python("controller.py", args, options);
}

// The front end's file search for the text (one find-text node: kind 1,
// string16), as the payload hex of its search request.
inline std::string searchPayload(const std::string& text) {
    return hex(py_pack("<BH" + std::to_string(text.size()) + "s",
                       {"1", std::to_string(text.size()), "s:" + text}));
}

} // namespace vxtest
