// Outgoing connections (and listening through BIND) over a SOCKS4/4a,
// SOCKS5 or HTTP CONNECT proxy, chosen by the settings a protocol object is
// made with. The system itself makes every protocol object without a proxy.
//
// A zu_proxy_sock takes over the descriptor of a socket connected (or
// connecting) to the proxy and runs the handshake inside wait(); data
// passes only once it is connected (state 14). Every reply is read until it
// is complete, however the proxy splits it. All multi-byte numbers on the
// wire are in network byte order. A proxy socket is used by one thread at a
// time; cancel() from another thread ends a handshake as for any socket.
#pragma once

#include <cstdint>

#include "zumin/tcpip.h"

struct zu_proxy_settings {
    enum : int { kNone = 0, kSocks4 = 1, kSocks5 = 2, kHttp = 3 };

    int type = kNone;
    char* host = nullptr;  // owned (zu_strdup) or null
    int port = 0;          // host order
    char* user = nullptr;
    char* password = nullptr;  // wiped before it is freed
    zu_tcpip_address* resolved = nullptr;  // the proxy's address, on first use

    zu_proxy_settings() = default;
    ~zu_proxy_settings();
    zu_proxy_settings(const zu_proxy_settings&) = delete;
    zu_proxy_settings& operator=(const zu_proxy_settings&) = delete;

    // Strings duplicated, resolved address cloned.
    zu_proxy_settings* copy() const;
    // See the source for the rule; the resolved address is not compared.
    bool equals(const zu_proxy_settings* other) const;
    void set_host(const char* text);
    void set_user(const char* text);
    void set_password(const char* text);
};

// A new settings record of type 0 (no proxy).
zu_proxy_settings* zu_proxy_settings_default();

// An endpoint known by host name only, for a SOCKS5, SOCKS4a or HTTP proxy
// to resolve; its IPv4 address stays 0.0.0.0.
class zu_proxy_address : public zu_tcpip_address {
public:
    zu_proxy_address(const char* name, int port);

    // The host name with "%s" (the dotted address when there is none).
    void print(zu_file* f) override;
    // The host name and true (the reverse lookup when there is none).
    bool print_host_name(zu_file* f) const override;
    // A copy with the host name.
    zu_tcpip_address* clone() const override;
};

class zu_proxy_sock : public zu_tcpip_sock {
public:
    // Handshake states.
    enum : int {
        kHttpSend = 0,
        kHttpReply = 2,
        kSocks4Send = 3,
        kSocks4Reply = 4,
        kSocks4Peer = 5,
        kSocks5Greet = 6,
        kSocks5Method = 7,
        kSocks5Auth = 8,
        kSocks5Send = 9,
        kSocks5Reply = 10,
        kSocks5Peer = 11,
        kPeerConnected = 12,
        kFailed = 13,
        kConnected = 14,
    };

    // Takes over the descriptor of socket (which it deletes) and a clone of
    // the target: the address to reach, or for BIND the expected peer.
    zu_proxy_sock(zu_protocol* protocol, zu_tcpip_sock* socket, int state, bool bind,
                  const zu_address* target);
    ~zu_proxy_sock() override;

    // As a plain socket once connected; 0 in every other state.
    int read(void* buffer, unsigned n) override;
    int write(const void* data, unsigned n) override;
    // Runs the handshake from the current state, then waits as a plain
    // socket. During the handshake a time-out of 0 or less means no limit.
    int wait(int flags, int timeout_ms, zu_progress* progress) override;

    // After a BIND: waits (no time limit) for the proxy to report the peer;
    // then a new blocking stream socket over the descriptor and a clone of
    // the peer's address the proxy reported, and true.
    virtual bool accept_proxied(zu_tcpip_sock** socket, zu_tcpip_address** peer);
    // A clone of the target (after a reply: the address the proxy
    // reported), or null.
    virtual zu_tcpip_address* proxy_address();

    void set_state(int state, zu_progress* progress);
    // The plain wait, or with progress in steps of 100 ms measured from
    // start; the flags seen, 0 on a time-out or when progress aborts.
    int wait_progress(int flags, int timeout_ms, zu_progress* progress, const zu_time& start);

    int state() const { return state_; }
    const char* reply_text() const { return reply_; }

private:
    // Sends all n bytes; false when the socket fails or the time runs out.
    bool send_all(const void* data, int n, int timeout_ms, const zu_time& start,
                  zu_progress* progress);
    // Reads until n reply bytes are in reply_bytes_: 1 done, 0 the time ran
    // out, -1 the socket failed.
    int read_reply(int n, int timeout_ms, const zu_time& start, zu_progress* progress);
    // The target's name for a request (null for an IPv4 target); refused
    // (ok false) when longer than 255 bytes or holding control characters.
    const char* target_name(bool* ok) const;
    bool send_http_request(int timeout_ms, const zu_time& start, zu_progress* progress);
    int read_http_reply(int timeout_ms, const zu_time& start, zu_progress* progress);
    bool send_socks4_request(int timeout_ms, const zu_time& start, zu_progress* progress);
    bool send_socks5_request(int timeout_ms, const zu_time& start, zu_progress* progress);
    bool send_socks5_credentials(int timeout_ms, const zu_time& start, zu_progress* progress);
    // After a SOCKS reply (read_reply's r; valid when its bytes grant the
    // request): the target takes the address and port the proxy reported
    // at the two offsets. Answers what the wait answers, or -1 to go on
    // with the next state.
    int after_reply(int r, bool valid, int ip_at, int port_at, int peer_state, int flags,
                    zu_progress* progress);

    char reply_[1024];  // the HTTP proxy's reply text, NUL-terminated
    int reply_length_ = 0;
    bool bind_;
    zu_tcpip_address* target_;  // owned
    zu_protocol* protocol_;
    uint16_t bind_port_ = 0;
    int state_;
    uint8_t reply_bytes_[10];  // the binary reply being read
    int reply_got_ = 0;
};

// The Base64 form (RFC 4648, '=' padding) of n bytes onto f.
void zu_base64_encode(zu_file* f, const void* bytes, unsigned n);
// n characters compared with 'a'-'z' folded to upper case: -1, 0 or 1.
int zu_header_nicmp(const char* a, const char* b, int n);
// 0 until the text holds the empty line that ends a header (CR LF CR LF);
// then 2 when a line begins with "Authorization: Basic " (any case), else 1.
int zu_proxy_reply_complete(const char* text);
