// Connections dialled from a chosen local port, over loopback: one that
// cannot have its port, or whose peer never answers, fails once through
// onConnectFailed; one that connects leaves from that port and greets.
#include "net/punchconnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "tests/support/capture_ui.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/real_clock.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, raw

class CountingPunch : public PunchConnection {
public:
    CountingPunch(int port, int localPort, int* failures)
        : PunchConnection(kLoopback, port, 0xE3, localPort, false), failures_(failures) {}
    void onConnectFailed() override { ++*failures_; }

private:
    int* failures_;
};

// A loopback TCP socket bound to port 0 (or the given one) and listening,
// without any reuse option.
struct Listener {
    explicit Listener(int port = 0) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        this->port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int fd;
    int port = 0;
    bool bound = false;
};

class PunchConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
    vxtest::CaptureUI ui_;
};

TEST_F(PunchConnectionTest, APortItCannotHaveOrAPeerThatNeverAnswersFailsOnce) {
    Listener target;
    Listener holder;  // holds a port without sharing it
    vxtest::FullBacklog silent;
    ASSERT_TRUE(target.bound && holder.bound);
    Listener spare;  // a port nobody listens on once it is closed
    const int freePort = spare.port;
    close(spare.fd);
    spare.fd = -1;
    struct {
        const char* what;
        int port;
        int localPort;
    } cases[] = {
        {"local port held", target.port, holder.port},
        {"peer never answers", silent.port, freePort},
    };
    for (const auto& c : cases) {
        // The dial's clock passes the 8000 ms after its first look.
        vxtest::ScriptedClock clock({0, 0, 8000});
        vxtest::DialClockScope scope(&clock);
        int failures = 0;
        auto* punch = new CountingPunch(c.port, c.localPort, &failures);
        EXPECT_FALSE(punch->connect(nullptr)) << c.what;
        EXPECT_EQ(1, failures) << c.what;
        EXPECT_EQ(nullptr, punch->socket()) << c.what;
        delete punch;  // as the connect thread does
    }
}

TEST_F(PunchConnectionTest, OneThatConnectsLeavesFromItsPortAndSendsItsHello) {
    Listener target;
    UserMeta& me = OwnIdentity::instance().identity();
    me.setPort(4662);
    SocketPool pool;
    // A port that was free a moment ago; another one should someone take
    // it in between.
    int localPort = 0;
    bool connected = false;
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
        Listener spare;
        localPort = spare.port;
        close(spare.fd);
        spare.fd = -1;
        int failures = 0;
        auto* punch = new CountingPunch(target.port, localPort, &failures);
        connected = punch->connect(&pool);
        EXPECT_EQ(connected ? 0 : 1, failures);
        if (!connected) delete punch;
    }
    ASSERT_TRUE(connected);
    pool.processPending();  // attached: the hello is queued

    int accepted = accept(target.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&from), &n);
    EXPECT_EQ(localPort, ntohs(from.sin_port));
    unsigned char head[7] = {};
    size_t got = 0;
    EXPECT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        ssize_t r = recv(accepted, head + got, sizeof head - got, MSG_DONTWAIT);
        if (r > 0) got += size_t(r);
        return got == sizeof head;
    }));
    EXPECT_EQ(0xE3, head[0]);
    EXPECT_EQ(1, head[5]);   // the hello
    EXPECT_EQ(16, head[6]);  // the size of the user hash
    close(accepted);
}

}  // namespace
