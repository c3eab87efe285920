/*
 * Drives the proxy client through SOCKS and HTTP proxies running as helper processes on loopback,
 * and checks its text helpers, settings and state messages on their own. A fixture serves a block
 * of generated bytes from an HTTP server, and tests fetch it through the proxy to show that the
 * tunnel alters nothing. What the proxy received is read from the lines the helpers print, such as
 * REQUEST, AUTH and CLOSED. Raw sockets and addresses that the client returns are put into owning
 * pointers as they arrive.
 */
#include "zumin/proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_child.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

namespace {

using Sock = std::unique_ptr<zu_tcpip_sock>;
using Addr = std::unique_ptr<zu_tcpip_address>;
using Server = std::unique_ptr<vxtest::LoopbackServer>;

// Upper limit in milliseconds for waits that should end much sooner, so a lost event fails a test
// instead of hanging it.
constexpr int kBoundMs = 30000;

// Takes the bytes up to the current position, so it gives the whole text only while the file still
// stands at the end of what was written.
std::string written(zuSelfCleaningRamFile& f) { return std::string(f.memory_at(0), f.tell()); }

// ------------------------------------------------------------------ the helper servers

// A thread of pid other than its main thread that is in the system call
// nr; 0 when there is none.
pid_t thread_in_call(pid_t pid, long nr) {
    // Linux lists each thread of a process as a directory here, named by its thread id.
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        // The entries "." and ".." turn into 0 and are skipped. The main thread has the same id as
        // the process.
        if (tid <= 0 || tid == pid) continue;
        std::string text = vxtest::read_file(tasks + "/" + e->d_name + "/syscall");
        // For a blocked thread this file begins with the number of its system call. A running
        // thread shows a word instead, which atol turns into 0. If several threads match, the last
        // one listed is returned.
        if (!text.empty() && atol(text.c_str()) == nr) found = tid;
    }
    closedir(d);
    return found;
}

// The helpers end on SIGTERM even when the signal lands on a thread other
// than the main one, here one blocked reading a client that says nothing.
TEST(HelperServers, EndOnSigtermWhicheverThreadTakesIt) {
    vxtest::TempDir root;
    const std::vector<std::vector<std::string>> helpers = {
        {"socks_server.py"},
        {"socks_server.py", "--user", "u", "--password", "p"},
        {"connect_proxy.py"},
        {"http_server.py", root.path()},
    };
    for (const auto& helper : helpers) {
        SCOPED_TRACE(helper[0]);
        // The first element names the script and is turned into a path; the others are passed on
        // as they stand.
        std::vector<std::string> argv{"python3", vxtest::support_path(helper[0])};
        argv.insert(argv.end(), helper.begin() + 1, helper.end());
        vxtest::BackgroundChild child(argv);
        // Waiting for the end of a line keeps the port from being read while only some of its
        // digits have arrived.
        ASSERT_TRUE(child.wait_for_output("\n", kBoundMs));
        size_t at = child.out().find("PORT ");
        ASSERT_NE(std::string::npos, at) << child.out();
        // The offset 5 skips the word PORT and the space after it.
        int port = atoi(child.out().c_str() + at + 5);

        // This client connects and then stays silent, which leaves a server thread blocked in its
        // receive call.
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
        pid_t reader = 0;
        // The thread may start only some time after the connection is made, so its state is polled
        // until it is seen in the call.
        ASSERT_TRUE(vxtest::wait_until([&] { return (reader = thread_in_call(child.pid(), SYS_recvfrom)) != 0; }));
        // tgkill aims the signal at this one thread. A plain kill would let the kernel choose
        // which thread takes it, and the case under test might never arise.
        ASSERT_EQ(0, syscall(SYS_tgkill, child.pid(), reader, SIGTERM));
        vxtest::ChildResult r = child.finish(kBoundMs);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status) << r.err;
        ::close(client);
    }
}

// ------------------------------------------------------------------ pure helpers

TEST(ProxyText, Base64OfTheRfcVectors) {
    // RFC 4648, section 10.
    struct {
        // One byte left over after the groups of three ends in two equals signs, and two bytes end
        // in one: "foob" gives Zm9v and then Yg==.
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        zuSelfCleaningRamFile f;
        zu_base64_encode(&f, c.in, static_cast<unsigned>(strlen(c.in)));
        EXPECT_EQ(c.out, written(f)) << c.in;
    }
}

