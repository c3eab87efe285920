// TCP/IP sockets, IPv4 endpoints and poll sets: the only way the rest of the
// system reaches the network.
//
// One process-wide zu_tcpip_protocol resolves names, opens connecting and
// listening sockets and makes socket sets; the HTTP client makes a
// short-lived one per connection. A zu_tcpip_sock is a zu_file: read and
// write answer the byte count, 0 when nothing can move yet and -1 for a
// closed or failed connection. Readiness flags everywhere: 1 readable,
// 2 writable, 4 error. Failures are results (null, false, 0, -1), never
// raised errors.
//
// Threads and locks: any thread may use any socket; reads, writes and waits
// on one socket are not serialised here. Each socket's lock guards its
// closed flag and its list of blocked calls, and is held only around
// registering, cancelling and unregistering, never during a call that may
// block. A blocked accept, connect, wait or read is cancelled from another
// thread by cancel(): it marks the socket closed and shuts it down, which
// wakes every call blocked in it (and makes any later one fail at once),
// without signals. The descriptor
// itself is closed only by the socket's owner, in the destructor, so a
// descriptor number is never reused under a thread still using it.
// The protocol's lock is held across a whole connect (a blocking connect
// delays other connects through the same protocol object).
// The BSD-socket calls live in zumin/file/linux/socket.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "zumin/file/file.h"
#include "zumin/init.h"
#include "zumin/printf.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"
#include "zumin/threads/linux/native_thread.h"
#include "zumin/time.h"

struct pollfd;
struct zu_proxy_settings;
class zu_tcpip_sock;

// Readiness flags and their poll events. POLLHUP counts as readable and
// error, POLLNVAL as error, so a hung-up or stale socket is always seen.
enum : int {
    ZU_READABLE = 1,
    ZU_WRITABLE = 2,
    ZU_ERROR = 4,
};
int zu_flags_to_poll(int flags);
int zu_poll_to_flags(int revents);

// The address-reuse option for zu_tcpip_protocol::connect (SO_REUSEADDR).
extern const int zu_sockopt_reuse_address;
// The port-sharing option (SO_REUSEPORT): set beside the address-reuse one
// on sockets that must bind a port on which another of them listens.
extern const int zu_sockopt_reuse_port;

// What a caller may give a long wait: the share of the wait gone (0 to 1;
// answering false aborts the wait) and a text for the user.
class zu_progress {
public:
    virtual bool fraction(float done) = 0;
    virtual void message(const zu_str& text) = 0;
    virtual ~zu_progress() = default;
};

class zu_address : public zu_printable {
public:
    // Virtual operations in slot order.
    void print(zu_file* f) override = 0;
    virtual zu_address* clone() const = 0;
    virtual void set_port(int port) = 0;
    virtual int port() const = 0;
    virtual bool same_ip(const zu_address* other) const = 0;
    virtual int write_ip(zu_file* f) const = 0;
    virtual bool print_host_name(zu_file* f) const = 0;
    ~zu_address() override = default;
};

// An IPv4 endpoint. The port and the address are kept in network byte
// order, as they go into a socket address; the host name is set only by
// zu_proxy_address (an endpoint that a proxy resolves).
class zu_tcpip_address : public zu_address {
public:
    zu_tcpip_address();  // 0.0.0.0, port 0
    // The four address bytes in wire order; port in host order.
    zu_tcpip_address(const uint8_t ip[4], int port);
    ~zu_tcpip_address() override;
    zu_tcpip_address(const zu_tcpip_address&) = delete;
    zu_tcpip_address& operator=(const zu_tcpip_address&) = delete;

    // "%d.%d.%d.%d" of the four address bytes.
    void print(zu_file* f) override;
    // Same address and port, no host name.
    zu_tcpip_address* clone() const override;
    void set_port(int port) override;  // host order
    int port() const override;         // host order
    // Equal IPv4 addresses; ports are not compared.
    bool same_ip(const zu_address* other) const override;
    // The 4 address bytes onto f; answers the stream's result.
    int write_ip(zu_file* f) const override;
    // The reverse lookup's official name with "%s"; false when none.
    bool print_host_name(zu_file* f) const override;

