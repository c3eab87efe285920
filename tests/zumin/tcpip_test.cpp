/*
 * Exercises the TCP/IP layer on real sockets, nearly all over loopback, and asks Python's socket
 * module for a second opinion on name lookups. A fixture gives its tests a fresh protocol object,
 * which makes sockets, addresses and socket sets that the tests own through unique_ptr. The
 * cancellation cases start a call on a second thread, watch /proc until that thread sleeps in the
 * expected system call, and only then cancel, so that the blocked path is the one tested. The
 * print target and the descriptor count are shared by the whole process, so tests in one process
 * must not overlap.
 */
#include "zumin/tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_servers.h"
#include "tests/support/sandbox.h"
#include "zumin/proxy.h"

namespace {

using Sock = std::unique_ptr<zu_tcpip_sock>;
using Addr = std::unique_ptr<zu_tcpip_address>;

// Upper bound in milliseconds for waits whose event should come much sooner. A passing test
// doesn't use it up; a lost event ends in a failure instead of a hang.
constexpr int kBoundMs = 30000;

// A null address becomes "(null)", so a failed lookup shows up as a text mismatch in the test
// output instead of a crash.
std::string text_of(zu_tcpip_address* a) { return a ? a->text().c_str() : "(null)"; }

// Runs the code in a python3 child and returns its output without trailing line ends, so that
// print() results compare directly. A non-zero exit is recorded as a failure together with the
// child's error output, but the text is still returned.
std::string python_says(const std::string& code) {
    vxtest::ChildResult r = vxtest::run_child({"python3", "-c", code});
    EXPECT_EQ(0, r.status) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The caller owns the new address. When it is used as a temporary, it lives until the end of the
// full expression, long enough for a connect call to read it.
Addr loopback(int port) {
    static const uint8_t ip[4] = {127, 0, 0, 1};
    return Addr(new zu_tcpip_address(ip, port));
}

// Captures what the base library prints while it lives.
class PrintCapture {
public:
    // Saves the global print target before replacing it. The destructor puts it back, so captures
    // must end in the reverse order of their creation.
    PrintCapture() : old_(zu_print_target) { zu_print_target = &ram_; }
    ~PrintCapture() { zu_print_target = old_; }
    // The write position gives the length, so the text needs no terminating zero in the memory
    // file.
    std::string text() { return std::string(ram_.memory_at(0), ram_.tell()); }

private:
    zuSelfCleaningRamFile ram_;
    zu_file* old_;
};

class TcpipTest : public ::testing::Test {
protected:
    // A new protocol for each test keeps changes to it, such as setting closed, from reaching the
    // next test.
    void SetUp() override { protocol_.reset(zu_tcpip_protocol_new(nullptr, nullptr)); }

    // A listening stream socket on a free port, and that port.
    Sock listener(int* port) {
        Sock s(protocol_->listen(0, 0, zu_tcpip_sock::kStream, nullptr));
        EXPECT_TRUE(s);
        // The system picks the port while binding, so the number can only be read back from the
        // socket afterwards.
        Addr local(s->local_address());
        *port = local->port();
        return s;
    }

    // A connected pair: client (blocking) and the accepted server end.
    void pair(Sock* client, Sock* server) {
        int port;
        // The listener is local and closes when the helper returns. The accepted connection has
        // its own descriptor and lives on.
        Sock l = listener(&port);
        Addr to = loopback(port);
        // One thread can connect first and accept later, because the kernel completes the
        // handshake through the listener's backlog.
        client->reset(protocol_->connect(to.get(), zu_tcpip_sock::kStream, true, 0, 0));
        ASSERT_TRUE(*client);
        zu_tcpip_sock* accepted = nullptr;
        ASSERT_TRUE(l->accept(&accepted));
        server->reset(accepted);
    }

    std::unique_ptr<zu_tcpip_protocol> protocol_;
};

// ------------------------------------------------------------------ flags

TEST(TcpipFlags, MapToAndFromPollEvents) {
    struct {
        int flags;
        int events;
    } to_poll[] = {{0, 0},
                   {ZU_READABLE, POLLIN},
                   {ZU_WRITABLE, POLLOUT},
                   {ZU_ERROR, POLLERR},
                   {ZU_READABLE | ZU_WRITABLE | ZU_ERROR, POLLIN | POLLOUT | POLLERR}};
    for (const auto& c : to_poll) EXPECT_EQ(c.events, zu_flags_to_poll(c.flags)) << c.flags;

    struct {
        int revents;
        int flags;
    } from_poll[] = {
        {0, 0},
        {POLLIN, ZU_READABLE},
        {POLLOUT, ZU_WRITABLE},
        {POLLERR, ZU_ERROR},
        {POLLPRI, 0},
        // A hang-up alone still reaches the owner, as readable and error.
        {POLLHUP, ZU_READABLE | ZU_ERROR},
        {POLLHUP | POLLOUT, ZU_READABLE | ZU_WRITABLE | ZU_ERROR},
        {POLLNVAL, ZU_ERROR},
        {POLLIN | POLLOUT | POLLERR, ZU_READABLE | ZU_WRITABLE | ZU_ERROR},
    };
    for (const auto& c : from_poll) EXPECT_EQ(c.flags, zu_poll_to_flags(c.revents)) << c.revents;
}

// ------------------------------------------------------------------ addresses

TEST_F(TcpipTest, DottedAddressesResolveWithoutLookupAndPrintTheSame) {
    const char* cases[] = {"127.0.0.1", "10.1.2.3", "255.255.255.255", "0.0.0.0", "192.168.100.200"};
    for (const char* text : cases) {
        Addr a(protocol_->resolve(text, -1, 0));
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(text, text_of(a.get()));
        EXPECT_EQ(0, a->port());
        EXPECT_EQ(nullptr, a->host_name());
        uint8_t bytes[4];
        // The plain function must agree with the protocol's resolver byte for byte, first octet
        // first.
        ASSERT_TRUE(zu_resolve_ipv4(text, bytes));
        EXPECT_EQ(0, memcmp(bytes, a->ip(), 4));
    }
}

TEST_F(TcpipTest, LocalhostResolvesAsPythonSays) {
    Addr a(protocol_->resolve("localhost", -1, 0));
    ASSERT_TRUE(a);
    // What localhost maps to depends on the machine, so the expected address is asked for and not
    // written down.
    EXPECT_EQ(python_says("import socket; print(socket.gethostbyname('localhost'))"), text_of(a.get()));
}

TEST_F(TcpipTest, TextsThatNameNoHostAreRefusedBeforeAnyLookup) {
    std::string cases[] = {"", "local host", "localhost\n", std::string("a\0b", 3), "tab\there",
                           std::string(256, 'a')};
    for (const std::string& c : cases) {
        // The explicit length carries the embedded zero byte through. As a C string, "a\0b" would
        // shrink to "a", which could be a host name. The 256 letters are over the 255 bytes that a
        // DNS name may take.
        zu_str name(c.data(), static_cast<int>(c.size()));
        EXPECT_EQ(nullptr, Addr(protocol_->resolve(name, -1, 0))) << c;
    }
}

TEST(TcpipAddress, ValueOperations) {
    const uint8_t ip[4] = {192, 168, 1, 20};
    zu_tcpip_address a(ip, 4662);
    EXPECT_EQ(4662, a.port());
    // 4662 is 0x1236: 0x12 * 256 + 0x36 = 4608 + 54. The high byte comes first.
    EXPECT_EQ(0x12, a.port_bytes()[0]);  // network order
    EXPECT_EQ(0x36, a.port_bytes()[1]);
    // The octets 192, 168, 1 and 20 are 0xC0, 0xA8, 0x01 and 0x14, read here from the lowest byte
    // upwards.
    EXPECT_EQ(0x1401A8C0u, a.raw_ipv4());  // lowest byte is the first octet
    zu_tcpip_address b;
    b.set_raw_ipv4(0x1401A8C0u);
    b.set_port(1);
    EXPECT_TRUE(a.same_ip(&b));  // ports are not compared
    EXPECT_TRUE(b.same_ip(&a));
    // 0x14 becomes 0x15 in the top byte, so the last octet changes from 20 to 21 and the addresses
    // differ in that octet alone.
    b.set_raw_ipv4(0x1501A8C0u);
    EXPECT_FALSE(a.same_ip(&b));
    EXPECT_FALSE(a.same_ip(nullptr));

    Addr c(a.clone());
    EXPECT_EQ("192.168.1.20", text_of(c.get()));
    EXPECT_EQ(4662, c->port());
    zuSelfCleaningRamFile out;
    // The four raw octets are written, not the dotted text, and the answer is the number of bytes.
    EXPECT_EQ(4, a.write_ip(&out));
    ASSERT_EQ(4u, out.tell());
    EXPECT_EQ(0, memcmp(out.memory_at(0), ip, 4));
}

TEST(TcpipAddress, ReverseLookupAsPythonSays) {
    zu_tcpip_address a;
    a.set_raw_ipv4(0x0100007Fu);
    // Python prints an empty line when the lookup raises an OSError. With the line end stripped,
    // an empty result means that the address has no name, and then print_host_name must answer
    // false and write nothing.
    std::string expected = python_says(
        "import socket\ntry:\n print(socket.gethostbyaddr('127.0.0.1')[0])\nexcept OSError:\n print('')");
    zuSelfCleaningRamFile out;
    bool named = a.print_host_name(&out);
    EXPECT_EQ(!expected.empty(), named);
    EXPECT_EQ(expected, std::string(out.memory_at(0), out.tell()));
}

TEST(TcpipAddress, LocalHostInformationWhenTheHostsFileNamesThisMachine) {
    char name[256] = {};
    // The array starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it is cut short.
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    std::ifstream hosts("/etc/hosts");
    std::string line;
    bool listed = false;
    while (std::getline(hosts, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;  // the address
        // Blank lines and comment lines are passed over, and so are addresses with a colon: those
        // are IPv6, while the checks below compare IPv4 addresses.
        if (word.empty() || word[0] == '#' || word.find(':') != std::string::npos) continue;
        while (words >> word) listed = listed || word == name;
    }
    if (!listed) GTEST_SKIP() << "this machine's name would need a lookup off the machine";
    // Both sides take the first IPv4 address found for the machine's own name, so the order of the
    // list counts too.
    std::string expected = python_says(
        "import socket; n, a, ips = socket.gethostbyname_ex(socket.gethostname()); print(ips[0])");
    zu_tcpip_protocol p(nullptr);
    zu_host_info info;
    p.local_addresses(&info);
    ASSERT_GE(info.address_count, 1);
    EXPECT_FALSE(info.host_name.is_empty());
    EXPECT_EQ(expected, text_of(info.addresses[0]));
    EXPECT_EQ(0, info.addresses[0]->port());
    uint8_t raw[16];
    ASSERT_TRUE(zu_local_host_address(raw));
    sockaddr_in s;
    // The raw bytes hold a whole sockaddr_in. Copying them into a real one avoids reading a byte
    // array through a pointer of another type, which could also be misaligned.
    memcpy(&s, raw, sizeof s);
    EXPECT_EQ(AF_INET, s.sin_family);
    EXPECT_EQ(0, memcmp(&s.sin_addr, info.addresses[0]->ip(), 4));
}

// ------------------------------------------------------------------ streams

TEST_F(TcpipTest, ProtocolBasics) {
    EXPECT_STREQ("TCP/IP", protocol_->name());
    EXPECT_EQ(0, protocol_->reserved_a());
    EXPECT_EQ(0, protocol_->reserved_b());
    EXPECT_EQ(zu_proxy_settings::kNone, protocol_->settings()->type);
    std::unique_ptr<zu_socket_set> set(protocol_->new_socket_set());
    EXPECT_EQ(0, set->poll(-1));  // a set that never had an entry answers at once

    // Once closed, the protocol refuses every request below, even a dotted address that would need
    // no lookup.
    protocol_->closed = true;
    Addr a = loopback(1);
    EXPECT_EQ(nullptr, Addr(protocol_->resolve("127.0.0.1", -1, 0)));
    EXPECT_EQ(nullptr, Sock(protocol_->connect(a.get(), 1, true, 0, 0)));
    EXPECT_EQ(nullptr, Sock(protocol_->listen(0, 0, 1, nullptr)));
}

TEST_F(TcpipTest, ReadWriteAndTheEndOfTheStream) {
    Sock client, server;
    pair(&client, &server);
    Addr peer(server->remote_address());
    Addr local(client->local_address());
    ASSERT_TRUE(peer);
    // The server's remote end is the client's local end, so both must name the same port.
    EXPECT_EQ(local->port(), peer->port());
    EXPECT_EQ("127.0.0.1", text_of(peer.get()));

    EXPECT_EQ(5, client->write("hello", 5));
    ASSERT_EQ(ZU_READABLE, server->wait(ZU_READABLE, kBoundMs, nullptr));
    char buf[16];
    EXPECT_EQ(5, server->read(buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));

    server->set_blocking(false);
    EXPECT_FALSE(server->blocking());
    // On a non-blocking stream, 0 means that nothing has come yet, and -1, further down, means
    // that the stream is over. The at_end checks after each read keep the two cases apart.
    EXPECT_EQ(0, server->read(buf, sizeof buf));  // nothing waiting
    EXPECT_FALSE(server->at_end());
    EXPECT_EQ(0, server->wait(ZU_READABLE, 0, nullptr));  // no wait, nothing there
    EXPECT_EQ(ZU_WRITABLE, server->wait(ZU_WRITABLE, 0, nullptr));
    // A stream has no position, so seek, size and tell all answer 0, although five bytes have
    // already been read.
    EXPECT_EQ(0u, server->seek(3));
    EXPECT_EQ(0u, server->size());
    EXPECT_EQ(0u, server->tell());

    // Destroying the client closes its descriptor, and that is what the server sees as the end of
    // the stream.
    client.reset();
    ASSERT_NE(0, server->wait(ZU_READABLE, kBoundMs, nullptr));
    EXPECT_EQ(-1, server->read(buf, sizeof buf));  // the peer closed
    EXPECT_TRUE(server->at_end());
}

TEST_F(TcpipTest, UnconnectedSocketHasALocalAddressButNoRemoteOne) {
    zu_tcpip_sock s(zu_tcpip_sock::kStream);
    ASSERT_FALSE(s.error());
    // The system knows no peer for an unconnected socket. The local side can still be asked, and
    // shows the wildcard address.
    EXPECT_EQ(nullptr, Addr(s.remote_address()));
    Addr local(s.local_address());
    ASSERT_TRUE(local);
    EXPECT_EQ("0.0.0.0", text_of(local.get()));
}

TEST_F(TcpipTest, RefusedConnects) {
    int port;
    { Sock gone = listener(&port); }  // nothing listens there any more
    Addr to = loopback(port);
    // A blocking connect learns of the refusal before it returns, so no socket comes back.
    EXPECT_EQ(nullptr, Sock(protocol_->connect(to.get(), 1, true, 0, 0)));
    // Non-blocking: the wait for writability reports the failure.
    Sock s(protocol_->connect(to.get(), 1, false, 0, 0));
    ASSERT_TRUE(s);
    int flags = s->wait(ZU_WRITABLE | ZU_ERROR, kBoundMs, nullptr);
    // Linux reports a refused connect as writable and as an error at the same time. The test
    // therefore looks for the error bit, and rules out an answer of writability alone, which would
    // look like success.
    EXPECT_TRUE(flags & ZU_ERROR) << flags;
    EXPECT_NE(ZU_WRITABLE, flags);
}

TEST_F(TcpipTest, NonBlockingConnectBecomesWritable) {
    int port;
    Sock l = listener(&port);
    Addr to = loopback(port);
    Sock s(protocol_->connect(to.get(), 1, false, 0, 0));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->blocking());
    // No accept is needed: the handshake completes in the listener's backlog. The exact comparison
    // also shows that no error came along.
    EXPECT_EQ(ZU_WRITABLE, s->wait(ZU_WRITABLE | ZU_ERROR, 8000, nullptr));
    EXPECT_TRUE(Addr(s->remote_address()));
}

TEST_F(TcpipTest, ConnectWithOptionAndLocalPort) {
    int port;
    Sock l = listener(&port);
    // The port is chosen beforehand, so that the socket's local address can be compared with a
    // known number.
    int local_port = vxtest::free_tcp_port();
    Addr to = loopback(port);
    Sock s(protocol_->connect(to.get(), 1, true, zu_sockopt_reuse_address, local_port));
    ASSERT_TRUE(s);
    EXPECT_EQ(local_port, Addr(s->local_address())->port());
    // An option the system refuses deletes the socket.
    EXPECT_EQ(nullptr, Sock(protocol_->connect(to.get(), 1, true, 9999, 0)));
}

// ------------------------------------------------------------------ sets

TEST_F(TcpipTest, SetsGrowBy32AndReportEachSocket) {
    std::unique_ptr<zu_socket_set> set(protocol_->new_socket_set());
    linux_socket_set* raw = dynamic_cast<linux_socket_set*>(set.get());
    ASSERT_TRUE(raw);
    std::vector<Sock> sockets;
    for (int i = 0; i < 40; ++i) {
        sockets.emplace_back(new zu_tcpip_sock(zu_tcpip_sock::kDatagram));
        ASSERT_TRUE(sockets.back()->bind_port(0));
        sockets.back()->add_to_set(set.get(), ZU_READABLE);
    }
    EXPECT_EQ(40, raw->count());
    // Room is added 32 entries at a time: 40 sockets don't fit in 32, and the next step is 64.
    EXPECT_EQ(64, raw->capacity());
    sockets[5]->remove_from_set(set.get());
    EXPECT_EQ(39, raw->count());

    // A datagram to socket 7 and one to socket 5 (no longer in the set).
    for (int target : {7, 5}) {
        Addr to(sockets[target]->local_address());
        to->set_raw_ipv4(0x0100007Fu);
        EXPECT_EQ(1, sockets[0]->write_to("x", 1, to.get()));
    }
    // Waiting on each socket by itself makes sure that both datagrams have arrived before the set
    // is polled. A count of 1 then proves that socket 5 is left out, not merely late.
    ASSERT_TRUE(sockets[7]->wait(ZU_READABLE, kBoundMs, nullptr));
    ASSERT_TRUE(sockets[5]->wait(ZU_READABLE, kBoundMs, nullptr));
    EXPECT_EQ(1, set->poll(kBoundMs));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(i == 7 ? ZU_READABLE : 0, sockets[i]->ready_flags(set.get(), 7)) << i;
    EXPECT_EQ(0, sockets[7]->ready_flags(set.get(), ZU_WRITABLE));  // not asked
}

TEST_F(TcpipTest, RemovalsKeepEveryOtherMembersReadiness) {
    // The last entry moves into a freed slot: whatever is removed, each
    // member still finds its own readiness.
    std::unique_ptr<zu_socket_set> set(protocol_->new_socket_set());
    linux_socket_set* raw = dynamic_cast<linux_socket_set*>(set.get());
    std::vector<Sock> sockets;
    for (int i = 0; i < 10; ++i) {
        sockets.emplace_back(new zu_tcpip_sock(zu_tcpip_sock::kDatagram));
        ASSERT_TRUE(sockets.back()->bind_port(0));
        sockets.back()->add_to_set(set.get(), ZU_READABLE);
    }
    // By the rule above, removing 0 brings 9 into slot 0, removing 9 brings 8 there, and removing
    // 4 brings 7 into slot 4. The second removal of 4 finds nothing, so 10 - 3 = 7 entries remain.
    for (int gone : {0, 9, 4, 4}) sockets[gone]->remove_from_set(set.get());  // first, last, middle, again
    EXPECT_EQ(7, raw->count());
    sockets[9]->add_to_set(set.get(), ZU_READABLE);  // back, in another slot
    // Added twice, it stays until removed twice.
    sockets[3]->add_to_set(set.get(), ZU_READABLE);
    sockets[3]->remove_from_set(set.get());
    // 7 entries, plus 9 again, plus the second entry for 3, minus one of the two for 3, makes 8.
    EXPECT_EQ(8, raw->count());
    const std::vector<int> ready = {1, 3, 4, 9};
    for (int target : ready) {
        Addr to(sockets[target]->local_address());
        to->set_raw_ipv4(0x0100007Fu);
        EXPECT_EQ(1, sockets[0]->write_to("x", 1, to.get()));
        ASSERT_TRUE(sockets[target]->wait(ZU_READABLE, kBoundMs, nullptr));
    }
    EXPECT_EQ(3, set->poll(kBoundMs));  // 4 is not in the set
    for (int i = 0; i < 10; ++i) {
        const bool member = i != 0 && i != 4;
        const bool readable = member && (i == 1 || i == 3 || i == 9);
        EXPECT_EQ(readable ? ZU_READABLE : 0, sockets[i]->ready_flags(set.get(), 7)) << i;
    }
    // This takes out the remaining entry for 3. Its datagram is still unread, yet its flags must
    // now be 0. There is no poll in between, so 9 must keep the readiness found by the last one,
    // even if its entry moves.
    sockets[3]->remove_from_set(set.get());
    EXPECT_EQ(7, raw->count());
    EXPECT_EQ(0, sockets[3]->ready_flags(set.get(), 7));
    EXPECT_EQ(ZU_READABLE, sockets[9]->ready_flags(set.get(), 7));
}

TEST_F(TcpipTest, HungUpSocketsAlwaysReportTheError) {
    Sock client, server;
    pair(&client, &server);
    std::unique_ptr<zu_socket_set> set(protocol_->new_socket_set());
    client->add_to_set(set.get(), ZU_READABLE);
    // An idle connection has nothing to read, so whatever the next poll reports comes from the
    // cancel.
    EXPECT_EQ(0, set->poll(0));
    ASSERT_TRUE(client->cancel());
    // Shut down both ways: POLLHUP, which a set reports as readable and
    // error even to an owner that asked for writability only.
    ASSERT_EQ(1, set->poll(kBoundMs));
    EXPECT_EQ(ZU_READABLE | ZU_ERROR, client->ready_flags(set.get(), ZU_READABLE | ZU_ERROR));
    // The readable half of the hang-up is filtered out because it wasn't asked for. The error gets
    // through although it wasn't asked for either.
    EXPECT_EQ(ZU_ERROR, client->ready_flags(set.get(), ZU_WRITABLE));

    // A stale descriptor reports POLLNVAL: an error, not silence.
    int stale = 1000;
    // Confirms that the number isn't an open descriptor in this process, since the check below
    // depends on that.
    ASSERT_EQ(-1, fcntl(stale, F_GETFD));
    linux_socket_set direct;
    // A set used directly takes and reports poll events, not ZU_ flags, which is why the result is
    // converted before it is compared.
    direct.add(stale, POLLIN);
    ASSERT_EQ(1, direct.poll(0));
    EXPECT_EQ(ZU_ERROR, zu_poll_to_flags(direct.reported(stale)));
}

// ------------------------------------------------------------------ datagrams

TEST_F(TcpipTest, DatagramsOnLoopback) {
    Sock a(protocol_->listen(0, 0, zu_tcpip_sock::kDatagram, nullptr));
    Sock b(protocol_->listen(0, 0, zu_tcpip_sock::kDatagram, nullptr));
    ASSERT_TRUE(a && b);
    Addr to(b->local_address());
    to->set_raw_ipv4(0x0100007Fu);
    const char message[] = "\xE3\x01payload";
    // Two leading bytes and the seven letters of "payload" make 9. The terminating zero of the
    // array isn't sent.
    EXPECT_EQ(9, a->write_to(message, 9, to.get()));
    ASSERT_EQ(ZU_READABLE, b->wait(ZU_READABLE, kBoundMs, nullptr));
    char buf[3072];
    zu_tcpip_address* sender = nullptr;
    EXPECT_EQ(9, b->read_from(buf, sizeof buf, &sender));
    // read_from hands over a new address for the sender, and the caller must delete it.
    Addr from(sender);
    ASSERT_TRUE(from);
    EXPECT_EQ(0, memcmp(buf, message, 9));
    EXPECT_EQ(Addr(a->local_address())->port(), from->port());
    EXPECT_EQ("127.0.0.1", text_of(from.get()));
    b->set_blocking(false);
    // With nothing waiting, a datagram read answers -1, whereas a non-blocking stream read answers
    // 0. The sender pointer may be null when nobody wants the address.
    EXPECT_EQ(-1, b->read_from(buf, sizeof buf, nullptr));  // nothing waiting
}

TEST_F(TcpipTest, DatagramErrorIsDrainedSoThePollDoesNotSpin) {
    int closed_port;
    {
        // Binding and closing at once yields a port that was just free, so a datagram sent there
        // has no receiver.
        Sock gone(protocol_->listen(0, 0, zu_tcpip_sock::kDatagram, nullptr));
        closed_port = Addr(gone->local_address())->port();
    }
    Sock a(protocol_->listen(0, 0, zu_tcpip_sock::kDatagram, nullptr));
    std::unique_ptr<zu_socket_set> set(protocol_->new_socket_set());
    a->add_to_set(set.get(), ZU_READABLE | ZU_ERROR);
    Addr to = loopback(closed_port);
    // The send itself succeeds, because UDP learns only afterwards that nobody listens.
    EXPECT_EQ(1, a->write_to("x", 1, to.get()));
    // The port-unreachable answer arrives as an error on the error queue.
    ASSERT_EQ(1, set->poll(kBoundMs));
    EXPECT_EQ(ZU_ERROR, a->ready_flags(set.get(), ZU_READABLE | ZU_ERROR));
    // The test reads nothing between the two polls, so the error must have been cleared by the
    // poll or by ready_flags. Otherwise it would stay pending and wake every later poll at once.
    EXPECT_EQ(0, set->poll(0));  // drained: the next round sees nothing
}

// ------------------------------------------------------------------ cancel

TEST_F(TcpipTest, CancelOfAnIdleSocket) {
    Sock client, server;
    pair(&client, &server);
    EXPECT_TRUE(client->cancel());
    EXPECT_TRUE(client->closed());
    EXPECT_FALSE(client->cancel());  // nothing left to cancel
    {
        PrintCapture capture;
        // After a cancel, a wait answers 0 although there is a limit left to wait for, and prints
        // its reason.
        EXPECT_EQ(0, client->wait(ZU_WRITABLE, kBoundMs, nullptr));
        EXPECT_EQ("select canceled\n", capture.text());
    }
    char buf[4];
    EXPECT_EQ(-1, client->read(buf, 4));
    EXPECT_EQ(-1, client->write("x", 1));
    // The peer sees the connection end at once.
    ASSERT_NE(0, server->wait(ZU_READABLE, kBoundMs, nullptr));
    EXPECT_EQ(-1, server->read(buf, 4));
    EXPECT_TRUE(server->at_end());

    int port;
    Sock l = listener(&port);
    EXPECT_TRUE(l->cancel());
    PrintCapture capture;
    zu_tcpip_sock* accepted = nullptr;
    EXPECT_FALSE(l->accept(&accepted));
    EXPECT_EQ("accept canceled\n", capture.text());
    EXPECT_EQ(nullptr, accepted);
    // A handed-on descriptor leaves nothing to cancel.
    zu_tcpip_sock empty(zu_tcpip_sock::kStream);
    ::close(empty.release_descriptor());
    EXPECT_FALSE(empty.cancel());
}

// The calling thread's number, for /proc/self/task.
pid_t thread_number() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once the thread sleeps in one of the system calls (as
// /proc/self/task/<n>/syscall shows), within the bound.
bool wait_until_in_syscall(pid_t thread, const std::set<long>& calls) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        long nr = -1;
        // The file begins with the call's number while the thread is blocked. For a running thread
        // it holds a word instead, so the extraction fails and the loop tries again.
        if (in >> nr && calls.count(nr)) {
            std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The thread's name stands in parentheses and may itself contain spaces or
            // parentheses, so the search starts from the end. The state letter is two places after
            // the last one: in "12 (a b) S 1" that is index 7 + 2 = 9, an S for sleeping.
            size_t paren = all.rfind(')');
            if (paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S')
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Some architectures have no poll system call and the C library uses ppoll there, so either number
// counts as a poll.
const std::set<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};


// One way of blocking, for the cancellation test. full_port is a port where a new connection stays
// pending, which the connecting cases need in order to block; the others ignore it.
struct BlockedCase {
    const char* name;
    // Makes the sockets; the first one is blocked in and cancelled.
    std::function<void(std::vector<Sock>*, int full_port)> make;
    // Makes the blocking call; true when it answered a failure.
    std::function<bool(zu_tcpip_sock*, int full_port)> call_fails;
    std::set<long> syscalls;
    // A stream read is not counted in blocked_calls, yet cancel must end it as well. False skips
    // only the check of that count.
    bool cancellable;  // registers as a blocked call
};

const BlockedCase kBlocked[] = {
    {"accept",
     [](std::vector<Sock>* keep, int) {
         keep->emplace_back(zu_tcpip_protocol(nullptr).listen(0, 0, 1, nullptr));
     },
     [](zu_tcpip_sock* s, int) {
         zu_tcpip_sock* out = nullptr;
         bool ok = s->accept(&out);
         // Should the accept succeed after all, the new socket is deleted so that it doesn't upset
         // the descriptor count. Deleting null does nothing.
         delete out;
         return !ok;
     },
     {SYS_accept4, SYS_accept},
     true},
    {"blocking connect",
     [](std::vector<Sock>* keep, int) { keep->emplace_back(new zu_tcpip_sock(zu_tcpip_sock::kStream)); },
     [](zu_tcpip_sock* s, int port) { return !s->connect_to(*loopback(port)); },
     kPollCalls,
     true},
    {"wait on a connecting socket",
     [](std::vector<Sock>* keep, int port) {
         // A non-blocking connect returns while the handshake is pending. The wait that follows
         // has no time limit, so it is up to the cancel to end it.
         keep->emplace_back(zu_tcpip_protocol(nullptr).connect(loopback(port).get(), 1, false, 0, 0));
     },
     [](zu_tcpip_sock* s, int) { return s->wait(ZU_WRITABLE | ZU_ERROR, -1, nullptr) == 0; },
     kPollCalls,
     true},
    {"read",
     [](std::vector<Sock>* keep, int) {
         zu_tcpip_protocol p(nullptr);
         Sock l(p.listen(0, 0, 1, nullptr));
         Addr to = loopback(Addr(l->local_address())->port());
         keep->emplace_back(p.connect(to.get(), 1, true, 0, 0));
         zu_tcpip_sock* server = nullptr;
         l->accept(&server);
         // The server end is kept as well. If it were closed here, the read would end by itself
         // with -1 and the cancel would prove nothing.
         keep->emplace_back(server);
     },
     [](zu_tcpip_sock* s, int) {
         char buf[16];
         return s->read(buf, sizeof buf) == -1;
     },
     {SYS_recvfrom},
     false},
    {"datagram wait",
     [](std::vector<Sock>* keep, int) {
         keep->emplace_back(zu_tcpip_protocol(nullptr).listen(0, 0, 0, nullptr));
     },
     [](zu_tcpip_sock* s, int) { return s->wait(ZU_READABLE, -1, nullptr) == 0; },
     kPollCalls,
     true},
};

// GoogleTest finds this by argument type and prints the case's name; without it, a failure would
// show the bytes of the struct.
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class TcpipBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(TcpipBlocked, CancelFromAnotherThreadEndsTheCallAndLeaksNothing) {
    const BlockedCase& c = GetParam();
    // Counted before any socket exists. The block below destroys everything before the second
    // count, so a difference is a leaked descriptor.
    int before = vxtest::open_descriptor_count();
    {
        vxtest::FullBacklog full;
        std::vector<Sock> sockets;
        c.make(&sockets, full.port);
        ASSERT_FALSE(sockets.empty());
        zu_tcpip_sock* s = sockets.front().get();
        ASSERT_TRUE(s && !s->error());
        std::atomic<pid_t> thread{0};
        // The launch policy forces a real thread; a deferred call would only run inside get(). The
        // future is declared after the sockets and its destructor waits for the thread, so the
        // references stay valid even when an assertion leaves early.
        std::future<bool> failed = std::async(std::launch::async, [&] {
            thread = thread_number();
            return c.call_fails(s, full.port);
        });
        while (thread.load() == 0) std::this_thread::yield();
        // Cancelling before the call sleeps would test the path for an idle socket instead.
        ASSERT_TRUE(wait_until_in_syscall(thread.load(), c.syscalls)) << c.name;
        if (c.cancellable) {
            EXPECT_EQ(1, s->blocked_calls());
        }
        EXPECT_TRUE(s->cancel());
        ASSERT_EQ(std::future_status::ready, failed.wait_for(std::chrono::milliseconds(kBoundMs)))
            << c.name;
        EXPECT_TRUE(failed.get()) << c.name;
        EXPECT_EQ(0, s->blocked_calls());
    }
    EXPECT_EQ(before, vxtest::open_descriptor_count()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Calls, TcpipBlocked, ::testing::ValuesIn(kBlocked),
                         [](const ::testing::TestParamInfo<BlockedCase>& info) {
                             std::string n = info.param.name;
                             // Test names may hold only letters, digits and underscores: "datagram
                             // wait" becomes "datagram_wait". The cast matters because isalnum is
                             // undefined for negative char values.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ------------------------------------------------------------------ progress waits

class CountingProgress : public zu_progress {
public:
    // Checks that progress never runs backwards or past 1, and asks for an abort on the given
    // call. With 2, the first call answers true and the second false. Calls are counted from 1, so
    // -1 is not reached and the wait runs on.
    explicit CountingProgress(int abort_after) : abort_after_(abort_after) {}
    bool fraction(float done) override {
        EXPECT_GE(done, last_);
        EXPECT_LE(done, 1.0f);
        last_ = done;
        return ++calls_ != abort_after_;
    }
    void message(const zu_str&) override {}
    int calls_ = 0;
    float last_ = 0;

private:
    int abort_after_;
};

TEST_F(TcpipTest, ProgressWaitsAnswerOneOrZero) {
    Sock client, server;
    pair(&client, &server);
    CountingProgress until_end(-1);
    EXPECT_EQ(0, server->wait(ZU_READABLE, 250, &until_end));  // nothing comes
    // Even a short wait must report progress at least once, or its owner would have no chance to
    // abort it.
    EXPECT_GE(until_end.calls_, 1);
    CountingProgress aborts(2);
    EXPECT_EQ(0, server->wait(ZU_READABLE, -1, &aborts));  // no limit: only the abort ends it
    EXPECT_EQ(2, aborts.calls_);
    client->write("x", 1);
    CountingProgress unused(-1);
    EXPECT_EQ(1, server->wait(ZU_READABLE, kBoundMs, &unused));
}

TEST(TcpInitializer, IsAThreadInitialiserOfPriorityOne) {
    tcp_initer initer;
    EXPECT_EQ(1, initer.priority());
    initer.init();
    int marker;
    // The marker's address only serves as a non-null leftover. thread_init must replace it with
    // null, so that a thread doesn't start with an old value under the key.
    zu_thread_key_set(tcp_initer::cancel_key(), &marker);
    initer.thread_init();
    EXPECT_EQ(nullptr, zu_thread_key_get(tcp_initer::cancel_key()));
}

} // namespace
