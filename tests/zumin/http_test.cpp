/*
 * Drives zu_HttpConnection from URL parsing to whole transfers, and checks return codes, stored
 * bytes and released descriptors. The URL tests need no network; most others fetch from a local
 * server process that HttpTest starts for each test, where the path and query choose how the
 * answer is framed, delayed or broken. Bodies go to a RAM file, a named file or a text, since each
 * route can report the same answer differently. In the results 0 is success, negative values are
 * the connection's own errors, and an HTTP status such as 404 comes back as itself.
 */
#include "zumin/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/support/loopback_servers.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"

namespace {

using Server = std::unique_ptr<vxtest::LoopbackServer>;

// Upper limit for waits that should end much sooner, so that a hang becomes a failure after 30 s
// instead of blocking the run.
constexpr int kBoundMs = 30000;

// Uses the current position as the length, so it is right only while the position stands at the
// end of what was written. The explicit length keeps NUL bytes in the body.
std::string stored(zuSelfCleaningRamFile& f) { return std::string(f.memory_at(0), f.tell()); }

// ------------------------------------------------------------------ URL texts

TEST(HttpUrl, ParseUrl) {
    // The longest path taken is 4090 characters with its slash: 4089 letters pass and 4090 fail.
    // The length counts after escaping, so 2045 blanks, which grow to 6135 characters, fail
    // although the URL itself is short.
    struct {
        std::string url;
        int code;
        const char* host;
        int port;
        std::string path;
    } cases[] = {
        {"localhost", 0, "localhost", 80, "/"},
        {"http://localhost", 0, "localhost", 80, "/"},
        {"HTTP://127.0.0.1:8080/dir/f.txt", 0, "127.0.0.1", 8080, "/dir/f.txt"},
        {"host:65535", 0, "host", 65535, "/"},
        {"host:/x", -7, "", 0, ""},
        {"ftp://host/x", -7, "", 0, ""},
        // A ':' after the first '/' belongs to the path.
        {"host/a:b/c?d=e:1", 0, "host", 80, "/a:b/c?d=e:1"},
        {"host/%41%2f", 0, "host", 80, "/%41%2f"},
        // Blanks and control characters go out escaped.
        {"host/a b", 0, "host", 80, "/a%20b"},
        {"host/a\r\nX: y", 0, "host", 80, "/a%0D%0AX:%20y"},
        {"host/\x7f\t", 0, "host", 80, "/%7F%09"},
        {"host:0/", -7, "", 0, ""},
        {"host:65536/", -7, "", 0, ""},
        {"host:123456/", -7, "", 0, ""},
        {"host:80a/", -7, "", 0, ""},
        {"host:-1/", -7, "", 0, ""},
        {":80/x", -7, "", 0, ""},
        {"", -7, "", 0, ""},
        {"http://", -7, "", 0, ""},
        {"https://host/", -7, "", 0, ""},
        {"ho st/x", -7, "", 0, ""},
        {"host\n/x", -7, "", 0, ""},
        {"host/a%", -7, "", 0, ""},
        {"host/a%4", -7, "", 0, ""},
        {"host/%zz", -7, "", 0, ""},
        {"host/" + std::string(4089, 'p'), 0, "host", 80, "/" + std::string(4089, 'p')},
        {"host/" + std::string(4090, 'p'), -7, "", 0, ""},
        {"host/" + std::string(2045, ' '), -7, "", 0, ""},  // too long once escaped
    };
    for (const auto& c : cases) {
        zu_HttpConnection h;
        EXPECT_EQ(c.code, h.parseUrl(c.url.c_str())) << c.url;
        // The host, port and path in the rows that fail are fillers, not promises about what a
        // failed parse leaves behind.
        if (c.code != 0) continue;
        EXPECT_STREQ(c.host, h.host().c_str()) << c.url;
        EXPECT_EQ(c.port, h.port()) << c.url;
        EXPECT_EQ(c.path, h.path().c_str()) << c.url;
    }
}

TEST(HttpUrl, SplitUrl) {
    struct {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* file;
    } cases[] = {
        {"http://host:8080/dir/file.txt", true, "http", "host", 8080, "/dir/file.txt", "file.txt"},
        {"http://host/dir/", true, "http", "host", -5, "/dir/", ""},
        {"http://127.0.0.1/a%20b", true, "http", "127.0.0.1", -5, "/a%20b", "a%20b"},
        {"host", false, "?", "?", -5, "?", "?"},
        {"http://host", false, "http", "host", -5, "?", "?"},
        {"http://host:99999/x", false, "http", "host", -5, "?", "?"},
        {"http://host:8x/x", false, "http", "host", -5, "?", "?"},
    };
    for (const auto& c : cases) {
        zu_str scheme("?"), host("?"), path("?"), file("?");
        int port = -5;
        EXPECT_EQ(c.ok, zu_split_url(c.url, &scheme, &host, &path, &file, &port)) << c.url;
        EXPECT_STREQ(c.scheme, scheme.c_str()) << c.url;
        EXPECT_STREQ(c.host, host.c_str()) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_STREQ(c.path, path.c_str()) << c.url;
        EXPECT_STREQ(c.file, file.c_str()) << c.url;
    }
    // A caller may pass null for the parts it does not want.
    EXPECT_TRUE(zu_split_url("http://h/x", nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Codes with no message of their own, -4, -10 and plain HTTP statuses among them, share the
// general text.
TEST(HttpUrl, ErrorTexts) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {-1, "Unable to complete HTTP operation"},
        {-2, "The remote file was not found on the server."},
        {-3, "The remote file has been permanently moved do a new location."},
        {-4, "Unable to complete HTTP operation"},
        {-5, "The socket was not initialized before attempting an operation."},
        {-6, "Unable to read from socket."},
        {-7, "The URI provided is invalid."},
        {-8, "Unable to resolve host."},
        {-9, "Unable to write to socket."},
        {-10, "Unable to complete HTTP operation"},
        {1, "Unable to complete HTTP operation"},
        {404, "Unable to complete HTTP operation"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, zu_HttpConnection::errorText(c.code)) << c.code;
}

// ------------------------------------------------------------------ against the loopback server

class HttpTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // The fixed seed gives the same bytes on each run. Random bytes include NULs and line
        // ends, so a reader that treats a body as text fails, and the odd 17 bytes keep the size
        // off any round buffer boundary.
        std::mt19937 gen(11);
        big_.resize(1024 * 1024 + 17);
        for (char& c : big_) c = static_cast<char>(gen());
        small_ = big_.substr(0, 3000);
        vxtest::write_file(files_.file("big"), big_);
        vxtest::write_file(files_.file("small"), small_);
        vxtest::write_file(files_.file("empty"), "");
        server_ = vxtest::LoopbackServer::python("http_server.py", {files_.path()});
        port_ = server_->port();
        ASSERT_GT(port_, 0);
    }

    zu_str url(const std::string& path) { return vxtest::loopback_url(port_, path).c_str(); }

    // Declared before server_, so it is destroyed after it: the folder outlives the server that
    // reads from it. It is also apart from the working folder, where getFile puts its copies.
    vxtest::TempDir files_;
    std::string big_, small_;
    Server server_;
    int port_ = 0;
};

struct BodyCase {
    const char* file;
    const char* query;
};

// GoogleTest finds this by argument lookup and prints the file and query of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.file << "?" << c.query; }

class HttpBodies : public HttpTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpBodies, FetchedBytesEqualTheServedFile) {
    const BodyCase& c = GetParam();
    std::string expected = vxtest::read_file(files_.file(c.file));
    zu_str u = url(std::string("/file/") + c.file + "?" + c.query);
    {
        zu_HttpConnection h;
        zuSelfCleaningRamFile body(0, 4 << 20);
        EXPECT_EQ(0, h.get(u, &body));
        EXPECT_EQ(200, h.status());
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not a megabyte of
        // binary data.
        EXPECT_TRUE(expected == stored(body)) << stored(body).size() << " of " << expected.size();
    }
    {
        zu_HttpConnection h;
        EXPECT_EQ(0, h.getFile(u, "fetched"));
        EXPECT_TRUE(expected == vxtest::read_file("fetched"));
        // A second comparison by an outside program, which does not depend on read_file being
        // right.
        vxtest::ChildResult cmp = vxtest::run_child({"cmp", "fetched", files_.file(c.file)});
        EXPECT_EQ(0, cmp.status) << cmp.out;
    }
}