    const uint8_t* ip() const { return ip_; }
    void set_ip(const uint8_t ip[4]);
    // The raw IPv4 value of the wire: the lowest byte is the first octet.
    uint32_t raw_ipv4() const;
    void set_raw_ipv4(uint32_t raw);
    // Null unless the endpoint is known by name only.
    const char* host_name() const { return host_name_; }
    // The port in network order, as two bytes.
    const uint8_t* port_bytes() const { return port_; }
    void set_port_bytes(const uint8_t port[2]);
    // The dotted text (or the host name for a proxy endpoint).
    zu_str text();

protected:
    uint8_t port_[2];  // network order
    uint8_t ip_[4];    // wire order
    char* host_name_ = nullptr;  // owned; zu_strdup
};

// The answer of zu_tcpip_protocol::local_addresses; owns everything in it.
struct zu_host_info {
    zu_str host_name;
    int alias_count = 0;
    zu_str* aliases = nullptr;  // new[]
    int address_count = 0;
    zu_tcpip_address** addresses = nullptr;  // new[]; each owned
    zu_host_info() = default;
    ~zu_host_info();
    zu_host_info(const zu_host_info&) = delete;
    zu_host_info& operator=(const zu_host_info&) = delete;
};

class zu_socket_set {
public:
    // Waits for the events of every entry; the poll result (0 when the time
    // passed, -1 on a failure).
    virtual int poll(int timeout_ms) = 0;
    virtual ~zu_socket_set() = default;
};

// The poll set the socket pool waits on: a flat pollfd array grown 32
// entries at a time and never shrunk, and a map from descriptor to its slot
// in the array, so that finding a member's readiness, adding and removing
// each cost the same whatever the set's size (a removal moves the last
// entry into the freed slot; the order of the array means nothing). A
// descriptor added again shares its slot (the events are joined) and
// leaves it with its last removal. Used by one thread at a time.
class linux_socket_set : public zu_socket_set {
public:
    linux_socket_set() = default;
    ~linux_socket_set() override;
    linux_socket_set(const linux_socket_set&) = delete;
    linux_socket_set& operator=(const linux_socket_set&) = delete;

    // 0 at once for a set that never had an entry.
    int poll(int timeout_ms) override;

    void add(int descriptor, int events);
    // Undoes one add of the descriptor; nothing when it is absent.
    void remove(int descriptor);
    // The events the last poll reported for the descriptor; 0 when absent.
    int reported(int descriptor) const;
    int count() const { return used_; }
    int capacity() const { return capacity_; }

private:
    struct slot {
        int index;  // in entries_
        int adds;   // adds not yet removed
    };
    pollfd* entries_ = nullptr;  // zu_realloc'ed
    int used_ = 0;
    int capacity_ = 0;
    std::unordered_map<int, slot> slots_;  // descriptor -> its entry
};

// One thread blocked in one socket call; lives on that thread's stack.
struct zu_blocked_call {
    zu_thread_id thread = zu_no_thread;
    zu_tcpip_sock* socket = nullptr;
    zu_blocked_call* next = nullptr;  // other calls blocked in the socket
};

class zu_socket : public zu_file {
public:
    // Virtual operations after those of zu_file, in slot order.
    virtual bool accept(zu_tcpip_sock** out) = 0;
    virtual int read_from(void* buffer, unsigned n, zu_tcpip_address** sender) = 0;
    virtual int write_to(const void* data, unsigned n, const zu_address* to) = 0;
    virtual int wait(int flags, int timeout_ms, zu_progress* progress) = 0;
    virtual void add_to_set(zu_socket_set* set, int flags) = 0;
    virtual void remove_from_set(zu_socket_set* set) = 0;
    virtual int ready_flags(zu_socket_set* set, int flags) = 0;
    virtual bool cancel() = 0;
    virtual void set_blocking(bool blocking) = 0;
    virtual zu_tcpip_address* local_address() = 0;
    virtual zu_tcpip_address* remote_address() = 0;
};

