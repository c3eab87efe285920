// The client-to-client connection: the check bytes against zlib's CRC-32
// vectors, the hello and answer on the wire, a Python peer that speaks the
// wire table (both directions), who counts as a duplicate, the seen-address
// message, the client flag, damaged hellos, the idle timer and the counts,
// and what the service hears when a connection comes and goes.
#include "net/hvconnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hash128.h"
#include "meta/serializable.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "net/connectqueue.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/background_child.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/kill_loop.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/own_identity.h"
#include "tests/support/peer_driver.h"
#include "tests/support/pool_thread.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/socket_states.h"
#include "tests/support/stub_connections.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/tcpip.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1
constexpr uint16_t kOwnPort = 4711;
const char kOwnHash[] = "00112233445566778899aabbccddeeff";
const char kPeerHash[] = "0123456789abcdef0123456789abcdef";
const char kOwnHashButOne[] = "00112233445566778899aabbccddeefe";

uint32_t ip(const char* text) { return textToIp(text); }

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
    return s;
}
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// A UserMeta network form: hash, address, port, and a Name tag unless the
// name is empty (string tag, name string16 "\x01", value string16).
std::string userMeta(const char* hashHex, uint32_t address, uint16_t port, const std::string& name) {
    Hash128 h = Hash128::fromHex(hashHex);
    std::string out(reinterpret_cast<const char*>(h.data), 16);
    out += le32(address) + le16(port);
    if (name.empty()) return out + le32(0);
    out += le32(1) + std::string{2, 1, 0, 1} + le16(uint16_t(name.size())) + name;
    return out;
}

enum class Check { good, wrong, none };

// A hello (opcode 1) or answer (76) body from the opcode on, its check
// made with zlib directly from the stated port.
std::string greeting(int opcode, const std::string& meta, uint16_t statedPort, uint32_t server,
                     uint16_t serverPort, Check check) {
    std::string body(1, char(opcode));
    if (opcode == HVConnection::kHello) body += char(16);
    body += meta + le32(server) + le16(serverPort);
    uint32_t crc = uint32_t(crc32(statedPort, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    if (check == Check::wrong) crc ^= 0x00010000;
    if (check != Check::none) body += le32(crc);
    return body;
}

std::string peerHello(uint32_t claim = ip("1.2.3.4"), const char* hash = kPeerHash,
                      Check check = Check::good, uint32_t server = ip("5.6.7.8"), int opcode = 1) {
    return greeting(opcode, userMeta(hash, claim, 4662, "peer"), 4662, server, 4661, check);
}

// The service as the connection sees it: the process-wide one while the
// object lives.
class TestService : public vxtest::StubConnectionService {
public:
    TestService() { setCurrent(this); }
    ~TestService() override { setCurrent(nullptr); }
};

// Listens to the service; keeps copies of the peers it heard about. The
// pool may run on another thread: read the log once it has stopped.
class Listener : public ConnectionEventHandler {
public:
    void connectionAdded(ConnectionInterface* c) override { added.push_back(*c->userMeta()); }
    void connectionRemoved(ConnectionInterface* c) override { removed.push_back(*c->userMeta()); }
    void cantConnect(UserMeta* peer) override { cant.push_back(*peer); }
    std::vector<UserMeta> added, removed, cant;
};

// A connection whose socket peer address a test chooses, and whose send
// queue it can read.
class Probe : public HVConnection {
public:
    // Accepted form without a socket.
    Probe() : HVConnection(static_cast<zu_socket*>(nullptr), 0xE3) {}
    // Dialled form: the address it was dialled at.
    Probe(uint32_t ipv4, int port, bool keepAlive) : HVConnection(ipv4, port, 0xE3, keepAlive) {}

    uint32_t remoteIp() override { return fakeRemote; }

    // The queued frames, in order; a close marker reads "close".
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (int i = 0; i < sendQueue_.count(); ++i) {
            auto* p = static_cast<TCPPacket*>(sendQueue_.get(i));
            out.push_back(p->closeAfter() ? "close" : std::string(p->bytes(), size_t(p->length())));
        }
        return out;
    }
    // The first message as the read step hands it over; a zu_err is
    // caught as doTask would and gives -1.
    int first(std::string body) {
        zu_ram_file_class stream(&body[0], unsigned(body.size()), 0);
        try {
            int opcode = stream.read_8();
            return handleFirstMessage(opcode, &stream);
        } catch (zu_err&) {
            return -1;
        }
    }

    // A frame of bytes bytes (header included) in the send queue.
    void queueBytes(int bytes) {
        auto* p = new TCPPacket(bytes - 5, 0xE3);
        p->payload().write_fill(1, unsigned(bytes - 5));
        p->finalize();
        queuePacket(p);
    }
    // As if the head had been sent.
    void dropHead() {
        auto* head = static_cast<TCPPacket*>(sendQueue_.get(0));
        unlinkFromQueue(head);
        delete head;
    }
    void dropAll() {
        while (queuedPackets()) dropHead();
    }
    uint32_t fakeRemote = 0;
};

class HVConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        vxtest::setOwnIdentity(kOwnHash, kOwnPort);
        service_.listeners().append(&listener_);
    }

    // The own identity's network form, as the peer receives it.
    static std::string ownMeta() { return userMeta(kOwnHash, 0, kOwnPort, ""); }

    vxtest::CaptureUI ui_;
    TestService service_;
    Listener listener_;
};