TEST(ProxyText, HeaderCompareFoldsOnlyAsciiLetters) {
    // "[" and "{" are 0x20 apart, just like an upper and a lower case letter, and so are 0xC9 and
    // 0xE9, yet neither pair may be folded. With a count of 10, "ab" shows that the comparison
    // stops at the end of the strings.
    struct {
        const char* a;
        const char* b;
        int n;
        int expected;
    } cases[] = {
        {"Authorization", "AUTHORIZATION", 13, 0}, {"abc", "abd", 3, -1},  {"abd", "ABC", 3, 1},
        {"abcX", "ABCy", 3, 0},                   {"[", "{", 1, -1},       {"ab", "ab", 10, 0},
        {"\xE9", "\xC9", 1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, zu_header_nicmp(c.a, c.b, c.n)) << c.a << c.b;
}

TEST(ProxyText, ReplyIsCompleteAtTheEmptyLine) {
    // 0 means the reply is still incomplete, 1 that it is complete, and 2 that it is complete and
    // carries a Basic authorization header, in whatever case. Only CR LF CR LF ends a reply; two
    // bare line feeds do not.
    struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"HTTP/1.0 200 OK\r\n", 0},
        {"HTTP/1.0 200 OK\r\nX: y\r\n\r", 0},
        {"HTTP/1.0 200 OK\na\n", 0},  // a one-letter line is no empty line
        {"HTTP/1.0 200 OK\n\n", 0},
        {"HTTP/1.0 200 OK\r\n\r\n", 1},
        {"HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody", 1},
        {"HTTP/1.0 200 OK\r\nauthorization: BASIC eA==\r\n\r\n", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, zu_proxy_reply_complete(c.text)) << c.text;
    EXPECT_EQ(0, zu_proxy_reply_complete(nullptr));
}

TEST(ProxySettings, CopyAndEquality) {
    std::unique_ptr<zu_proxy_settings> none(zu_proxy_settings_default());
    EXPECT_EQ(zu_proxy_settings::kNone, none->type);
    EXPECT_EQ(nullptr, none->host);

    zu_proxy_settings a;
    a.type = zu_proxy_settings::kSocks5;
    a.set_host("127.0.0.1");
    a.port = 1080;
    a.set_user("u");
    a.set_password("p");
    a.resolved = zu_tcpip_protocol::resolve_plain("127.0.0.1");
    std::unique_ptr<zu_proxy_settings> c(a.copy());
    EXPECT_NE(a.host, c->host);  // duplicated, not shared
    EXPECT_STREQ("127.0.0.1", c->host);
    EXPECT_STREQ("p", c->password);
    ASSERT_TRUE(c->resolved);
    EXPECT_NE(a.resolved, c->resolved);
    EXPECT_TRUE(a.equals(c.get()));

    // Each change is made to a fresh copy, so an unexpected result points at one field. The
    // resolved address takes no part in equality.
    struct {
        const char* what;
        void (*change)(zu_proxy_settings*);
        bool equal;
    } cases[] = {
        {"same", [](zu_proxy_settings*) {}, true},
        {"type", [](zu_proxy_settings* s) { s->type = zu_proxy_settings::kSocks4; }, false},
        {"port", [](zu_proxy_settings* s) { s->port = 1081; }, false},
        {"host", [](zu_proxy_settings* s) { s->set_host("127.0.0.2"); }, false},
        {"user absent", [](zu_proxy_settings* s) { s->set_user(nullptr); }, false},
        {"password", [](zu_proxy_settings* s) { s->set_password("q"); }, false},
        {"resolved", [](zu_proxy_settings* s) {
             delete s->resolved;
             // The copy has its own address, so deleting it leaves the original alone. The pointer
             // is cleared so that nothing reaches the freed object later.
             s->resolved = nullptr;
         }, true},
    };
    for (const auto& k : cases) {
        std::unique_ptr<zu_proxy_settings> b(a.copy());
        k.change(b.get());
        EXPECT_EQ(k.equal, a.equals(b.get())) << k.what;
    }
    // A null argument stands for no proxy at all: it equals settings of type kNone and differs
    // from all others here.
    EXPECT_FALSE(a.equals(nullptr));
    EXPECT_TRUE(none->equals(nullptr));
    EXPECT_FALSE(none->equals(&a));
    EXPECT_FALSE(a.equals(none.get()));
    std::unique_ptr<zu_proxy_settings> other_none(zu_proxy_settings_default());
    // With type kNone the other fields do not count, so a stray host leaves the two equal.
    other_none->set_host("ignored");
    EXPECT_TRUE(none->equals(other_none.get()));
}