// The modes are the three ways the end of a body is marked: a length, the closing of the
// connection, and chunks. The empty file goes through all three because a reader may there wait
// for a first byte that never comes.
const BodyCase kBodies[] = {
    {"big", "mode=length"},
    {"big", "mode=plain"},
    {"big", "mode=chunked"},
    {"big", "mode=chunked&chunk=65536"},
    {"small", "mode=length&lower=1"},
    {"small", "mode=chunked&lower=1"},
    // Header, body and chunk-size lines split over many reads.
    {"small", "mode=length&hpiece=5&pause=2&piece=500"},
    {"small", "mode=plain&piece=700&pause=2"},
    {"small", "mode=chunked&chunk=100&ext=1&trailer=1&piece=13&pause=1"},
    {"small", "mode=chunked&chunk=1000&ext=1&hpiece=3&pause=1&piece=3"},
    {"empty", "mode=length"},
    {"empty", "mode=plain"},
    {"empty", "mode=chunked"},
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpBodies, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<BodyCase>& i) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ from each other, so "big" with "mode=length" becomes
                             // "big_mode_length". Two cases that differ only in punctuation would
                             // collide.
                             std::string n = std::string(i.param.file) + "_" + i.param.query;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST_F(HttpTest, HeaderFacts) {
    // One connection serves all three fetches, so facts from an earlier answer must not linger:
    // the length goes from -1, meaning none was given, to 3000.
    zu_HttpConnection h;
    zuSelfCleaningRamFile body;
    ASSERT_EQ(0, h.get(url("/file/small?mode=plain"), &body));
    EXPECT_FALSE(h.keepAlive());  // "Connection: close"
    EXPECT_EQ(-1, h.contentLength());
    ASSERT_EQ(0, h.get(url("/file/small?mode=length"), &body));
    EXPECT_TRUE(h.keepAlive());
    EXPECT_EQ(3000, h.contentLength());
    EXPECT_FALSE(h.chunked());
    ASSERT_EQ(0, h.get(url("/file/small?mode=chunked&lower=1"), &body));
    EXPECT_TRUE(h.chunked());
}