// ---------------------------------------------------------------- the check

TEST(HelloCheck, IsZlibCrc32FromTheStartValueStoredLittleEndian) {
    struct {
        std::string data;
        uint32_t start;
        uint32_t crc;  // zlib.crc32(data, start)
    } cases[] = {
        {"123456789", 0, 0xCBF43926u},  // the standard CRC-32 check value
        {"123456789", 4662, 0xA841B628u},
        {"123456789", HVConnection::kVerifyCheckSeed, 0x860C1033u},
        {"", 4662, 0x1236u},
    };
    for (auto& c : cases) {
        std::string range = c.data + std::string(4, '\0');
        EXPECT_FALSE(HVConnection::applyHelloCheck(&range[0], int(range.size()), c.start));
        EXPECT_EQ(le32(c.crc), range.substr(c.data.size())) << c.data << " from " << c.start;
        EXPECT_TRUE(HVConnection::applyHelloCheck(&range[0], int(range.size()), c.start));
        for (size_t at = 0; at < range.size(); ++at) {
            std::string bad = range;
            bad[at] ^= 0x40;
            EXPECT_FALSE(HVConnection::applyHelloCheck(&bad[0], int(bad.size()), c.start)) << at;
        }
    }
    char shortRange[3] = {1, 2, 3};
    EXPECT_FALSE(HVConnection::applyHelloCheck(shortRange, 3, 0));
    EXPECT_EQ(0x4B564C4Eu, HVConnection::kVerifyCheckSeed);
}

// ---------------------------------------------------------------- on the wire

TEST_F(HVConnectionTest, HelloAndAnswerOfAnIdentityWithoutTags) {
    vxtest::LoopbackTcpPair pair;
    STSocketPool pool;
    struct Dialled : HVConnection {
        explicit Dialled(zu_socket* s) : HVConnection(kLoopback, 4662, 0xE3, true) {
            socket_ = s;
            connected_ = true;
        }
    };
    pool.add(new Dialled(pair.takeMember()));
    std::string got;
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        got += pair.drain();
        return got.size() >= 43;
    }));
    // 43 bytes, n = 38, then the fallback server and the check.
    std::string body = greeting(1, ownMeta(), kOwnPort, HVConnection::kFallbackServerIp, 4661, Check::good);
    EXPECT_EQ(std::string("\xE3", 1) + le32(38) + body, got);

    // The answer of a peer that claims 1.2.3.4: the connection is listed
    // and tells the peer it was seen at 127.0.0.1.
    std::string answer = peerHello(ip("1.2.3.4"), kPeerHash, Check::good, ip("5.6.7.8"), 76);
    pair.feed(std::string("\xE3", 1) + le32(uint32_t(answer.size())) + answer);
    got.clear();
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        got += pair.drain();
        return got.size() >= 10;
    }));
    EXPECT_EQ(std::string("\xE3", 1) + le32(5) + "\x6B" + le32(kLoopback), got);
    ASSERT_EQ(1u, listener_.added.size());
    EXPECT_STREQ("peer", listener_.added[0].name());
    EXPECT_EQ(1u, listener_.added[0].clientFlag());
}

TEST_F(HVConnectionTest, AnswerOfAnIdentityWithoutTagsIs42Bytes) {
    Probe c;
    ASSERT_EQ(1, c.first(peerHello()));
    std::vector<std::string> frames = c.frames();
    ASSERT_EQ(1u, frames.size());  // no socket address: nothing seen
    std::string body = greeting(76, ownMeta(), kOwnPort, HVConnection::kFallbackServerIp, 4661, Check::good);
    EXPECT_EQ(42u, frames[0].size());
    EXPECT_EQ(std::string("\xE3", 1) + le32(37) + body, frames[0]);
}