TEST(ProxyAddress, KeepsTheNameForTheProxy) {
    zu_proxy_address a("localhost", 8080);
    zuSelfCleaningRamFile f;
    a.print(&f);
    EXPECT_EQ("localhost", written(f));
    EXPECT_EQ(8080, a.port());
    // The name is kept without being looked up, so there is no numeric address yet and it reads as
    // 0.
    EXPECT_EQ(0u, a.raw_ipv4());
    zuSelfCleaningRamFile g;
    EXPECT_TRUE(a.print_host_name(&g));
    EXPECT_EQ("localhost", written(g));
    Addr c(a.clone());
    EXPECT_STREQ("localhost", c->host_name());
    EXPECT_EQ(8080, c->port());
    // With no name to show, printing falls back to the numeric address, which is still zero.
    zu_proxy_address empty("", 1);
    zuSelfCleaningRamFile h;
    empty.print(&h);
    EXPECT_EQ("0.0.0.0", written(h));

    // With a SOCKS5 or HTTP proxy, names are left to the proxy; SOCKS4
    // resolves them here.
    for (int type : {zu_proxy_settings::kSocks4, zu_proxy_settings::kSocks5, zu_proxy_settings::kHttp}) {
        zu_proxy_settings s;
        s.type = type;
        std::unique_ptr<zu_tcpip_protocol> p(zu_tcpip_protocol_new(nullptr, &s));
        Addr r(p->resolve("localhost", -1, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(type != zu_proxy_settings::kSocks4, r->host_name() != nullptr) << type;
    }
    // Without a proxy, a name-only endpoint cannot be connected to.
    zu_tcpip_protocol plain(nullptr);
    // The temporary owner frees a socket that is returned against expectation.
    EXPECT_EQ(nullptr, Sock(plain.connect(&a, 1, true, 0, 0)));
}

// Keeps the latest message as a copy of its text, so a test can read it after the call that gave
// it has returned.
class Messages : public zu_progress {
public:
    bool fraction(float) override { return true; }
    void message(const zu_str& text) override { last = text.c_str(); }
    std::string last;
};

TEST(ProxySock, StateMessages) {
    zu_proxy_address target("example", 80);
    zu_tcpip_sock* plain = new zu_tcpip_sock(zu_tcpip_sock::kStream);
    zu_proxy_sock s(nullptr, plain, zu_proxy_sock::kSocks5Greet, false, &target);
    Messages m;
    // The text depends on the state number: 4 and 10 add the target's name, 3, 6 and 7 end before
    // it, and 0, 9 and 14 share a general line.
    struct {
        int state;
        const char* text;
    } cases[] = {{3, "Connecting to "},         {6, "Connecting to "},  {7, "Connecting to "},
                 {4, "Connecting to example"},  {10, "Connecting to example"},
                 {0, "SOCKS proxy connection"}, {9, "SOCKS proxy connection"},
                 {14, "SOCKS proxy connection"}};
    for (const auto& c : cases) {
        s.set_state(c.state, &m);
        EXPECT_EQ(c.text, m.last) << c.state;
        EXPECT_EQ(c.state, s.state());
    }
    char buf[4];
    // A null progress object is allowed here; the state changes without a message.
    s.set_state(zu_proxy_sock::kFailed, nullptr);
    EXPECT_EQ(0, s.read(buf, 4));  // no data outside the connected state
    EXPECT_EQ(0, s.write("x", 1));
    // A time of 0 sets no limit, so a failed socket has to answer at once. It reports the error
    // only if the caller asked for it, and otherwise returns 0.
    EXPECT_EQ(ZU_ERROR, s.wait(ZU_READABLE | ZU_ERROR, 0, nullptr));
    EXPECT_EQ(0, s.wait(ZU_READABLE, 0, nullptr));
    // No proxy has replied yet, so the address reported is the target given to the constructor.
    Addr reported(s.proxy_address());
    EXPECT_STREQ("example", reported->host_name());
}

// ------------------------------------------------------------------ against proxies

// An HTTP server on loopback serving one file, the target behind proxies.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same bytes on each run. They cover the full range of values, so
        // zeros and line ends pass through the tunnel too.
        std::mt19937 gen(7);
        // 300 KB is more than four times the 64 KB buffer used in fetch, so the data needs at
        // least five reads.
        data_.resize(300 * 1024);
        for (char& c : data_) c = static_cast<char>(gen());
        vxtest::write_file(dir_.file("data"), data_);
        origin_ = vxtest::LoopbackServer::python("http_server.py", {dir_.path()});
        origin_port_ = origin_->port();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // usable port.
        ASSERT_GT(origin_port_, 0);
    }

    std::unique_ptr<zu_tcpip_protocol> through(int type, int port, const char* user = nullptr,
                                               const char* password = nullptr) {
        // These settings die when the function returns while the protocol lives on, so the
        // protocol must hold a copy of its own.
        zu_proxy_settings s;
        s.type = type;
        s.set_host("127.0.0.1");
        s.port = port;
        s.set_user(user);
        s.set_password(password);
        return std::unique_ptr<zu_tcpip_protocol>(zu_tcpip_protocol_new(nullptr, &s));
    }

    // The origin by name or by number, as the protocol resolves it.
    Addr origin(zu_tcpip_protocol* p, const char* name = "127.0.0.1") {
        Addr a(p->resolve(name, -1, 0));
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // hence the check followed by a guard against null.
        EXPECT_TRUE(a);
        if (a) a->set_port(origin_port_);
        return a;
    }

    // The file fetched over a connected socket, header dropped.
    static std::string fetch(zu_tcpip_sock* s) {
        // The array size includes the closing zero, which must not be sent, hence the minus one
        // below.
        const char request[] = "GET /file/data?mode=plain HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(static_cast<int>(sizeof request - 1), s->write(request, sizeof request - 1));
        std::string all;
        char buf[65536];
        // No length is parsed: the loop runs until the read reports the end with a negative result
        // or nothing arrives within the limit. A read of 0 bytes adds nothing and the loop goes
        // on.
        for (;;) {
            if (!s->wait(ZU_READABLE | ZU_ERROR, kBoundMs, nullptr)) break;
            int r = s->read(buf, sizeof buf);
            if (r < 0) break;
            all.append(buf, static_cast<size_t>(r));
        }
        size_t end = all.find("\r\n\r\n");
        // A reply without a complete header gives an empty string, which cannot equal the data, so
        // the caller's comparison fails.
        return end == std::string::npos ? "" : all.substr(end + 4);
    }

    // Members are destroyed in reverse order, so the server goes before the directory it serves
    // from.
    vxtest::TempDir dir_;
    std::string data_;
    Server origin_;
    int origin_port_ = 0;
};