TEST_F(HttpTest, OddAndMalformedAnswers) {
    // The body is checked for failed fetches too. A fault in the header stores nothing, but
    // "chunk-without-line-end" returns -6 with "hello" already stored, so an error code does not
    // mean the stream is untouched.
    struct {
        const char* name;
        int code;
        const char* body;
    } cases[] = {
        {"dup-length", -6, ""},
        {"same-length-twice", 0, "hello"},
        {"bad-length", -6, ""},
        {"bad-status", -6, ""},
        {"no-status", -6, ""},
        {"not-http", -6, ""},
        {"nul-first", -6, ""},
        {"big-header", -6, ""},
        {"lf-only", 0, "hello"},
        {"http10-close", 0, "body"},
        {"length-then-more", 0, "abc"},
        {"chunked-wins", 0, "ok"},
        {"bad-chunk-size", -6, ""},
        {"chunk-without-line-end", -6, "hello"},
        {"chunk-size-blank-ext", 0, "hello"},
        {"chunk-no-trailer-end", 0, "hello"},
        {"no-content", 0, ""},  // no body, and no wait for the server to close
        {"header-spaces", 0, "hello"},
        {"location-after-length", 0, "body"},
    };
    for (const auto& c : cases) {
        zu_HttpConnection h;
        zuSelfCleaningRamFile body;
        EXPECT_EQ(c.code, h.get(url(std::string("/raw/") + c.name), &body)) << c.name;
        EXPECT_EQ(c.body, stored(body)) << c.name;
    }
}

