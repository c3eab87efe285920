/*
 * Checks the conversions between raw 32-bit IPv4 values, their text, address objects and live
 * sockets, and the ownership of the process-wide protocol object. A raw value holds the first
 * octet in its lowest byte, while the range form takes it in the highest. Expected results come
 * from tables, from a Python script that answers one line per query, and from a real loopback
 * connection. Several tables turn their text into raw values with textToIp, so a fault there shows
 * up in those tests too. The last test needs the process-wide protocol to be unset when it starts,
 * and leaves it set.
 */
#include "net/ipaddress.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "zumin/tcpip.h"

namespace {

// Builds a raw value from octets in reading order: 10, 1, 2, 3 gives 0x0302010A. Each octet must
// be within 0..255, or it would spill into the next one. The casts come before the shifts because
// shifting an int of 128 or more by 24 does not fit a signed 32-bit int.
uint32_t bytesLowestFirst(int a, int b, int c, int d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Python's answers, one line per query line.
std::vector<std::string> askPython(const std::string& queries) {
    vxtest::ChildOptions options;
    options.input = queries;
    vxtest::ChildResult py = vxtest::run_python("ipv4_ref.py", {}, options);
    // A failed script is reported but does not end the test, and the lines may then be too few.
    // Callers therefore compare the counts before they index the answers.
    EXPECT_EQ(0, py.status) << py.err;
    std::vector<std::string> lines;
    std::istringstream in(py.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(IpAddressTest, TextToIpReadsFourNumbersFirstOctetLowest) {
    struct {
        const char* text;
        uint32_t raw;
    } cases[] = {
        {"1.2.3.4", bytesLowestFirst(1, 2, 3, 4)},
        {"10.1.2.3", 0x0302010Au},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0},
        {"1.2.3.260", bytesLowestFirst(1, 2, 3, 4)},  // lowest 8 bits of each number
        {"256.257.258.259", bytesLowestFirst(0, 1, 2, 3)},
        {"1.2.3.4294967297", bytesLowestFirst(1, 2, 3, 1)},
        {"-1.2.3.4", bytesLowestFirst(255, 2, 3, 4)},
        {"+7.0.0.1", bytesLowestFirst(7, 0, 0, 1)},
        {" 1. 2.\t3.\n4", bytesLowestFirst(1, 2, 3, 4)},  // blanks before a number
        {"1.2.3.4:4662", bytesLowestFirst(1, 2, 3, 4)},   // the rest is ignored
        {"1 .2.3.4", 0},                                  // a blank before a dot
        {"1.2.3", 0},
        {"1.2.3.", 0},
        {"1..2.3", 0},
        {"a.b.c.d", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.raw, textToIp(c.text)) << (c.text ? c.text : "(null)");
}

TEST(IpAddressTest, RawValuesAgreeWithPython) {
    // The fixed seed gives the same 200 values on every run, so a failure can be repeated. The
    // values listed by hand add the extremes and both sides of the point where the fourth octet
    // becomes nonzero.
    std::mt19937 random(4662);
    std::vector<uint32_t> values = {0, 1, 0x0302010Au, 0xFFFFFFFFu, 0x01000000u, 0x00FFFFFFu};
    for (int i = 0; i < 200; ++i) values.push_back(static_cast<uint32_t>(random()));
    std::ostringstream queries;
    for (uint32_t v : values) queries << "text " << v << "\n";
    std::vector<std::string> texts = askPython(queries.str());
    ASSERT_EQ(values.size(), texts.size());

    // Collects the way back: Python turns its own texts into raw numbers again, which must equal
    // the starting values. This checks the reference script against itself as well as against
    // textToIp.
    std::ostringstream back;
    for (size_t i = 0; i < values.size(); ++i) {
        zu_str text;
        // The three forms of ipToText must agree: one fills a zu_str, one fills a std::string and
        // one returns its own string.
        EXPECT_STREQ(texts[i].c_str(), ipToText(values[i], text));
        std::string s;
        EXPECT_EQ(texts[i], ipToText(values[i], s));
        EXPECT_STREQ(texts[i].c_str(), ipToText(values[i]).c_str());
        EXPECT_EQ(values[i], textToIp(texts[i].c_str()));
        back << "raw " << texts[i] << "\n";
    }
    std::vector<std::string> raws = askPython(back.str());
    ASSERT_EQ(values.size(), raws.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::to_string(values[i]), raws[i]);
}

TEST(IpAddressTest, OtherTextForms) {
    zu_str text;
    EXPECT_STREQ("10.1.2.3:4662", ipPortToText(0x0302010Au, 4662, text));
    EXPECT_STREQ("1.2.3.4:65535", ipPortToText(bytesLowestFirst(1, 2, 3, 4), 65535, text));
    // The range form holds the first octet in the most significant byte.
    EXPECT_STREQ("10.1.2.0/24", rangeToText(0x0A010200u, 24, text));
    // A prefix length above 32 is written as 32.
    EXPECT_STREQ("10.1.2.3/32", rangeToText(0x0A010203u, 40, text));
    EXPECT_STREQ("0.0.0.0/0", rangeToText(0, 0, text));
}

TEST(IpAddressTest, LowIdsAndRoutableRanges) {
    struct {
        const char* text;
        bool lowId;
        bool routable;
    } cases[] = {
        {"0.0.0.0", true, false},
        {"1.2.3.0", true, false},  // a fourth octet of 0 is a low id
        {"255.255.255.0", true, false},
        {"0.0.0.1", false, true},
        {"8.8.8.8", false, true},
        {"127.0.0.1", false, true},  // loopback counts as routable
        {"10.0.0.1", false, false},
        {"10.255.255.255", false, false},
        {"9.255.255.255", false, true},
        {"11.0.0.1", false, true},
        {"172.15.255.255", false, true},
        {"172.16.0.1", false, false},
        {"172.31.255.255", false, false},
        {"172.32.0.1", false, true},
        {"192.167.255.255", false, true},
        {"192.168.0.1", false, false},
        {"192.168.255.255", false, false},
        {"192.169.0.1", false, true},
        {"169.253.255.255", false, true},
        {"169.254.0.1", false, false},
        {"169.255.0.1", false, true},
    };
    for (const auto& c : cases) {
        uint32_t raw = textToIp(c.text);
        EXPECT_EQ(c.lowId, isLowId(raw)) << c.text;
        EXPECT_EQ(c.routable, isRoutableIp(raw)) << c.text;
    }
    // The boundary as raw values.
    EXPECT_TRUE(isLowId(0x00FFFFFFu));
    EXPECT_FALSE(isLowId(0x01000000u));
}

TEST(IpAddressTest, AddressObjectsGiveTheirRawValue) {
    struct {
        uint8_t bytes[4];
        const char* text;
        bool routable;
    } cases[] = {
        {{10, 1, 2, 3}, "10.1.2.3", false},
        {{8, 8, 4, 4}, "8.8.4.4", true},
        {{1, 2, 3, 0}, "1.2.3.0", false},  // a low id
        {{127, 0, 0, 1}, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        // The bytes are given in reading order, and the port has no part in the raw value or the
        // text.
        zu_tcpip_address address(c.bytes, 4662);
        EXPECT_EQ(textToIp(c.text), addressToIp(&address)) << c.text;
        zu_str text;
        EXPECT_STREQ(c.text, addressToText(&address, text));
        EXPECT_EQ(c.routable, isRoutableAddress(&address)) << c.text;
    }
    // No address gives 0, which is itself a low id, so it agrees with the answer below that null
    // is not routable.
    EXPECT_EQ(0u, addressToIp(nullptr));
    EXPECT_FALSE(isRoutableAddress(nullptr));
}

TEST(IpAddressTest, SocketAddressesOverLoopback) {
    // Declared first so that it is destroyed last, after the sockets and the address made through
    // it.
    std::unique_ptr<zu_tcpip_protocol> protocol(zu_tcpip_protocol_new(nullptr, nullptr));
    ASSERT_TRUE(protocol);
    std::unique_ptr<zu_tcpip_sock> door;
    int port = 0;
    // Another process can take the port between the moment it is found free and the call to
    // listen, so a new port is tried up to 20 times.
    for (int attempt = 0; attempt < 20 && !door; ++attempt) {
        port = vxtest::free_tcp_port();
        door.reset(protocol->listen(port, 0, zu_tcpip_sock::kStream, nullptr));
    }
    ASSERT_TRUE(door);
    std::unique_ptr<zu_tcpip_address> target(protocol->resolve(zu_str("127.0.0.1"), -1, 0));
    ASSERT_TRUE(target);
    target->set_port(port);
    std::unique_ptr<zu_tcpip_sock> client(
        protocol->connect(target.get(), zu_tcpip_sock::kStream, true, 0, 0));
    ASSERT_TRUE(client);
    zu_tcpip_sock* accepted = nullptr;
    ASSERT_TRUE(door->accept(&accepted));
    // accept hands back a plain pointer, and from here the unique_ptr deletes the socket.
    std::unique_ptr<zu_tcpip_sock> server(accepted);

    EXPECT_EQ(textToIp("127.0.0.1"), socketLocalIp(client.get()));
    zu_str text("old");
    EXPECT_STREQ("127.0.0.1", socketPeerText(server.get(), text));
    // The string still holds the peer's address from the call above, so this also shows that a
    // socket without a peer empties it instead of leaving old text.
    EXPECT_STREQ("", socketPeerText(door.get(), text));  // not connected
    EXPECT_EQ(0u, socketLocalIp(nullptr));
}

TEST(IpAddressTest, TheProcessWideProtocolIsReplaced) {
    // Holds only while no earlier test in the same process has set the protocol, which is why the
    // loopback test keeps its own object.
    EXPECT_EQ(nullptr, tcpipProtocol());
    zu_tcpip_protocol* first = zu_tcpip_protocol_new(nullptr, nullptr);
    setTcpipProtocol(first);
    EXPECT_EQ(first, tcpipProtocol());
    zu_tcpip_protocol* second = zu_tcpip_protocol_new(nullptr, nullptr);
    setTcpipProtocol(second);  // deletes the first (ASan would report a leak)
    EXPECT_EQ(second, tcpipProtocol());
    // Setting the current object again must not delete it, or the process-wide pointer would be
    // left dangling.
    setTcpipProtocol(second);  // the same one again is kept
    EXPECT_EQ(second, tcpipProtocol());
    // Left set: it is deleted at exit.
}

}  // namespace