// One row of the SOCKS table: how to start the proxy, how to log in to it, and the request it
// should report. The request is kept in two parts because the port between them is known only at
// run time.
struct SocksCase {
    const char* name;
    int type;
    std::vector<std::string> server_args;
    const char* user;
    const char* password;
    // A name resolved by the protocol (SOCKS5 leaves it to the proxy), or
    // null for the IPv4 address of loopback.
    const char* target;
    const char* expected_request;  // before the port
    const char* expected_host;
};

// Without this, googletest would show a failing parameter as a dump of its bytes.
void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added.
class SocksProxy : public ProxyTest, public ::testing::WithParamInterface<SocksCase> {};

TEST_P(SocksProxy, ConnectsAndCarriesTheBytes) {
    const SocksCase& c = GetParam();
    Server socks = vxtest::LoopbackServer::python("socks_server.py", c.server_args);
    auto p = through(c.type, socks->port(), c.user, c.password);
    Addr to(c.target ? p->resolve(c.target, -1, 0) : zu_tcpip_protocol::resolve_plain("127.0.0.1"));
    ASSERT_TRUE(to);
    // Both ways of making the address leave the port open, so the origin's port is set here.
    to->set_port(origin_port_);
    // This connect blocks, so a returned socket has finished its handshake and must already be in
    // the connected state.
    Sock s(p->connect(to.get(), 1, true, 0, 0));
    ASSERT_TRUE(s) << socks->out();
    zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
    ASSERT_TRUE(ps);
    EXPECT_EQ(zu_proxy_sock::kConnected, ps->state());
    // The line is compared up to its newline, so extra text after the expected host would not
    // pass.
    std::string expected = std::string(c.expected_request) + " port=" + std::to_string(origin_port_) +
                           " user= host=" + c.expected_host + "\n";
    ASSERT_TRUE(socks->wait_for("REQUEST " + expected)) << socks->out();
    EXPECT_TRUE(fetch(s.get()) == data_);
    // The proxy reported where it connected from: loopback.
    Addr reported(ps->proxy_address());
    // The address is held in network order: the bytes 7F 00 00 01, read as a little-endian number,
    // give 0x0100007F.
    EXPECT_EQ(0x0100007Fu, reported->raw_ipv4());
    // An empty argument list means the server was started without a login, although the client had
    // one to offer.
    if (c.user && c.server_args.empty()) {
        // The proxy chose no authentication: the credentials never went out.
        EXPECT_EQ(std::string::npos, socks->out().find("AUTH")) << socks->out();
    }
}