TEST_F(HttpTest, Redirects) {
    // The two calls differ on a redirect that is not followed: get returns 0 with that answer's
    // body, while getFile returns the status, such as 301. Statuses 404 and 500 come back from
    // both, and the body of the 500 is not stored. "/redirect/5" is followed to 4, 3, 2 and 1,
    // which makes four steps, so the body that arrives is that of "/redirect/1".
    struct {
        const char* path;
        int get_code;
        const char* get_body;
        int file_code;
    } cases[] = {
        {"/redirect/1", 0, "arrived", 0},
        {"/redirect/4", 0, "arrived", 0},
        // The fifth in a row is not followed: its own answer comes back.
        {"/redirect/5", 0, "redirect 1", 301},
        {"/redirect/4?rel=1", 0, "arrived", 0},
        {"/redirect/5?rel=1", 0, "redirect 1", 301},
        {"/redirect/3?scheme=1", 0, "arrived", 0},
        {"/redirect/3?upper=1", 0, "arrived", 0},
        {"/status/404", 404, "", 404},
        {"/status/302?body=moved", 0, "moved", 302},
        {"/status/301?location=ftp://x/&body=elsewhere", 0, "elsewhere", 301},
        {"/status/500?body=x", 500, "", 500},
    };
    for (const auto& c : cases) {
        zu_HttpConnection h;
        zuSelfCleaningRamFile body;
        EXPECT_EQ(c.get_code, h.get(url(c.path), &body)) << c.path;
        EXPECT_EQ(c.get_body, stored(body)) << c.path;
        EXPECT_EQ(c.file_code, h.getFile(url(c.path), "out")) << c.path;
        // The file is compared only after success; what a failed getFile leaves in "out" is not
        // pinned down here.
        if (c.file_code == 0) {
            EXPECT_EQ(c.get_body, vxtest::read_file("out")) << c.path;
        }
    }
    zu_HttpConnection text;
    // The starting text shows that getString appends to its target and does not replace it.
    zu_str arrived("redirected and ");
    EXPECT_EQ(0, text.getString(url("/redirect/2"), &arrived));
    EXPECT_STREQ("redirected and arrived", arrived.c_str());

    // The count starts again after an answer that is not followed.
    zu_HttpConnection h;
    zuSelfCleaningRamFile body;
    EXPECT_EQ(0, h.get(url("/redirect/5"), &body));
    zuSelfCleaningRamFile again;
    // This needs all four steps, so a count carried over from the fetch before would stop it short
    // of "arrived".
    EXPECT_EQ(0, h.get(url("/redirect/4"), &again));
    EXPECT_EQ("arrived", stored(again));
}

TEST_F(HttpTest, RequestLineAndHeaders) {
    zu_HttpConnection h;
    zu_str text;
    // The line break in this URL would start a header of its own if it were sent raw; escaped, it
    // stays within the request line.
    ASSERT_EQ(0, h.getString(url("/echo/a b\r\nX: y"), &text));
    std::string port = std::to_string(port_);
    std::string seen = text.c_str();
    EXPECT_EQ(0u, seen.find("GET /echo/a%20b%0D%0AX:%20y HTTP/1.1\r\n")) << seen;
    // The echoed text keeps "\r\n" after the request line but has a bare "\n" after the headers,
    // hence the different endings in these searches.
    EXPECT_NE(std::string::npos, seen.find("Host: 127.0.0.1:" + port + "\n")) << seen;
    EXPECT_NE(std::string::npos, seen.find("User-Agent: vnl\n")) << seen;
    // The request line holds "X:%20y", so "X: y" with a real blank could only come from an
    // injected header.
    EXPECT_EQ(std::string::npos, seen.find("X: y")) << seen;

    // An empty agent drops the whole header line; it does not send one with an empty value.
    h.setUserAgent("");
    zu_str bare;
    ASSERT_EQ(0, h.getString(url("/echo"), &bare));
    EXPECT_EQ(std::string::npos, std::string(bare.c_str()).find("User-Agent")) << bare.c_str();
}

// The default port can only be tested on the real port 80, which often needs privileges or is
// taken, so the test brings its own listener and skips when it cannot have the port.
TEST(HttpHost, PortEightyIsLeftOutOfTheHostHeader) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(80);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        GTEST_SKIP() << "port 80 of loopback is not free here";
    }
    timeval bound{kBoundMs / 1000, 0};  // the accept and reads below give up then
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The socket already listens, so a client that connects before this thread reaches accept
    // waits in the backlog. The captures are by value, and the receive limits let the thread end
    // even if no client comes.
    std::future<std::string> request = std::async(std::launch::async, [listener, bound] {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string text;
        char buf[1024];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers.
        while (c >= 0 && text.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = recv(c, buf, sizeof buf, 0);
            if (r <= 0) break;
            text.append(buf, static_cast<size_t>(r));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // The size less one leaves out the literal's closing NUL, and MSG_NOSIGNAL turns a
        // vanished client into an error return instead of a SIGPIPE that would kill the test
        // process.
        if (c >= 0) send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
        if (c >= 0) ::close(c);
        return text;
    });
    zu_HttpConnection h;
    zu_str body;
    EXPECT_EQ(0, h.getString("127.0.0.1/x", &body));
    EXPECT_STREQ("ok", body.c_str());
    ASSERT_EQ(std::future_status::ready, request.wait_for(std::chrono::milliseconds(kBoundMs)));
    // The request is compared whole, so this also fixes the order of the headers and that nothing
    // else is sent.
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vnl\r\n\r\n", request.get());
    ::close(listener);
}