class zu_tcpip_sock : public zu_socket {
public:
    enum : int { kDatagram = 0, kStream = 1 };

    // A new system socket: a stream for type 1, else a datagram socket.
    // error() tells whether it could be made.
    explicit zu_tcpip_sock(int type);
    // Wraps a descriptor it then owns (an accepted connection).
    zu_tcpip_sock(int descriptor, int type);
    // Closes the descriptor unless it was handed on.
    ~zu_tcpip_sock() override;
    zu_tcpip_sock(const zu_tcpip_sock&) = delete;
    zu_tcpip_sock& operator=(const zu_tcpip_sock&) = delete;

    // One recv: the byte count, -1 when the peer closed (at_end() is then
    // true) or on an error, 0 when nothing is there yet.
    int read(void* buffer, unsigned n) override;
    // One send: the byte count, -1 when nothing was sent or on an error,
    // 0 when the socket cannot take anything yet.
    int write(const void* data, unsigned n) override;
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }

    // Blocking accept, cancellable: a new socket of this type and true.
    bool accept(zu_tcpip_sock** out) override;
    // One recvfrom; a new sender address when asked and a byte arrived.
    int read_from(void* buffer, unsigned n, zu_tcpip_address** sender) override;
    int write_to(const void* data, unsigned n, const zu_address* to) override;
    // Waits for the flags (or an error) for at most timeout_ms (negative:
    // no limit, 0: no wait); the flags seen, 0 on a time-out, a failure or
    // a cancel. With progress it answers 1 instead of the flags.
    int wait(int flags, int timeout_ms, zu_progress* progress) override;
    void add_to_set(zu_socket_set* set, int flags) override;
    void remove_from_set(zu_socket_set* set) override;
    // The flags the set's last poll reported, limited to those asked; the
    // error flag is always passed on. A datagram socket with an error
    // drains its error queue first, so that the error is not seen again.
    int ready_flags(zu_socket_set* set, int flags) override;
    // Marks the socket closed and shuts it down, waking every call blocked
    // in it. False when there was nothing to cancel.
    bool cancel() override;
    void set_blocking(bool blocking) override;
    zu_tcpip_address* local_address() override;
    // Null when the socket is not connected.
    zu_tcpip_address* remote_address() override;

    // connect, cancellable. A blocking socket returns once connected or
    // failed; a non-blocking one only starts the connect (false).
    bool connect_to(const zu_tcpip_address& to);
    // setsockopt(SOL_SOCKET, option, 1); bind to the port on the IPv4
    // address (host order; any address by default); listen with a backlog
    // of 128. True on success.
    bool set_option(int option);
    bool bind_port(int port, uint32_t host_order_ipv4 = 0);
    bool start_listening();

    int descriptor() const { return descriptor_; }
    int type() const { return type_; }
    bool error() const { return error_; }
    bool closed() const { return closed_.load(); }
    bool blocking() const { return blocking_; }
    // The last read found the peer's orderly end of the stream.
    bool at_end() const { return at_end_; }
    // Calls blocked in this socket right now.
    int blocked_calls();

    // Hands the descriptor to the caller: this socket no longer closes it.
    int release_descriptor();

protected:
    // Registers a call about to block; false when the socket is closed.
    bool enter_call(zu_blocked_call* call);
    // Unregisters it; true when the socket was cancelled meanwhile.
    bool leave_call(zu_blocked_call* call);
    // The progress form of wait: polls in steps of 100 ms.
    int wait_in_steps(int flags, int timeout_ms, zu_progress* progress);

    zu_mutex lock_;  // guards closed_ changes and blocked_
    int descriptor_ = -1;
    std::atomic<bool> closed_{false};
    zu_blocked_call* blocked_ = nullptr;
    int type_ = kStream;
    bool error_ = false;
    bool blocking_ = true;
    bool at_end_ = false;
};