// ---------------------------------------------------------------- a Python peer

using vxtest::PoolThread;

std::vector<std::string> peerArgs(const std::string& role, const std::string& mode) {
    return {"python3", vxtest::support_path("hello_peer.py"), role, "--mode", mode,
            "--hash", kPeerHash, "--claim", "1.2.3.4", "--port", "4662",
            "--expect-hash", kOwnHash, "--expect-port", std::to_string(kOwnPort),
            "--seen", "127.0.0.1"};
}

TEST_F(HVConnectionTest, APythonPeerIsGreetedCheckedAndToldWhereItWasSeen) {
    struct Case {
        const char* mode;
        const char* output;     // what the peer reports
        bool listed;
        uint32_t flag;
        uint32_t secondAddress;  // the fallback server is dropped after a good check
    } cases[] = {
        {"good", "ANSWER ok\nSEEN 127.0.0.1\n", true, 1, 0},
        {"badcheck", "ANSWER ok\nSEEN 127.0.0.1\n", true, 0, HVConnection::kFallbackServerIp},
        {"nocheck", "ANSWER ok\nSEEN 127.0.0.1\n", true, 0, HVConnection::kFallbackServerIp},
        {"truncated", "CLOSED\n", false, 0, 0},
        {"garbled", "CLOSED\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        listener_.added.clear();
        listener_.removed.clear();
        STSocketPool pool;
        vxtest::PlainListener door;
        std::vector<std::string> argv = peerArgs("dial", c.mode);
        argv.insert(argv.begin() + 3, std::to_string(door.port));
        vxtest::BackgroundChild peer(argv);
        int fd = door.accept();
        ASSERT_GE(fd, 0);
        auto* socket = new zu_tcpip_sock(fd, zu_tcpip_sock::kStream);
        socket->set_blocking(false);
        {
            pool.add(new HVConnection(socket, 0xE3));
            PoolThread running(pool);
            vxtest::ChildResult r = peer.finish();
            running.stop();
            EXPECT_EQ(0, r.status) << r.out << r.err;
            EXPECT_EQ(c.output, r.out);
        }
        ASSERT_EQ(c.listed ? 1u : 0u, listener_.added.size());
        if (c.listed) {
            const UserMeta& seen = listener_.added[0];
            EXPECT_TRUE(Hash128::fromHex(kPeerHash).equals(seen.userHash()));
            EXPECT_STREQ("pyPeer", seen.name());
            EXPECT_EQ(kLoopback, seen.address());          // where it was seen
            EXPECT_EQ(ip("1.2.3.4"), seen.claimedAddress());  // what it said
            EXPECT_EQ(4662, seen.port());
            EXPECT_EQ(c.flag, seen.clientFlag());
            EXPECT_EQ(c.secondAddress, seen.secondAddress());
        }
    }
}

TEST_F(HVConnectionTest, ADialledConnectionGreetsAPythonPeer) {
    auto peer = vxtest::LoopbackServer::python("hello_peer.py", {"accept", "--hash", kPeerHash,
        "--claim", "1.2.3.4", "--expect-hash", kOwnHash, "--expect-port", std::to_string(kOwnPort),
        "--seen", "127.0.0.1"});
    ASSERT_GT(peer->port(), 0);
    STSocketPool pool;
    ConnectQueue queue(&pool);
    ASSERT_TRUE(queue.enqueue(new HVConnection(kLoopback, peer->port(), 0xE3, true)));
    {
        PoolThread running(pool);
        EXPECT_TRUE(peer->wait_for("SEEN 127.0.0.1\n")) << peer->out();
        EXPECT_TRUE(vxtest::wait_until([&] { return queue.runningCount() == 0; }));
        running.stop();
    }
    EXPECT_EQ("PORT " + std::to_string(peer->port()) + "\nHELLO ok\nSEEN 127.0.0.1\n", peer->out());
    ASSERT_EQ(1u, listener_.added.size());
    EXPECT_STREQ("pyPeer", listener_.added[0].name());
    EXPECT_EQ(1u, listener_.added[0].clientFlag());
    EXPECT_EQ(0, peer->stop());
}

// ---------------------------------------------------------------- who is a duplicate

TEST_F(HVConnectionTest, OnlyTheSameUserAtTheSameAddressIsRefused) {
    struct {
        const char* label;
        const char* secondHash;
        uint32_t secondFrom;  // where the second connection comes from
        uint16_t secondPort;  // the port its hello states
        bool refused;
    } cases[] = {
        {"same hash, same address", kPeerHash, ip("8.8.8.8"), 4662, true},
        // Someone who learnt the hash, elsewhere, cannot lock the peer out.
        {"same hash, other address", kPeerHash, ip("9.9.9.9"), 4662, false},
        {"other hash, same address", "ffeeddccbbaa99887766554433221100", ip("8.8.8.8"), 4662, false},
        {"no hash, same address and port", "00000000000000000000000000000000", ip("8.8.8.8"), 4662, true},
        {"no hash, same address, other port", "00000000000000000000000000000000", ip("8.8.8.8"), 4663,
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto first = std::make_unique<Probe>(ip("8.8.8.8"), 4662, true);
        ASSERT_EQ(1, first->first(peerHello(ip("8.8.8.8"), kPeerHash, Check::good, ip("5.6.7.8"), 76)));
        auto second = std::make_unique<Probe>(c.secondFrom, c.secondPort, true);
        std::string hello = greeting(76, userMeta(c.secondHash, c.secondFrom, c.secondPort, "peer"),
                                     c.secondPort, ip("5.6.7.8"), 4661, Check::good);
        EXPECT_EQ(c.refused ? 2 : 1, second->first(hello));
        EXPECT_EQ(!c.refused, second->listed());
        // The first connection stays, listed, with nothing queued.
        EXPECT_TRUE(service_.connections().contains(static_cast<ConnectionInterface*>(first.get())));
        EXPECT_TRUE(first->frames().empty());
        EXPECT_EQ(c.refused ? 1 : 2, service_.connections().count());
        second.reset();
        first.reset();
        EXPECT_EQ(0, service_.connections().count());
    }
}

// ---------------------------------------------------------------- what the peer is told

TEST_F(HVConnectionTest, TheSeenAddressGoesOnlyToAPeerThatClaimedAnotherRoutableOne) {
    struct {
        const char* claim;
        const char* observed;
        bool told;
    } cases[] = {
        {"1.2.3.4", "127.0.0.1", true},
        {"1.2.3.4", "8.8.4.4", true},
        {"0.0.0.0", "8.8.4.4", true},        // no claim: the socket's address
        {"1.2.3.4", "192.168.1.5", false},   // not routable
        {"5.0.0.0", "8.8.4.4", false},       // a low id other than 0
        {"8.8.4.4", "8.8.4.4", false},       // told the truth
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.claim) + " seen at " + c.observed);
        Probe conn;
        conn.fakeRemote = ip(c.observed);
        ASSERT_EQ(1, conn.first(peerHello(ip(c.claim))));
        std::vector<std::string> frames = conn.frames();
        ASSERT_EQ(c.told ? 2u : 1u, frames.size());
        EXPECT_EQ(uint8_t(76), uint8_t(frames[0][5]));  // the answer first
        if (c.told) {
            EXPECT_EQ(std::string("\xE3", 1) + le32(5) + "\x6B" + le32(ip(c.observed)), frames[1]);
        }
        EXPECT_EQ(ip(c.observed), conn.userMeta()->address());
        EXPECT_EQ(ip(c.claim), conn.userMeta()->claimedAddress());
        EXPECT_STREQ(c.observed, conn.addressText());
    }
}