TEST_F(HttpTest, BodiesThatEndEarlyAreErrors) {
    for (const char* path : {"/short", "/short?mode=chunked"}) {
        zu_HttpConnection h;
        zuSelfCleaningRamFile body;
        // The return code is what tells a cut body from a whole one, since part of it may have
        // been stored by then.
        EXPECT_EQ(-6, h.get(url(path), &body)) << path;
        EXPECT_EQ(-6, h.getFile(url(path), "out")) << path;
    }
}

TEST_F(HttpTest, SilentServersMeetTheTimeLimit) {
    for (const char* path : {"/silent", "/silent-body"}) {
        zu_HttpConnection h;
        // The first limit is for connecting, the second for waiting on data. Only the second is
        // short, so it is the silence after the connection that ends the fetch.
        h.setTimeouts(kBoundMs, 300);
        zuSelfCleaningRamFile body;
        EXPECT_EQ(-6, h.get(url(path), &body)) << path;
    }
}


// A server that keeps bytes coming, one every 50 ms, for 10 s or more: a
// fetch ends at its deadline all the same.
TEST_F(HttpTest, AWholeFetchMeetsItsDeadline) {
    const char* paths[] = {
        "/drip?bytes=200",
        "/drip?bytes=200&mode=plain",
        "/drip?bytes=200&mode=chunked",
        "/drip?bytes=10&head=1",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        zu_HttpConnection h;
        // No gap between bytes is much longer than 50 ms, so it takes a limit on the whole fetch
        // to end it: 200 bytes need about 10 s against the 500 ms allowed. The code alone proves
        // the cut, as a fetch left to finish would return 0.
        h.setDeadline(500);
        zuSelfCleaningRamFile body;
        EXPECT_EQ(-6, h.get(url(path), &body));
        EXPECT_EQ(-6, h.getFile(url(path), "out"));
        zu_str text;
        EXPECT_EQ(-6, h.getString(url(path), &text));
    }
    zu_HttpConnection h;
    h.setDeadline(500);
    // Here the header itself drips, so the deadline has to cover the wait for the header, and for
    // post as well.
    EXPECT_EQ(-6, h.post(url("/drip?bytes=10&head=1"), nullptr, "x", nullptr));
    // Without a deadline the fetch waits for the whole body.
    zu_HttpConnection patient;
    // Zero switches the deadline off; it does not mean "expire at once".
    patient.setDeadline(0);
    zu_str text("body:");
    EXPECT_EQ(0, patient.getString(url("/drip?bytes=5&every=1"), &text));
    EXPECT_STREQ("body:ddddd", text.c_str());
}

// getString holds at most its cap in memory: a longer body, even one that
// comes slowly and without a length, is a failed fetch.
TEST_F(HttpTest, InMemoryFetchesStopAtTheirCap) {
    EXPECT_EQ(64u << 20, zu_HttpConnection().maxStringBytes());
    const std::string letters(3000, 'l');  // a text reads up to its first NUL
    vxtest::write_file(files_.file("letters"), letters);
    // The cap is inclusive and counts only the body: 3000 letters pass a cap of 3000 although the
    // text already holds the 7 characters of "before:", and fail at 2999. A cap of 0 still admits
    // an empty body. On failure nothing is appended, so the text reads as it did before the call.
    struct {
        const char* path;
        uint32_t cap;
        int code;
        std::string body;  // appended after "before:"
    } cases[] = {
        {"/file/letters?mode=length", 3000, 0, letters},
        {"/file/letters?mode=plain", 3000, 0, letters},
        {"/file/letters?mode=length", 2999, -1, ""},
        {"/file/letters?mode=chunked&chunk=100", 2999, -1, ""},
        {"/file/empty?mode=length", 0, 0, ""},
        // 4 MB at 4 KiB every 5 ms: 5 s or more if it were taken whole.
        {"/drip?bytes=4000000&piece=4096&every=5&mode=plain", 65536, -1, ""},
        {"/drip?bytes=4000000&piece=4096&every=5&mode=chunked", 65536, -1, ""},
        {"/drip?bytes=4000000&piece=4096&every=5", 65536, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        zu_HttpConnection h;
        h.setMaxStringBytes(c.cap);
        zu_str text("before:");
        EXPECT_EQ(c.code, h.getString(url(c.path), &text));
        EXPECT_TRUE("before:" + c.body == text.c_str()) << text.length();
    }
}

// A stream that raises on every write, as a RAM file grown past its limit
// does.
class RaisingStream : public zu_file {
public:
    int read(void*, unsigned) override { return 0; }
    int write(const void*, unsigned) override { zu_error_at("zumin/memory/malloc4", 34)("out of memory"); }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }
};

