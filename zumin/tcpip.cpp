// The portable half of zumin/tcpip.h: endpoint values, the protocol
// object's connect and listen (with their proxy paths), and the bookkeeping
// of blocked calls. The system calls are in zumin/file/linux/socket.cpp.
#include "zumin/tcpip.h"

#include <cstring>

#include "zumin/memory/memory.h"
#include "zumin/proxy.h"

namespace {

// Blocking connects through a proxy wait this long for the handshake (ms).
constexpr int kProxyHandshakeMs = 15000;
// Progress waits poll in steps of this many milliseconds.
constexpr int kProgressStepMs = 100;

} // namespace

// ---------------------------------------------------------------- addresses

zu_tcpip_address::zu_tcpip_address() : port_{0, 0}, ip_{0, 0, 0, 0} {}

// The port goes through set_port to get its wire order, while the address bytes are copied as
// given. host_name_ stays null, which connect reads as an endpoint it can reach without a proxy.
zu_tcpip_address::zu_tcpip_address(const uint8_t ip[4], int port) : port_{0, 0} {
    memcpy(ip_, ip, 4);
    set_port(port);
}

zu_tcpip_address::~zu_tcpip_address() { zu_free(host_name_); }

void zu_tcpip_address::print(zu_file* f) {
    zu_fprintf(f, "%d.%d.%d.%d", ip_[0], ip_[1], ip_[2], ip_[3]);
}

// Copies the two port bytes as they stand, so the port needs no trip through host order. The
// caller owns the result.
zu_tcpip_address* zu_tcpip_address::clone() const {
    zu_tcpip_address* a = new zu_tcpip_address(ip_, 0);
    a->set_port_bytes(port_);
    return a;
}

// Stores the high byte first: 8080 (0x1F90) becomes {0x1F, 0x90}. Only the low 16 bits count, so
// 65616 is kept as 80.
void zu_tcpip_address::set_port(int port) {
    port_[0] = static_cast<uint8_t>((port >> 8) & 0xFF);
    port_[1] = static_cast<uint8_t>(port & 0xFF);
}

int zu_tcpip_address::port() const { return (port_[0] << 8) | port_[1]; }

// The cast gives null for a null pointer and for another kind of address, so both compare as
// different.
bool zu_tcpip_address::same_ip(const zu_address* other) const {
    const zu_tcpip_address* o = dynamic_cast<const zu_tcpip_address*>(other);
    return o && memcmp(ip_, o->ip_, 4) == 0;
}

int zu_tcpip_address::write_ip(zu_file* f) const { return f->write(ip_, 4); }

void zu_tcpip_address::set_ip(const uint8_t ip[4]) { memcpy(ip_, ip, 4); }

uint32_t zu_tcpip_address::raw_ipv4() const {
    return uint32_t(ip_[0]) | uint32_t(ip_[1]) << 8 | uint32_t(ip_[2]) << 16 |
           uint32_t(ip_[3]) << 24;
}

void zu_tcpip_address::set_raw_ipv4(uint32_t raw) {
    for (int i = 0; i < 4; ++i) ip_[i] = static_cast<uint8_t>(raw >> (8 * i));
}

void zu_tcpip_address::set_port_bytes(const uint8_t port[2]) { memcpy(port_, port, 2); }

// print is virtual, so a subclass that overrides it also changes this text. The length is taken
// from the stream position, not from a terminating NUL.
zu_str zu_tcpip_address::text() {
    zuSelfCleaningRamFile out(64, 64);
    print(&out);
    return zu_str(out.memory_at(0), static_cast<int>(out.tell()));
}

// address_count must match the filled entries, since each of them is deleted before the array that
// holds them.
zu_host_info::~zu_host_info() {
    delete[] aliases;
    for (int i = 0; i < address_count; ++i) delete addresses[i];
    delete[] addresses;
}

// ---------------------------------------------------------------- blocked calls

bool zu_tcpip_sock::enter_call(zu_blocked_call* call) {
    zu_mutex_guard guard(lock_);
    // Tested under the same lock as the registration, so a cancel is either seen here or finds the
    // call in the list. On false nothing has been registered.
    if (closed_.load() || descriptor_ < 0) return false;
    call->thread = zu_thread_self();
    call->socket = this;
    call->next = blocked_;
    blocked_ = call;
    zu_thread_key_set(tcp_initer::cancel_key(), call);
    return true;
}