TEST_F(HVConnectionTest, TheClientFlagAndTheFallbackServer) {
    const uint32_t fallback = HVConnection::kFallbackServerIp;
    struct {
        const char* label;
        Check check;
        uint32_t server;
        uint32_t flag;
        uint32_t second;
        uint16_t secondPort;
    } cases[] = {
        {"good check", Check::good, ip("5.6.7.8"), 1, ip("5.6.7.8"), 4661},
        {"one wrong byte", Check::wrong, ip("5.6.7.8"), 0, ip("5.6.7.8"), 4661},
        {"no check bytes", Check::none, ip("5.6.7.8"), 0, ip("5.6.7.8"), 4661},
        {"good check, fallback server", Check::good, fallback, 1, 0, 0},
        {"wrong check, fallback server", Check::wrong, fallback, 0, fallback, 4661},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        Probe conn;
        std::string hello = peerHello(ip("1.2.3.4"), kPeerHash, c.check, c.server);
        ASSERT_EQ(1, conn.first(hello + (c.check == Check::good ? "trailing" : "")));
        EXPECT_EQ(c.flag, conn.userMeta()->clientFlag());
        EXPECT_EQ(c.second, conn.userMeta()->secondAddress());
        EXPECT_EQ(c.secondPort, conn.userMeta()->secondPort());
    }
}