class zu_protocol {
public:
    // Keeps a deep copy of the settings (no proxy when none given).
    explicit zu_protocol(const zu_proxy_settings* settings);
    zu_protocol(const zu_protocol&) = delete;
    zu_protocol& operator=(const zu_protocol&) = delete;

    // Virtual operations in slot order.
    virtual const char* name() = 0;
    virtual int reserved_a() = 0;
    virtual zu_socket_set* new_socket_set() = 0;
    virtual int reserved_b() { return 0; }
    virtual zu_address* resolve(const zu_str& name, int a, int b) = 0;
    virtual zu_socket* connect(zu_address* address, int type, bool blocking, int option,
                               int local_port, bool reuse_port = false) = 0;
    virtual void local_addresses(zu_host_info* info) = 0;
    virtual zu_socket* listen(int port, int proxy_wait_ms, int type, zu_address* expected_peer,
                              bool reuse_port = false) = 0;
    virtual ~zu_protocol();

    zu_proxy_settings* settings() { return settings_; }

protected:
    zu_proxy_settings* settings_;  // owned
    zu_mutex lock_;  // held across connect, and listen through a proxy
};

class zu_tcpip_protocol : public zu_protocol {
public:
    explicit zu_tcpip_protocol(const zu_proxy_settings* settings) : zu_protocol(settings) {}

    const char* name() override { return "TCP/IP"; }
    int reserved_a() override { return 0; }
    zu_socket_set* new_socket_set() override;
    // A new address (port 0) for a dotted address or a host name; with a
    // SOCKS5 or HTTP proxy, a zu_proxy_address that keeps the name for the
    // proxy. Null when the name cannot be resolved. a and b are not used.
    zu_tcpip_address* resolve(const zu_str& name, int a, int b) override;
    // The lookup without proxy: a dotted address, else the host-name
    // lookup's first address. Names that are empty, longer than 255
    // characters or hold blanks or control characters are refused.
    static zu_tcpip_address* resolve_plain(const zu_str& name);
    // A new connected (blocking) or connecting (non-blocking) socket, or
    // null. option: a socket option to set to 1 (0: none); local_port: a
    // port to bind first (0: any); reuse_port also sets the port-sharing
    // option before that bind.
    zu_tcpip_sock* connect(zu_address* address, int type, bool blocking, int option,
                           int local_port, bool reuse_port = false) override;
    void local_addresses(zu_host_info* info) override;
    // A new bound socket (listening for type 1) on any address, or null;
    // reuse_port also sets the port-sharing option (direct sockets only).
    zu_tcpip_sock* listen(int port, int proxy_wait_ms, int type, zu_address* expected_peer,
                          bool reuse_port = false) override;

    // Set by nothing in the system; while set, resolve, connect and listen
    // answer null.
    std::atomic<bool> closed{false};
};

// A new protocol object; settings are copied (none: no proxy). The first
// argument is not used.
zu_tcpip_protocol* zu_tcpip_protocol_new(void* reserved, const zu_proxy_settings* settings);

// The last socket error code; always 0 on this platform.
int zu_socket_last_error();
// This machine's first address (from its host name) as a 16-byte socket
// address; false when the lookup fails.
bool zu_local_host_address(uint8_t out[16]);
// A dotted address or host name to the 4 address bytes (re-entrant lookup).
bool zu_resolve_ipv4(const char* name, uint8_t out[4]);
// Reads and drops every report of a datagram socket's error queue, until
// it is empty; the sender of the first ICMP error goes to the 16 bytes of
// offender.
void zu_socket_error_queue(int descriptor, uint8_t offender[16]);

// The socket layer's thread initialiser: it owns the thread-specific key
// whose value is the calling thread's current blocked call.
class tcp_initer : public zu_thread_init_class {
public:
    void init() override;
    void thread_init() override;
    static zu_thread_key cancel_key();
};