bool zu_tcpip_sock::leave_call(zu_blocked_call* call) {
    zu_mutex_guard guard(lock_);
    // Walks the links rather than the records, so the first entry is unlinked just like a later
    // one. The record lives on the caller's stack and must be out of the list before the caller
    // returns.
    for (zu_blocked_call** p = &blocked_; *p; p = &(*p)->next) {
        if (*p == call) {
            *p = call->next;
            break;
        }
    }
    call->next = nullptr;
    zu_thread_key_set(tcp_initer::cancel_key(), nullptr);
    return closed_.load();
}

int zu_tcpip_sock::blocked_calls() {
    zu_mutex_guard guard(lock_);
    int n = 0;
    for (zu_blocked_call* c = blocked_; c; c = c->next) ++n;
    return n;
}

// Later calls get -1, and enter_call refuses to register on this socket from now on.
int zu_tcpip_sock::release_descriptor() {
    zu_mutex_guard guard(lock_);
    int d = descriptor_;
    descriptor_ = -1;
    return d;
}

int zu_tcpip_sock::wait_in_steps(int flags, int timeout_ms, zu_progress* progress) {
    if (closed_.load()) {
        zu_printf("select canceled\n");
        return 0;
    }
    zu_time start;
    start.now();
    for (;;) {
        // Null progress asks for the plain wait. Readiness is tested before the time, so an event
        // seen in the last step still counts as success.
        if (wait(flags, kProgressStepMs, nullptr)) return 1;
        // The plain wait answers 0 for a time-out and for a cancel alike; only the flag tells them
        // apart.
        if (closed_.load()) return 0;
        zu_time now;
        now.now();
        int64_t elapsed = now.ms_since(start);
        // Without a limit the wait never ends by time; the share stays 0.
        float share = 0;
        if (timeout_ms >= 0) {
            if (elapsed >= timeout_ms) return 0;
            // Stays below 1 because elapsed is less than the limit here: 500 of 1000 ms gives
            // 501/1001, about 0.5.
            share = static_cast<float>(elapsed + 1) / static_cast<float>(timeout_ms + 1);
        }
        if (!progress->fraction(share)) return 0;
    }
}

// ---------------------------------------------------------------- protocol

zu_protocol::zu_protocol(const zu_proxy_settings* settings) {
    // The other methods read settings_ without a null test and the destructor deletes it, so both
    // branches must yield an object owned here.
    settings_ = settings ? settings->copy() : zu_proxy_settings_default();
}

zu_protocol::~zu_protocol() { delete settings_; }

zu_tcpip_protocol* zu_tcpip_protocol_new(void*, const zu_proxy_settings* settings) {
    return new zu_tcpip_protocol(settings);
}

zu_socket_set* zu_tcpip_protocol::new_socket_set() { return new linux_socket_set(); }

zu_tcpip_address* zu_tcpip_protocol::resolve(const zu_str& name, int, int) {
    if (closed.load()) return nullptr;
    // SOCKS4 takes the local lookup, as no proxy does, so its target carries IPv4 bytes instead of
    // a name.
    int type = settings_->type;
    if (type == zu_proxy_settings::kSocks5 || type == zu_proxy_settings::kHttp)
        return new zu_proxy_address(name.c_str(), 0);
    return resolve_plain(name);
}

zu_tcpip_address* zu_tcpip_protocol::resolve_plain(const zu_str& name) {
    int n = name.length();
    // Such a text names no host; it must not turn into a lookup query.
    if (n == 0 || n > 255) return nullptr;
    const char* p = name.c_str();
    for (int i = 0; i < n; ++i) {
        // Unsigned, because where char is signed a byte such as 0xE9 would be negative and be
        // refused as a control character.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= ' ' || c == 0x7F) return nullptr;
    }
    uint8_t ip[4];
    if (!zu_resolve_ipv4(p, ip)) return nullptr;
    return new zu_tcpip_address(ip, 0);
}