// A target sent as a number shows up in ip with an empty host. A name left to SOCKS5 shows up in
// host, with ip at 0.0.0.0.
const SocksCase kSocks[] = {
    {"Socks4", zu_proxy_settings::kSocks4, {}, nullptr, nullptr, nullptr, "v=4 cmd=1 ip=127.0.0.1", ""},
    {"Socks4SplitReplies", zu_proxy_settings::kSocks4, {"--split"}, nullptr, nullptr, nullptr,
     "v=4 cmd=1 ip=127.0.0.1", ""},
    {"Socks5WithoutLogin", zu_proxy_settings::kSocks5, {}, "user", "secret", nullptr,
     "v=5 cmd=1 ip=127.0.0.1", ""},
    {"Socks5ByName", zu_proxy_settings::kSocks5, {}, nullptr, nullptr, "localhost", "v=5 cmd=1 ip=0.0.0.0",
     "localhost"},
    {"Socks5Login", zu_proxy_settings::kSocks5, {"--user", "user", "--password", "secret"}, "user",
     "secret", "localhost", "v=5 cmd=1 ip=0.0.0.0", "localhost"},
    {"Socks5LoginSplitReplies", zu_proxy_settings::kSocks5,
     {"--user", "user", "--password", "secret", "--split"}, "user", "secret", nullptr,
     "v=5 cmd=1 ip=127.0.0.1", ""},
};

// These names become part of the test names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, SocksProxy, ::testing::ValuesIn(kSocks),
                         [](const ::testing::TestParamInfo<SocksCase>& i) { return i.param.name; });

TEST_F(ProxyTest, Socks4aSendsTheNameAfterAddressOne) {
    Server socks = vxtest::LoopbackServer::python("socks_server.py");
    auto p = through(zu_proxy_settings::kSocks4, socks->port());
    // The address is built directly because resolving through a SOCKS4 protocol would look the
    // name up here and send a number.
    zu_proxy_address to("localhost", origin_port_);
    Sock s(p->connect(&to, 1, true, 0, 0));
    ASSERT_TRUE(s) << socks->out();
    // 0.0.0.1, the empty user id, then the name.
    EXPECT_TRUE(socks->wait_for("REQUEST v=4 cmd=1 ip=0.0.0.1 port=" + std::to_string(origin_port_) +
                                " user= host=localhost\n"))
        << socks->out();
    EXPECT_TRUE(fetch(s.get()) == data_);
}

TEST_F(ProxyTest, Socks5LoginDetails) {
    // One server handles all three attempts and its output adds up, so the check at the end covers
    // each of them.
    Server socks = vxtest::LoopbackServer::python("socks_server.py", {"--user", "user", "--password", "secret"});
    {
        auto p = through(zu_proxy_settings::kSocks5, socks->port(), "user", "wrong");
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
        // The AUTH line shows that the login reached the proxy, so the failure comes from its
        // answer and not from an earlier step.
        EXPECT_TRUE(socks->wait_for("AUTH user=user password=wrong"));
    }
    {
        // Asked to log in without credentials: nothing more is sent.
        auto p = through(zu_proxy_settings::kSocks5, socks->port());
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
        // A SOCKS5 greeting is a version byte, a count and one byte for each method, so four bytes
        // are a greeting that offers two methods.
        EXPECT_TRUE(socks->wait_for("CLOSED received=4\n")) << socks->out();
    }
    {
        // A user name of 256 bytes fails before anything is sent.
        std::string user(256, 'u');
        // The SOCKS5 login gives the length of the user name in a single byte, so 255 is the most
        // it can express.
        auto p = through(zu_proxy_settings::kSocks5, socks->port(), user.c_str(), "secret");
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
        EXPECT_TRUE(socks->wait_for("CLOSED received=0\n")) << socks->out();
    }
    EXPECT_EQ(std::string::npos, socks->out().find("REQUEST")) << socks->out();
}