TEST_F(HVConnectionTest, FirstMessagesOfEveryKind) {
    struct {
        const char* label;
        bool dialled;
        std::string body;
        int result;
        bool listed;
        size_t answers;  // frames queued
    } cases[] = {
        {"hello at the door", false, peerHello(), 1, true, 1},
        {"answer at the door: read, not answered", false, peerHello(ip("1.2.3.4"), kPeerHash, Check::good,
                                                                    ip("5.6.7.8"), 76), 1, true, 0},
        {"hello on a dialled connection: answered", true, peerHello(), 1, true, 1},
        {"other opcode", false, std::string("\x05", 1) + peerHello().substr(1), 2, false, 0},
        {"hash size byte 15", false, "\x01\x0F" + peerHello().substr(2), 2, false, 0},
        {"record cut", false, peerHello().substr(0, 20), 2, false, 0},
        {"ends inside the server port", false, peerHello().substr(0, peerHello().size() - 5), -1, false,
         0},
        // This client's own hash is closed without an answer, whichever
        // greeting carries it; one bit off is another user.
        {"hello with the own hash", false, peerHello(ip("1.2.3.4"), kOwnHash), 2, false, 0},
        {"answer with the own hash", true, peerHello(ip("1.2.3.4"), kOwnHash, Check::good, ip("5.6.7.8"), 76),
         2, false, 0},
        {"hello with the own hash but its last bit", false, peerHello(ip("1.2.3.4"), kOwnHashButOne), 1, true,
         1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<Probe> conn = c.dialled ? std::make_unique<Probe>(ip("1.2.3.4"), 4662, true)
                                                : std::make_unique<Probe>();
        EXPECT_EQ(c.result, conn->first(c.body));
        EXPECT_EQ(c.listed, conn->listed());
        EXPECT_EQ(c.answers, conn->frames().size());
        EXPECT_EQ(1, conn->idleTimer());
    }
}

TEST_F(HVConnectionTest, DamagedHellosAreRefusedOrReadWithinTheirBytes) {
    std::vector<std::string> valid = {peerHello(), peerHello(ip("1.2.3.4"), kPeerHash, Check::good,
                                                             ip("5.6.7.8"), 76)};
    // A hello cut inside its check is still whole (client flag 0): cuts may
    // be accepted.
    vxtest::DamagedRun run = vxtest::run_damaged(
        valid,
        [](char* data, unsigned size) {
            Probe conn;
            zu_ram_file_class stream(data, size, 0);
            try {
                if (size == 0) return false;
                int opcode = stream.read_8();
                return conn.handleFirstMessage(opcode, &stream) != 2;
            } catch (zu_err&) {
                return false;
            }
        },
        false);
    EXPECT_GT(run.inputs, 100);
    EXPECT_EQ(0, service_.connections().count());
}

TEST_F(HVConnectionTest, AGreetingThatFailsChangesNothingOfThePeerRecord) {
    const std::string good = peerHello(ip("9.9.9.9"));
    const std::string bad[] = {
        peerHello(ip("6.6.6.6")).substr(0, 30),                       // record cut
        peerHello(ip("6.6.6.6")).substr(0, good.size() - 5),          // raises in the port
        peerHello(ip("6.6.6.6"), kOwnHash),                            // own hash
    };
    for (const std::string& b : bad) {
        Probe dialled(ip("1.2.3.4"), 4662, true);
        dialled.userMeta()->setInnerAddress(ip("10.0.0.7"));
        const uint32_t claimedBefore = dialled.userMeta()->claimedAddress();
        EXPECT_NE(1, dialled.first(b));
        EXPECT_EQ(ip("1.2.3.4"), dialled.userMeta()->address());
        EXPECT_EQ(claimedBefore, dialled.userMeta()->claimedAddress());
        EXPECT_EQ(ip("10.0.0.7"), dialled.userMeta()->innerAddress());
        EXPECT_TRUE(dialled.userMeta()->userHash().isZero());
        EXPECT_EQ(ip("1.2.3.4"), dialled.peerIp());
        // The next good greeting is read as if the bad one never came.
        EXPECT_EQ(1, dialled.first(good));
        EXPECT_EQ(ip("1.2.3.4"), dialled.userMeta()->address());
        EXPECT_EQ(ip("9.9.9.9"), dialled.userMeta()->claimedAddress());
        EXPECT_EQ(ip("1.2.3.4"), dialled.peerIp());
    }
}

// ---------------------------------------------------------------- what a peer can make it hold

TEST_F(HVConnectionTest, AnOverfullSendQueueStopsReadingAndClosesAfterAMinute) {
    Probe c;
    ASSERT_EQ(1, c.first(peerHello()));
    c.addUser();  // the idle timer stays out of it
    c.dropAll();
    // A queue of exactly the bound is not over it.
    c.queueBytes(int(HVConnection::kSendQueueBound));
    EXPECT_EQ(HVConnection::kSendQueueBound, c.queuedBytes());
    c.clock(1);
    EXPECT_FALSE(c.readPaused());
    EXPECT_FALSE(c.sendQueueOverfull());
    // One byte more: no further message is read while it lasts.
    c.queueBytes(6);
    c.clock(1);
    EXPECT_TRUE(c.readPaused());
    c.clock(HVConnection::kOverfullMs - 1);
    EXPECT_EQ(HVConnection::kOverfullMs, c.overfullMs());
    EXPECT_FALSE(c.closing());  // exactly a minute over
    // Going under the bound (the peer read) lets reading go on and starts
    // the minute again.
    c.dropHead();
    c.clock(1);
    EXPECT_FALSE(c.readPaused());
    EXPECT_EQ(0, c.overfullMs());
    c.queueBytes(HVConnection::kSendQueueBound);
    c.clock(HVConnection::kOverfullMs);
    EXPECT_FALSE(c.closing());
    c.clock(1);  // a minute and a millisecond over
    EXPECT_TRUE(c.closing());
    c.dropAll();
}

// Answers every message of its opcode with a frame of size bytes.
class BigAnswers : public MessageHandler {
public:
    explicit BigAnswers(int size) : size_(size) {}
    int handle(UserMeta* sender, int, zu_file*) override {
        ++asked;
        ConnectionInterface* c = ConnectionService::current()->findConnection(sender);
        if (!c) return 0;
        TCPPacket* p = c->newPacket(size_);
        writeU8(&p->payload(), 0x60);
        p->payload().write_fill(0, unsigned(size_ - 1));
        p->finalize();
        c->send(p, false);
        return 0;
    }
    int asked = 0;

private:
    int size_;
};

TEST_F(HVConnectionTest, APeerThatAsksAndNeverReadsIsHeldAtTheBound) {
    const int answer = 100000;
    BigAnswers answers(answer);
    service_.setHandler(0x5D, &answers);
    vxtest::LoopbackTcpPair pair;
    // The peer end never reads: what the member sends stays in its queue.
    int small = 4096;
    setsockopt(pair.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    STSocketPool pool;
    auto* c = new HVConnection(pair.takeMember(), 0xE3);
    pool.add(c);
    const std::string hello = peerHello();
    const std::string ask = std::string("\xE3", 1) + le32(1) + "\x5D";
    pair.feed(std::string("\xE3", 1) + le32(uint32_t(hello.size())) + hello);
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        return c->listed();
    }));
    // 200 requests: far more answers than the bound holds.
    std::string asks;
    for (int i = 0; i < 200; ++i) asks += ask;
    pair.feed(asks, [&] { pool.doTask(1); });
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        return c->readPaused();
    }));
    for (int i = 0; i < 50; ++i) pool.doTask(1);
    // Held within two answers of the bound; the rest of the asks wait unread.
    EXPECT_LE(c->queuedBytes(), HVConnection::kSendQueueBound + 2 * (answer + 5));
    EXPECT_LT(answers.asked, 200);
    EXPECT_GT(answers.asked, 0);
    // A minute over the bound ends it.
    c->clock(HVConnection::kOverfullMs + 1);
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        return service_.connections().count() == 0;
    }));
    service_.setHandler(0x5D, nullptr);
}