// A text that cannot grow, as one past the longest text cannot.
class FullText : public zu_str {
public:
    using zu_str::zu_str;
    // The check comes before the base call, so a refused append leaves the text whole. With
    // "text:" already 5 long, adding more than 5 characters raises.
    void append_n(const char* p, int n) override {
        if (length() + n > 10) zu_error_at("zumin/memory/malloc4", 34)("out of memory");
        zu_str::append_n(p, n);
    }
};

TEST_F(HttpTest, FetchesIntoMemoryRaiseNothing) {
    // Counted before the connection exists, as the base for the leak check at the end.
    int before = vxtest::open_descriptor_count();
    zu_HttpConnection h;
    RaisingStream raising;
    int code = 0;
    EXPECT_NO_THROW(code = h.get(url("/file/small"), &raising));
    // The error raised by the stream is caught within the fetch and comes back as -1, so callers
    // need no handler around it.
    EXPECT_EQ(-1, code);
    FullText text("text:");
    EXPECT_NO_THROW(code = h.getString(url("/file/small"), &text));
    EXPECT_EQ(-1, code);
    EXPECT_STREQ("text:", text.c_str());
    // The connection was let go each time and the next fetch works.
    zu_str next;
    EXPECT_EQ(0, h.getString(url("/echo"), &next));
    EXPECT_EQ(0u, std::string(next.c_str()).find("GET /echo HTTP/1.1\r\n")) << next.c_str();
    // The connection object is still alive here, so equal counts mean that the fetches closed
    // their own sockets and did not leave that to the destructor.
    EXPECT_EQ(before, vxtest::open_descriptor_count());
}

TEST_F(HttpTest, ConnectFailures) {
    {
        vxtest::FullBacklog full;
        zu_HttpConnection h;
        // A full backlog leaves the connect hanging, so the 300 ms limit has to end it; the closed
        // port further down refuses at once. Both give -5. The listener must stay in scope during
        // the call.
        h.setTimeouts(300, kBoundMs);
        EXPECT_EQ(-5, h.open(vxtest::loopback_url(full.port, "/").c_str()));
    }
    int closed_port = vxtest::free_tcp_port();
    zu_HttpConnection h;
    zuSelfCleaningRamFile body;
    EXPECT_EQ(-5, h.get(vxtest::loopback_url(closed_port, "/").c_str(), &body));
    EXPECT_EQ(-5, h.getFile(vxtest::loopback_url(closed_port, "/").c_str(), "out"));
    // A host name no lookup may take (longer than any name) is not resolved.
    EXPECT_EQ(-8, h.get(("http://" + std::string(300, 'h') + "/").c_str(), &body));
    EXPECT_EQ(-7, h.get("http://bad host/", &body));
    EXPECT_EQ(-1, h.get(url("/file/small"), nullptr));
    // A local file that cannot be created gives a positive 1, apart from the negative network
    // codes and from any HTTP status.
    EXPECT_EQ(1, h.getFile(url("/file/small"), "no/such/folder/file"));
    // No connection is open after the failures above, so both low-level reads must return -5 at
    // once instead of waiting.
    EXPECT_EQ(-5, h.readResponseHeader());
    char buf[4];
    EXPECT_EQ(-5, h.readRaw(buf, 4));
}