TEST_F(ProxyTest, NamesWithControlCharactersAreRefused) {
    Server socks = vxtest::LoopbackServer::python("socks_server.py");
    Server http = vxtest::LoopbackServer::python("connect_proxy.py");
    // SOCKS4 carries the name in its first message, so a refusal leaves nothing sent. SOCKS5 has
    // sent its four-byte greeting before the name comes up. No byte count is checked for HTTP.
    struct {
        int type;
        int port;
        vxtest::LoopbackServer* server;
        const char* seen;  // what the proxy got before the refusal
    } cases[] = {
        {zu_proxy_settings::kSocks4, socks->port(), socks.get(), "CLOSED received=0\n"},
        {zu_proxy_settings::kSocks5, socks->port(), socks.get(), "CLOSED received=4\n"},
        {zu_proxy_settings::kHttp, http->port(), http.get(), nullptr},
    };
    for (const auto& c : cases) {
        auto p = through(c.type, c.port);
        // Copied unchanged into a CONNECT request, the line break would end the line and make "X:
        // y" a header of its own.
        zu_proxy_address to("localhost\r\nX: y", origin_port_);
        EXPECT_EQ(nullptr, Sock(p->connect(&to, 1, true, 0, 0))) << c.type;
        // 256 letters are one more than the single length byte of a SOCKS5 request can state.
        zu_proxy_address long_name(std::string(256, 'a').c_str(), origin_port_);
        EXPECT_EQ(nullptr, Sock(p->connect(&long_name, 1, true, 0, 0))) << c.type;
        if (c.seen) {
            EXPECT_TRUE(c.server->wait_for(c.seen)) << c.server->out();
        }
    }
    // The output of both servers is searched after all the cases, so a request from any one of
    // them would show.
    EXPECT_EQ(std::string::npos, socks->out().find("REQUEST")) << socks->out();
    EXPECT_EQ(std::string::npos, http->out().find("REQUEST")) << http->out();
}

TEST_F(ProxyTest, RefusedRequestsFail) {
    Server socks = vxtest::LoopbackServer::python("socks_server.py", {"--refuse"});
    for (int type : {zu_proxy_settings::kSocks4, zu_proxy_settings::kSocks5}) {
        auto p = through(type, socks->port());
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0))) << type;
    }
    // A proxy that cannot be resolved or reached.
    zu_proxy_settings bad;
    bad.type = zu_proxy_settings::kSocks5;
    bad.set_host("no such host");
    zu_tcpip_protocol p(&bad);
    // The target is a plain number that needs no lookup, which leaves the proxy's host name as the
    // cause of the failure.
    Addr to(zu_tcpip_protocol::resolve_plain("127.0.0.1"));
    EXPECT_EQ(nullptr, Sock(p.connect(to.get(), 1, true, 0, 0)));
}

TEST_F(ProxyTest, NonBlockingConnectFinishesTheHandshakeInTheWait) {
    Server socks = vxtest::LoopbackServer::python("socks_server.py", {"--split"});
    auto p = through(zu_proxy_settings::kSocks5, socks->port());
    Addr to = origin(p.get());
    // With false for blocking, connect returns before the handshake is done, and the socket still
    // stands at the greeting.
    Sock s(p->connect(to.get(), 1, false, 0, 0));
    ASSERT_TRUE(s);
    zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
    EXPECT_EQ(zu_proxy_sock::kSocks5Greet, ps->state());
    char buf[4];
    EXPECT_EQ(0, s->read(buf, 4));  // no data before the handshake
    // The wait itself carries the handshake forward, and it reports the socket as writable only
    // once the proxy has granted the request.
    EXPECT_EQ(ZU_WRITABLE, s->wait(ZU_WRITABLE | ZU_ERROR, 8000, nullptr));
    EXPECT_EQ(zu_proxy_sock::kConnected, ps->state());
    EXPECT_TRUE(fetch(s.get()) == data_);
}

TEST_F(ProxyTest, SilentProxyTimesOutOrIsCancelled) {
    // The HTTP server never answers a SOCKS greeting (it waits for a line).
    auto p = through(zu_proxy_settings::kSocks5, origin_port_);
    Addr to = origin(p.get());
    {
        Sock s(p->connect(to.get(), 1, false, 0, 0));
        zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
        // Only ZU_WRITABLE was asked for, so running out of time gives 0. The handshake is given
        // up as well: the state is then failed and a second wait could not resume it.
        EXPECT_EQ(0, s->wait(ZU_WRITABLE, 200, nullptr));
        EXPECT_EQ(zu_proxy_sock::kFailed, ps->state());
    }
    // Counted after the first socket is gone, so the comparison at the end covers the cancelled
    // one alone.
    int before = vxtest::open_descriptor_count();
    {
        Sock s(p->connect(to.get(), 1, false, 0, 0));
        zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
        // The wait runs on a second thread because it blocks without limit. The loop after it
        // holds the cancel back until the socket counts a blocked call, so the cancel has
        // something to end.
        std::future<int> waited =
            std::async(std::launch::async, [&] { return s->wait(ZU_WRITABLE | ZU_ERROR, 0, nullptr); });
        // No time limit: only the cancel ends it.
        while (s->blocked_calls() == 0) std::this_thread::yield();
        EXPECT_TRUE(s->cancel());
        ASSERT_EQ(std::future_status::ready, waited.wait_for(std::chrono::milliseconds(kBoundMs)));
        EXPECT_EQ(ZU_ERROR, waited.get());
        EXPECT_EQ(zu_proxy_sock::kFailed, ps->state());
    }
    // Whatever the wait and the cancel opened must be closed again once the socket is destroyed.
    EXPECT_EQ(before, vxtest::open_descriptor_count());
}