zu_tcpip_sock* zu_tcpip_protocol::connect(zu_address* address, int type, bool blocking, int option,
                                          int local_port, bool reuse_port) {
    if (closed.load()) return nullptr;
    zu_tcpip_address* target = dynamic_cast<zu_tcpip_address*>(address);
    if (!target) return nullptr;
    zu_mutex_guard guard(lock_);
    // Only streams go through a proxy; datagrams always go direct.
    bool proxied = settings_->type != zu_proxy_settings::kNone && type == zu_tcpip_sock::kStream;
    zu_tcpip_address* to = target;
    if (proxied) {
        // The proxy's address is looked up once and kept in settings_, shared with listen under
        // lock_. A failed lookup leaves it null, so the next call tries again.
        if (!settings_->resolved) {
            settings_->resolved = resolve_plain(settings_->host ? settings_->host : "");
            if (!settings_->resolved) return nullptr;
            settings_->resolved->set_port(settings_->port);
        }
        to = settings_->resolved;
    } else if (target->host_name()) {
        return nullptr;  // a name only a proxy could resolve
    }
    zu_tcpip_sock* s = new zu_tcpip_sock(type);
    // The chain stops at the first failure. The options come before bind_port because address and
    // port reuse are judged when the port is bound.
    if (s->error() || (option && !s->set_option(option)) ||
        (reuse_port && !s->set_option(zu_sockopt_reuse_port)) || (local_port && !s->bind_port(local_port))) {
        delete s;
        return nullptr;
    }
    if (!blocking) {
        // Must precede connect_to, which would otherwise block. The result is ignored since false
        // is also the answer for a connect that has merely started.
        s->set_blocking(false);
        s->connect_to(*to);  // the caller waits for writability
    } else if (!s->connect_to(*to)) {
        delete s;
        return nullptr;
    }
    if (!proxied) return s;
    int start = zu_proxy_sock::kHttpSend;
    if (settings_->type == zu_proxy_settings::kSocks4) start = zu_proxy_sock::kSocks4Send;
    if (settings_->type == zu_proxy_settings::kSocks5) start = zu_proxy_sock::kSocks5Greet;
    // The proxy socket takes over s, so the failure path below deletes p alone.
    zu_proxy_sock* p = new zu_proxy_sock(this, s, start, false, target);
    if (blocking) {
        p->wait(ZU_WRITABLE, kProxyHandshakeMs, nullptr);
        // The state decides, not the result of the wait: anything short of kConnected after 15
        // seconds is a failure. A non-blocking caller gets p with the handshake still to be
        // completed.
        if (p->state() != zu_proxy_sock::kConnected) {
            delete p;
            return nullptr;
        }
    }
    return p;
}

zu_tcpip_sock* zu_tcpip_protocol::listen(int port, int proxy_wait_ms, int type,
                                         zu_address* expected_peer, bool reuse_port) {
    if (closed.load()) return nullptr;
    // The direct path does not take lock_, so it is not held up by a slow connect on the same
    // object.
    if (settings_->type == zu_proxy_settings::kNone || type != zu_tcpip_sock::kStream) {
        zu_tcpip_sock* s = new zu_tcpip_sock(type);
        if (s->error() || !s->set_option(zu_sockopt_reuse_address) ||
            (reuse_port && !s->set_option(zu_sockopt_reuse_port)) || !s->bind_port(port) ||
            (type == zu_tcpip_sock::kStream && !s->start_listening())) {
            delete s;
            return nullptr;
        }
        return s;
    }
    // BIND through the proxy: the proxy listens for the expected peer.
    zu_mutex_guard guard(lock_);
    if (!settings_->resolved) {
        settings_->resolved = resolve_plain(settings_->host ? settings_->host : "");
        if (!settings_->resolved) return nullptr;
        settings_->resolved->set_port(settings_->port);
    }
    zu_tcpip_sock* s = new zu_tcpip_sock(type);
    if (s->error()) {
        delete s;
        return nullptr;
    }
    // Keeps connect_to from blocking, so that the wait limited by proxy_wait_ms below covers the
    // connect as well. lock_ stays held throughout, and connects on this object wait that long
    // too.
    s->set_blocking(false);
    s->connect_to(*settings_->resolved);
    int start = settings_->type == zu_proxy_settings::kSocks4 ? zu_proxy_sock::kSocks4Send
                                                                : zu_proxy_sock::kSocks5Greet;
    if (settings_->type == zu_proxy_settings::kHttp) {
        delete s;  // an HTTP proxy has no BIND
        return nullptr;
    }
    zu_tcpip_address any;
    zu_proxy_sock* p = new zu_proxy_sock(this, s, start, true, expected_peer ? expected_peer : &any);
    // The first BIND reply tells where the proxy listens; the peer may come
    // later, through accept_proxied.
    p->wait(ZU_READABLE, proxy_wait_ms, nullptr);
    int state = p->state();
    // Success is either a state that still awaits the peer or one where it has already connected.
    // Any other state, including a handshake unfinished when the time ran out, drops the socket.
    if (state != zu_proxy_sock::kSocks4Peer && state != zu_proxy_sock::kSocks5Peer &&
        state != zu_proxy_sock::kPeerConnected) {
        delete p;
        return nullptr;
    }
    return p;
}