// ---------------------------------------------------------------- later messages

class Recorder : public MessageHandler {
public:
    int handle(UserMeta* sender, int opcode, zu_file* stream) override {
        calls.push_back(std::string(sender->name()) + " " + std::to_string(opcode) + " " +
                        std::to_string(stream->size() - stream->tell()));
        return 0;
    }
    std::vector<std::string> calls;
};

TEST_F(HVConnectionTest, LaterMessagesGoToTheHandlerOfTheirOpcode) {
    Recorder transfers;
    service_.setHandler(70, &transfers);
    Probe conn;
    ASSERT_EQ(1, conn.first(peerHello()));
    conn.setIdleTimer(500);
    std::string body = "abc";
    zu_ram_file_class stream(&body[0], 3, 0);
    EXPECT_TRUE(conn.handleMessage(70, &stream));
    EXPECT_TRUE(conn.handleMessage(71, &stream));  // nobody's: dropped, kept
    EXPECT_EQ(std::vector<std::string>{"peer 70 3"}, transfers.calls);
    EXPECT_EQ(1, conn.idleTimer());
    service_.setHandler(70, nullptr);
}

// ---------------------------------------------------------------- idle, users, references

TEST_F(HVConnectionTest, TheIdleTimerClosesOnlyAConnectionNobodyUses) {
    Probe fresh;
    EXPECT_EQ(60000, fresh.idleTimer());
    fresh.clock(60000);
    EXPECT_FALSE(fresh.closing());
    fresh.clock(1);  // 120001
    EXPECT_TRUE(fresh.closing());

    Probe used;
    used.addUser();
    EXPECT_EQ(0, used.idleTimer());
    used.clock(1000000);
    EXPECT_FALSE(used.closing());
    used.removeUser();
    used.clock(120000);
    EXPECT_FALSE(used.closing());
    used.clock(1);
    EXPECT_TRUE(used.closing());
}