TEST_F(HttpTest, CloseFromAnotherThreadEndsARunningRequest) {
    int before = vxtest::open_descriptor_count();
    {
        zu_HttpConnection h;  // default limits: only the close ends the wait
        std::atomic<pid_t> thread{0};
        // Declared after the connection and the thread id that the task uses by reference. A
        // future from std::async waits for its task when destroyed, and it is destroyed first, so
        // the task cannot outlive either of them.
        std::future<int> result = std::async(std::launch::async, [&] {
            // The kernel's thread id is needed, as that is the name of the thread's folder under
            // /proc; std::thread::id would not do.
            thread = static_cast<pid_t>(syscall(SYS_gettid));
            zuSelfCleaningRamFile body;
            return h.get(url("/silent"), &body);
        });
        ASSERT_TRUE(server_->wait_for("SILENT\n"));  // the request arrived
        while (thread.load() == 0) std::this_thread::yield();
        // Wait until the request sleeps in its wait for the answer.
        std::string path = "/proc/self/task/" + std::to_string(thread.load()) + "/syscall";
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        bool polling = false;
        // The file begins with the number of the system call the thread is blocked in, or with a
        // word when it is running, which fails to parse and leaves polling false. It is opened
        // afresh each round to get the current state. Closing before the thread sleeps would test
        // a different moment from the one meant here.
        while (!polling && std::chrono::steady_clock::now() < until) {
            std::ifstream in(path);
            long nr = -1;
            polling = (in >> nr) && (nr == SYS_poll || nr == SYS_ppoll);
            std::this_thread::yield();
        }
        ASSERT_TRUE(polling);
        h.close();
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(kBoundMs)));
        // The interrupted request reports a read error, as a lost connection would, and does not
        // hang or return 0.
        EXPECT_EQ(-6, result.get());
    }
    EXPECT_EQ(before, vxtest::open_descriptor_count());
}

TEST_F(HttpTest, Post) {
    zu_HttpConnection h;
    zu_str out("reply:");
    zu_str extra("X-Extra: 1");
    // The extra header is given without a line end, and the reply is appended to what the text
    // holds. Both may be null, as the next calls show.
    EXPECT_EQ(0, h.post(url("/echo"), &extra, "a=1&b=two", &out));
    EXPECT_STREQ("reply:a=1&b=two", out.c_str());
    EXPECT_EQ(404, h.post(url("/status/404"), nullptr, "x", nullptr));
    // Unlike get, post does not follow a redirect; it reports one with a code of its own.
    EXPECT_EQ(-10, h.post(url("/redirect/1"), nullptr, "x", nullptr));
    EXPECT_EQ(-5, h.post(vxtest::loopback_url(vxtest::free_tcp_port(), "/").c_str(), nullptr, "x", nullptr));
}

TEST_F(HttpTest, PutFileAsTheStandardLibraryParsesIt) {
    std::string data = big_.substr(0, 50000);
    vxtest::write_file("upload.bin", data);
    // The expected hash is worked out by a separate Python process from the file on disk, so it
    // owes nothing to the code under test.
    std::string sha = vxtest::run_child({"python3", "-c",
                                         "import hashlib,sys; "
                                         "print(hashlib.sha256(open('upload.bin','rb').read()).hexdigest())"})
                          .out;
    // Drops the line end that print adds. If the child printed nothing, the search gives npos,
    // adding one wraps to 0, and the string is simply emptied.
    sha.erase(sha.find_last_not_of("\n") + 1);
    zu_HttpConnection h;
    zu_str answer = h.putFile(url("/upload"), "unused", data.data(), static_cast<unsigned>(data.size()),
                              "up load.bin");
    // The server answers with the field name, file name, size and hash it parsed, so the match
    // shows that 50000 binary bytes passed through the form encoding unchanged.
    EXPECT_EQ("myfile|up load.bin|50000|" + sha, std::string(answer.c_str()));
    // A quote or line break in the name cannot end the field.
    answer = h.putFile(url("/upload"), "unused", "ab", 2, "a\"b\r\nc.bin");
    // The quote becomes %22 and the line break %0D%0A, whereas the blank in the name above went
    // out as it was. Only the start is compared, leaving the hash of "ab" out.
    EXPECT_EQ(0u, std::string(answer.c_str()).find("myfile|a%22b%0D%0Ac.bin|2|")) << answer.c_str();

    // putFile has no return code: a failure is a sentence in the place of the server's answer, so
    // callers can tell the two apart only by the text, and these wordings are part of what they
    // rely on.
    EXPECT_STREQ("Server tried to redirect on putFile. Not supported",
                 h.putFile(url("/redirect/1"), "", "x", 1, "x").c_str());
    EXPECT_STREQ("Got return status 500; quitting", h.putFile(url("/status/500"), "", "x", 1, "x").c_str());
    EXPECT_STREQ("Couldn't open connection to server",
                 h.putFile(vxtest::loopback_url(vxtest::free_tcp_port(), "/").c_str(), "", "x", 1, "x").c_str());
}

} // namespace