TEST_F(ProxyTest, BindThroughSocks) {
    for (int type : {zu_proxy_settings::kSocks4, zu_proxy_settings::kSocks5}) {
        Server socks = vxtest::LoopbackServer::python("socks_server.py", {"--split"});
        auto p = through(type, socks->port());
        Addr peer = origin(p.get());
        // The peer's address goes with the call because a SOCKS bind request names the host that
        // is expected to connect.
        Sock l(p->listen(0, kBoundMs, 1, peer.get()));
        ASSERT_TRUE(l) << socks->out();
        zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(l.get());
        ASSERT_TRUE(ps);
        // A bind brings two replies: the first says where the proxy listens, the second comes when
        // a peer has connected. After listen the socket stands between the two.
        EXPECT_EQ(type == zu_proxy_settings::kSocks4 ? zu_proxy_sock::kSocks4Peer : zu_proxy_sock::kSocks5Peer,
                  ps->state());
        EXPECT_TRUE(socks->wait_for("REQUEST v=" + std::string(type == zu_proxy_settings::kSocks4 ? "4" : "5") +
                                    " cmd=2"));
        // The first reply supplied this address, so its port must match the one the proxy says it
        // has bound.
        Addr bound(ps->proxy_address());
        ASSERT_TRUE(socks->wait_for("BOUND port=" + std::to_string(bound->port()) + "\n")) << socks->out();

        // A peer connects to where the proxy listens.
        zu_tcpip_protocol plain(nullptr);
        Addr where(zu_tcpip_protocol::resolve_plain("127.0.0.1"));
        where->set_port(bound->port());
        Sock dialler(plain.connect(where.get(), 1, true, 0, 0));
        ASSERT_TRUE(dialler);
        zu_tcpip_sock* accepted = nullptr;
        zu_tcpip_address* from = nullptr;
        // Both results belong to the caller and are put into owners right below. The accepted
        // socket takes over the connection to the proxy, since that same connection now carries
        // the peer's data.
        ASSERT_TRUE(ps->accept_proxied(&accepted, &from));
        Sock a(accepted);
        Addr f(from);
        // The address handed out is the peer's, so its port is the local port of the dialling
        // socket.
        EXPECT_EQ(Addr(dialler->local_address())->port(), f->port());
        EXPECT_EQ(zu_proxy_sock::kFailed, ps->state());  // its descriptor went to a
        EXPECT_TRUE(a->blocking());
        EXPECT_EQ(4, dialler->write("ping", 4));
        char buf[8];
        int got = 0;
        // TCP may deliver the four bytes in pieces. Asking for 4 - got each time keeps the total
        // at four, and a timeout or an error ends the loop with a short string that fails the
        // comparison.
        while (got < 4 && a->wait(ZU_READABLE, kBoundMs, nullptr)) {
            int r = a->read(buf + got, 4 - got);
            if (r < 0) break;
            got += r;
        }
        EXPECT_EQ("ping", std::string(buf, static_cast<size_t>(got)));
    }
}

// ------------------------------------------------------------------ HTTP CONNECT

TEST_F(ProxyTest, HttpConnectThroughTinyproxy) {
    vxtest::TempDir conf;
    // Tinyproxy takes its port from the configuration file, so a free one is chosen first. The
    // Python helpers choose their own and print it.
    int port = vxtest::free_tcp_port();
    vxtest::write_file(conf.file("tinyproxy.conf"),
                       "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n");
    vxtest::LoopbackServer tinyproxy({"tinyproxy", "-d", "-c", conf.file("tinyproxy.conf")});
    // Connecting before this line appears could be refused, because the process may not be
    // listening yet.
    ASSERT_TRUE(tinyproxy.wait_for("Accepting connections")) << tinyproxy.out();
    auto p = through(zu_proxy_settings::kHttp, port);
    Addr to = origin(p.get());
    // Even a numeric address keeps its text with an HTTP proxy, and that text is what the CONNECT
    // line carries.
    ASSERT_STREQ("127.0.0.1", to->host_name());
    Sock s(p->connect(to.get(), 1, true, 0, 0));
    ASSERT_TRUE(s) << tinyproxy.out();
    EXPECT_TRUE(fetch(s.get()) == data_);
    EXPECT_TRUE(tinyproxy.wait_for("CONNECT 127.0.0.1:" + std::to_string(origin_port_)));
}