TEST_F(HVConnectionTest, DroppableAndReleased) {
    struct {
        bool keepAlive;
        int users;
        int32_t idle;
        bool droppable;
    } cases[] = {
        {true, 0, 5999, false}, {true, 0, 6000, true}, {false, 0, 6000, false}, {true, 1, 6000, false},
    };
    for (auto& c : cases) {
        Probe conn(ip("1.2.3.4"), 4662, c.keepAlive);
        for (int i = 0; i < c.users; ++i) conn.addUser();
        conn.setIdleTimer(c.idle);
        EXPECT_EQ(c.droppable, conn.isDroppable()) << c.keepAlive << c.users << " " << c.idle;
    }
    // Without keep-alive the last release queues a close marker behind what
    // is queued; with it, nothing.
    Probe plain(ip("1.2.3.4"), 4662, false);
    plain.retain();
    plain.retain();
    plain.send(plain.newPacket(1), false);
    plain.release();
    EXPECT_EQ(1u, plain.frames().size());
    plain.release();
    EXPECT_EQ("close", plain.frames().back());
    EXPECT_EQ(2u, plain.frames().size());
    Probe kept(ip("1.2.3.4"), 4662, true);
    kept.retain();
    kept.release();
    EXPECT_TRUE(kept.frames().empty());
}

// ---------------------------------------------------------------- the service's list

TEST_F(HVConnectionTest, OnlyAListedConnectionLeavesTheListWhenDeleted) {
    auto greeted = std::make_unique<Probe>();
    ASSERT_EQ(1, greeted->first(peerHello()));
    ASSERT_EQ(1u, listener_.added.size());
    greeted.reset();
    EXPECT_EQ(1u, listener_.removed.size());
    EXPECT_EQ(0, service_.connections().count());

    // A dial that failed is deleted on its connect thread, beside the task
    // thread that owns the list: it must not touch the list at all.
    Probe* failed = new Probe(ip("1.2.3.4"), 4662, true);
    ConnectionInterface* asListed = failed;
    service_.connections().append(asListed);  // a stand-in the walk would find
    std::thread([failed] { delete failed; }).join();
    EXPECT_TRUE(service_.connections().contains(asListed));
    EXPECT_EQ(1u, listener_.removed.size());
    service_.connections().remove(asListed);
}

TEST_F(HVConnectionTest, AFailedDialReachesTheListenersAsACopyOfThePeer) {
    Probe failed(ip("1.2.3.4"), 4662, true);
    failed.userMeta()->setName("away");
    HVConCantConnectMessage message(*failed.userMeta());
    failed.userMeta()->setName("changed");
    message.execute();
    ASSERT_EQ(1u, listener_.cant.size());
    EXPECT_STREQ("away", listener_.cant[0].name());
    EXPECT_EQ(ip("1.2.3.4"), listener_.cant[0].address());
}

TEST_F(HVConnectionTest, Describe) {
    Probe conn;
    conn.fakeRemote = ip("8.8.4.4");
    ASSERT_EQ(1, conn.first(peerHello(ip("8.8.4.4"))));
    zu_str text;
    EXPECT_STREQ("peer [8.8.4.4:4662] (1) 0 (0.00,0.00) [1]", conn.describe(text));
}

// ---------------------------------------------------------------- two processes