TEST_F(ProxyTest, HttpConnectRequestAndReply) {
    Server http = vxtest::LoopbackServer::python("connect_proxy.py", {"--split", "--early", "hello"});
    auto p = through(zu_proxy_settings::kHttp, http->port());
    Addr to = origin(p.get(), "localhost");
    Sock s(p->connect(to.get(), 1, true, 0, 0));
    ASSERT_TRUE(s) << http->out();
    std::string port = std::to_string(origin_port_);
    // The helper prints the request as a Python bytes literal, so each line end appears as the
    // characters \r\n, and the backslashes are doubled here to match them.
    EXPECT_TRUE(http->wait_for(
        "REQUEST b'CONNECT localhost:" + port +
        " HTTP/1.0\\r\\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\\r\\nHost: "
        "localhost\\r\\nContent-Length: 0\\r\\nProxy-Connection: Keep-Alive\\r\\nPragma: no-cache\\r\\n\\r\\n'"))
        << http->out();
    // What followed the reply at once belongs to the tunnel, whole.
    char buf[5];
    int got = 0;
    while (got < 5 && s->wait(ZU_READABLE, kBoundMs, nullptr)) {
        int r = s->read(buf + got, 5 - got);
        if (r < 0) break;
        got += r;
    }
    EXPECT_EQ("hello", std::string(buf, static_cast<size_t>(got)));
    zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
    // The stored reply ends at its empty line. If "hello" had been read along with it, the text
    // would be longer and the tunnel would have lost those bytes.
    EXPECT_STREQ("HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n", ps->reply_text());
}

TEST_F(ProxyTest, HttpConnectLogin) {
    Server http = vxtest::LoopbackServer::python("connect_proxy.py", {"--user", "Aladdin", "--password", "open sesame"});
    {
        auto p = through(zu_proxy_settings::kHttp, http->port(), "Aladdin", "open sesame");
        Addr to = origin(p.get());
        Sock s(p->connect(to.get(), 1, true, 0, 0));
        ASSERT_TRUE(s) << http->out();
        // The helper prints the login in clear, which shows that the encoded header decodes to
        // user, colon and password, with the space kept.
        EXPECT_TRUE(http->wait_for("AUTH Aladdin:open sesame\n"));
        EXPECT_TRUE(fetch(s.get()) == data_);
    }
    {
        auto p = through(zu_proxy_settings::kHttp, http->port(), "Aladdin", "wrong");
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
    }
    {
        // Credentials too long for the header are refused, not cut.
        std::string user(200, 'u'), password(100, 'p');
        // Joined by a colon these make 301 bytes, which Base64 turns into 404 characters.
        auto p = through(zu_proxy_settings::kHttp, http->port(), user.c_str(), password.c_str());
        Addr to = origin(p.get());
        EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
    }
}

TEST_F(ProxyTest, HttpConnectRefusal) {
    Server http = vxtest::LoopbackServer::python("connect_proxy.py", {"--status", "403"});
    auto p = through(zu_proxy_settings::kHttp, http->port());
    Addr to = origin(p.get());
    // A blocking connect gives back no socket after a refusal, so the proxy's answer cannot be
    // read from it. The non-blocking one below keeps the socket in the caller's hands.
    EXPECT_EQ(nullptr, Sock(p->connect(to.get(), 1, true, 0, 0)));
    Sock s(p->connect(to.get(), 1, false, 0, 0));
    ASSERT_TRUE(s);
    zu_proxy_sock* ps = dynamic_cast<zu_proxy_sock*>(s.get());
    // The refusal arrives during the wait, which reports it as an error because ZU_ERROR was asked
    // for.
    EXPECT_EQ(ZU_ERROR, s->wait(ZU_WRITABLE | ZU_ERROR, kBoundMs, nullptr));
    EXPECT_EQ(zu_proxy_sock::kFailed, ps->state());
    // The reply stays readable after the failure, so a caller can still see the status the proxy
    // gave.
    EXPECT_STREQ("HTTP/1.0 403 Refused\r\nContent-Length: 0\r\n\r\n", ps->reply_text());
}

} // namespace