// One peer process: the test binary again, running the driver on a door
// port of its own choosing.
class PeerProcess {
public:
    PeerProcess(const std::string& name, const vxtest::TempDir& home) : fifo_(home.file("commands")) {
        EXPECT_EQ(0, mkfifo(fifo_.c_str(), 0600));
        vxtest::ChildOptions options;
        options.env = {{"HOME", home.path()}, {"VX_PEER_NAME", name}, {"VX_PEER_COMMANDS", fifo_}};
        child_ = std::make_unique<vxtest::BackgroundChild>(
            vxtest::child_test_argv("PeerDriver.DISABLED_Run"), options);
        // The driver opens its end without waiting; ours opens once it has.
        EXPECT_TRUE(vxtest::wait_until([&] {
            writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer_ >= 0;
        }));
    }
    ~PeerProcess() {
        if (writer_ >= 0) close(writer_);
    }
    // Waits for "READY"; the port of the whole "DOOR <port>" line before
    // it, or -1.
    int ready() {
        if (!child_->wait_for_output("READY ")) return -1;
        const std::string& text = out();
        size_t line = text.find("DOOR ");
        if (line == std::string::npos || text.find('\n', line) > text.find("READY ")) return -1;
        return std::atoi(text.c_str() + line + 5);
    }
    void command(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(ssize_t(text.size()), write(writer_, text.data(), text.size()));
    }
    bool saw(const std::string& text) { return child_->wait_for_output(text); }
    // The count of text in everything printed so far.
    int count(const std::string& text) const {
        int n = 0;
        for (size_t at = out().find(text); at != std::string::npos; at = out().find(text, at + 1)) ++n;
        return n;
    }
    const std::string& out() const { return child_->out(); }
    vxtest::ChildResult finish() { return child_->finish(); }

private:
    std::string fifo_;
    int writer_ = -1;
    std::unique_ptr<vxtest::BackgroundChild> child_;
};

TEST(PeerDriver, DISABLED_Run) { EXPECT_EQ(0, vxtest::runPeerDriver()); }

TEST(TwoPeers, GreetEachOtherAndRefuseASecondConnectionFromTheSamePeer) {
    vxtest::TempDir homeA, homeB;
    PeerProcess alice("alice", homeA);
    PeerProcess bob("bob", homeB);
    ASSERT_GT(alice.ready(), 0) << alice.out();
    const int portB = bob.ready();
    ASSERT_GT(portB, 0) << bob.out();
    // The door listens on the port it announced.
    EXPECT_EQ(1, vxtest::listening_sockets(portB));

    alice.command("dial " + std::to_string(portB));
    ASSERT_TRUE(alice.saw("connect 1\n")) << alice.out();
    ASSERT_TRUE(alice.saw("added bob\n")) << alice.out();
    ASSERT_TRUE(bob.saw("added alice\n")) << bob.out();

    // Dialling the peer again gives the live connection.
    alice.command("dial " + std::to_string(portB));
    ASSERT_TRUE(alice.saw("connect 0\n")) << alice.out();

    // A second connection of the same peer, from the same address: refused
    // at bob's side, and alice's second connection ends without ever being
    // listed.
    alice.command("redial " + std::to_string(portB));
    ASSERT_TRUE(bob.saw("unlisted gone\n")) << bob.out();
    ASSERT_TRUE(alice.saw("unlisted gone\n")) << alice.out();

    // Each lists the other once, as vp does (the count is the pool's: the
    // door and the one connection), and the first connection still carries
    // messages both ways.
    alice.command("vp");
    bob.command("vp");
    ASSERT_TRUE(alice.saw("2 Connections.(1) bobEND\n")) << alice.out();
    ASSERT_TRUE(bob.saw("2 Connections.(1) aliceEND\n")) << bob.out();
    alice.command("say hello");
    ASSERT_TRUE(bob.saw("got alice hello\n")) << bob.out();
    bob.command("say back");
    ASSERT_TRUE(alice.saw("got bob back\n")) << alice.out();
    EXPECT_EQ(1, alice.count("added "));
    EXPECT_EQ(1, bob.count("added "));
    EXPECT_EQ(0, alice.count("removed "));
    EXPECT_EQ(0, bob.count("removed "));
    EXPECT_EQ(1, alice.count("unlisted gone"));
    EXPECT_EQ(1, bob.count("unlisted gone"));

    alice.command("quit");
    bob.command("quit");
    vxtest::ChildResult a = alice.finish(), b = bob.finish();
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_EQ(0, b.status) << b.err;
}

}  // namespace
