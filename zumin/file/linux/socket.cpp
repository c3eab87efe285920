// The BSD-socket half of zumin/tcpip.h: system sockets, poll sets, name
// lookups, the datagram error queue and the cancel key.
//
// Cancelling never uses a signal: cancel() marks the socket closed under its
// lock and shuts it down from the cancelling thread. Shutting a socket down
// wakes a blocked poll (POLLHUP), accept (the listener stops listening) and
// recv (end of stream), and stays in force for calls that start later. A
// connect is the one call a shutdown made before it would not stop, so a
// blocking connect is started non-blocking and the closed flag is looked at
// again before its poll.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "zumin/memory/memory.h"
#include "zumin/tcpip.h"

// Turns zumin addresses, ready flags and calls into their Linux socket counterparts, keeping raw
// descriptors inside the socket objects and poll entries inside linux_socket_set. A socket enters
// its descriptor into a set, the set's poll() fills in the results, and ready_flags() then reads
// them back as zumin flags. Accept, connect and a wait without progress run between enter_call()
// and leave_call(), whose result says whether cancel() came meanwhile, and a cancelled call
// reports no success even if the system call succeeded. Plain reads and writes look at the closed
// flag before they start.
const int zu_sockopt_reuse_address = SO_REUSEADDR;
const int zu_sockopt_reuse_port = SO_REUSEPORT;

namespace {

// Counted in pollfd entries, not bytes.
constexpr int kSetGrowth = 32;
constexpr int kBacklog = 128;

// Port and address are copied as raw bytes, without htons or htonl: both sides hold them in
// network order, so port 80 is the bytes 0, 80 in each.
sockaddr_in to_system(const zu_tcpip_address& a) {
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    memcpy(&s.sin_port, a.port_bytes(), 2);
    memcpy(&s.sin_addr, a.ip(), 4);
    return s;
}

// The result is allocated here and belongs to the caller. It is built with port 0 and then given
// the port bytes as they stand, which avoids a round trip through host order.
zu_tcpip_address* from_system(const sockaddr_in& s) {
    uint8_t ip[4];
    memcpy(ip, &s.sin_addr, 4);
    zu_tcpip_address* a = new zu_tcpip_address(ip, 0);
    uint8_t port[2];
    memcpy(port, &s.sin_port, 2);
    a->set_port_bytes(port);
    return a;
}

// The re-entrant lookup with a work buffer that doubles while too small.
// fill(hostent) runs while the buffer is alive; false when nothing was found.
template <typename Fill>
bool lookup_host(const char* name, Fill fill) {
    // The strings and lists of the hostent point into this buffer, so fill must copy whatever it
    // keeps; the pointers die when the function returns.
    std::vector<char> work(1024);
    for (;;) {
        hostent entry;
        hostent* result = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &entry, work.data(), work.size(), &result, &herr);
        // The size goes 1024, 2048, 4096 and so on up to 1048576. ERANGE at that last size falls
        // through to the failure return, so the loop ends.
        if (rc == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return false;
        return fill(*result);
    }
}

} // namespace

// POLLERR is passed on for completeness: poll reports errors and hang-ups whether or not they were
// asked for.
int zu_flags_to_poll(int flags) {
    int events = 0;
    if (flags & ZU_READABLE) events |= POLLIN;
    if (flags & ZU_WRITABLE) events |= POLLOUT;
    if (flags & ZU_ERROR) events |= POLLERR;
    return events;
}

int zu_poll_to_flags(int revents) {
    int flags = 0;
    if (revents & POLLIN) flags |= ZU_READABLE;
    if (revents & POLLOUT) flags |= ZU_WRITABLE;
    if (revents & POLLERR) flags |= ZU_ERROR;
    // A hung-up socket reads its end (or its error); a stale descriptor can
    // only fail. Both must reach the owner, or a poll loop would spin.
    if (revents & POLLHUP) flags |= ZU_READABLE | ZU_ERROR;
    if (revents & POLLNVAL) flags |= ZU_ERROR;
    return flags;
}

// ---------------------------------------------------------------- addresses

bool zu_tcpip_address::print_host_name(zu_file* f) const {
    // NI_NAMEREQD makes an address without a name fail, where getnameinfo would otherwise give its
    // numeric text; nothing is printed then.
    sockaddr_in s = to_system(*this);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&s), sizeof s, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    zu_fprintf(f, "%s", name);
    return true;
}

// Numeric text is tried first and needs no lookup. inet_aton also takes short forms, so "127.1"
// gives 127.0.0.1. On false, out is left untouched; of several addresses the first is used.
bool zu_resolve_ipv4(const char* name, uint8_t out[4]) {
    if (!name) return false;
    in_addr numeric;
    if (inet_aton(name, &numeric)) {
        memcpy(out, &numeric, 4);
        return true;
    }
    return lookup_host(name, [&](const hostent& h) {
        if (h.h_addrtype != AF_INET || h.h_length != 4 || !h.h_addr_list[0]) return false;
        memcpy(out, h.h_addr_list[0], 4);
        return true;
    });
}

// Replaces what info held, freeing its old arrays, so those must be null or come from new[]. If
// the host name or its lookup fails, info stays as it was.
void zu_tcpip_protocol::local_addresses(zu_host_info* info) {
    if (!info) return;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return;
    // gethostname need not terminate a name it had to cut off.
    name[sizeof name - 1] = 0;
    lookup_host(name, [&](const hostent& h) {
        info->host_name = h.h_name ? h.h_name : "";
        int aliases = 0;
        while (h.h_aliases && h.h_aliases[aliases]) ++aliases;
        delete[] info->aliases;
        info->aliases = aliases ? new zu_str[aliases] : nullptr;
        info->alias_count = aliases;
        for (int i = 0; i < aliases; ++i) info->aliases[i] = h.h_aliases[i];
        // A result of another family leaves the earlier address list in place; the name and
        // aliases have been replaced by then.
        if (h.h_addrtype == AF_INET && h.h_length == 4) {
            int count = 0;
            while (h.h_addr_list[count]) ++count;
            // This loop needs the old address_count, so it has to run before the new count is
            // stored below.
            for (int i = 0; i < info->address_count; ++i) delete info->addresses[i];
            delete[] info->addresses;
            info->addresses = count ? new zu_tcpip_address*[count] : nullptr;
            info->address_count = count;
            for (int i = 0; i < count; ++i)
                info->addresses[i] =
                    new zu_tcpip_address(reinterpret_cast<const uint8_t*>(h.h_addr_list[i]), 0);
        }
        return true;
    });
}

// Fills out with a whole sockaddr_in, not a bare address: the four address bytes start at offset
// 4, after the family and a zero port. Only the first address found is used, and a failure leaves
// out untouched.
bool zu_local_host_address(uint8_t out[16]) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return false;
    name[sizeof name - 1] = 0;
    return lookup_host(name, [&](const hostent& h) {
        if (h.h_addrtype != AF_INET || h.h_length != 4 || !h.h_addr_list[0]) return false;
        sockaddr_in s;
        memset(&s, 0, sizeof s);
        s.sin_family = AF_INET;
        memcpy(&s.sin_addr, h.h_addr_list[0], 4);
        static_assert(sizeof s == 16, "an IPv4 socket address has 16 bytes");
        memcpy(out, &s, sizeof s);
        return true;
    });
}

int zu_socket_last_error() { return 0; }

// Reads until the queue is empty, without ever blocking. offender may be null; it is written only
// when an ICMP report turns up, so a caller that reads it should fill it beforehand.
void zu_socket_error_queue(int descriptor, uint8_t offender[16]) {
    for (;;) {
        char control[4096];
        sockaddr_in from;
        memset(&from, 0, sizeof from);
        msghdr msg;
        // recvmsg overwrites the lengths in msg with what it received, so the header is set up
        // again for each report.
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = recvmsg(descriptor, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvmsg");
            return;
        }
        bool icmp = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err e;
                // Copied out because control is a plain char array, with no promise of alignment
                // for the struct.
                memcpy(&e, CMSG_DATA(c), sizeof e);
                if (e.ee_origin == SO_EE_ORIGIN_LOCAL) {
                    fputs("}}} local error\n", stderr);
                } else if (e.ee_origin == SO_EE_ORIGIN_ICMP) {
                    if (offender) memcpy(offender, &from, 16);
                    icmp = true;
                } else {
                    fputs("}}} strange error\n", stderr);
                }
            } else {
                fputs("}}} unknown message on error queue\n", stderr);
            }
        }
        // Every queued report is taken, not only the first: the queue
        // keeps the socket's error readiness up while anything is left.
        if (icmp) offender = nullptr;  // the first report names it
    }
}

// ---------------------------------------------------------------- poll sets

linux_socket_set::~linux_socket_set() { zu_free(entries_); }

// A set that never had an entry returns 0 at once, without waiting out the timeout. Otherwise the
// result is that of the system poll: the number of ready entries, 0 on timeout, negative on
// failure.
int linux_socket_set::poll(int timeout_ms) {
    if (!entries_) return 0;
    // Cleared beforehand so that reported() cannot hand out the previous round's results when the
    // system call fails or is interrupted.
    for (int i = 0; i < used_; ++i) entries_[i].revents = 0;
    int r = ::poll(entries_, static_cast<nfds_t>(used_), timeout_ms);
    // A signal is not a failure of the set: the round simply saw nothing.
    if (r < 0 && errno == EINTR) return 0;
    return r;
}

// A descriptor has one entry however often it is added: the events are merged and the adds
// counted. Added once for POLLIN and once for POLLOUT, it is polled for both and needs two
// removes.
void linux_socket_set::add(int descriptor, int events) {
    auto known = slots_.find(descriptor);
    if (known != slots_.end()) {
        entries_[known->second.index].events = static_cast<short>(entries_[known->second.index].events | events);
        ++known->second.adds;
        return;
    }
    if (used_ == capacity_) {
        int grown = capacity_ + kSetGrowth;
        // The array may move here, so no pointer into entries_ may be held across an add; slots_
        // keeps indexes for that reason.
        entries_ = static_cast<pollfd*>(
            zu_realloc(entries_, grown * static_cast<int>(sizeof(pollfd))));
        capacity_ = grown;
    }
    entries_[used_].fd = descriptor;
    entries_[used_].events = static_cast<short>(events);
    entries_[used_].revents = 0;
    slots_[descriptor] = slot{used_, 1};
    ++used_;
}

// Unknown descriptors are ignored. While adds remain, the entry keeps its merged events, including
// those that the removed add brought in.
void linux_socket_set::remove(int descriptor) {
    auto known = slots_.find(descriptor);
    if (known == slots_.end()) return;
    if (--known->second.adds > 0) return;
    const int freed = known->second.index;
    slots_.erase(known);
    const int last = used_ - 1;
    // The last entry fills the gap, so the array stays dense for poll. With three entries,
    // removing index 0 moves entry 2 there, sets its slot to 0 and leaves used_ at 2. Order within
    // the set is therefore not stable, and a loop that removes while walking by index would miss
    // the moved entry.
    if (freed != last) {
        entries_[freed] = entries_[last];
        slots_[entries_[freed].fd].index = freed;
    }
    --used_;
}

// Gives raw poll bits from the last poll(), not zumin flags; 0 for a descriptor that is not in the
// set.
int linux_socket_set::reported(int descriptor) const {
    auto known = slots_.find(descriptor);
    return known == slots_.end() ? 0 : entries_[known->second.index].revents;
}

// ---------------------------------------------------------------- sockets

zu_tcpip_sock::zu_tcpip_sock(int type) : type_(type) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec. On failure
    // descriptor_ stays negative, which the other methods test for.
    descriptor_ = socket(AF_INET, (type == kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) {
        error_ = true;
        return;
    }
    int on = 1;
    // Asks the kernel to queue detailed error reports, which ready_flags() takes off again for
    // datagram sockets.
    setsockopt(descriptor_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

// Takes ownership of an open descriptor, such as one from accept(); the destructor closes it.
zu_tcpip_sock::zu_tcpip_sock(int descriptor, int type) : descriptor_(descriptor), type_(type) {}

zu_tcpip_sock::~zu_tcpip_sock() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

// Returns the bytes read, 0 when n is 0 or a non-blocking socket has nothing yet, and -1 for end
// of stream, a closed socket or an error. Only the end of stream sets at_end_, which tells it from
// the other -1 cases.
int zu_tcpip_sock::read(void* buffer, unsigned n) {
    if (descriptor_ < 0 || closed_.load()) return -1;
    if (n == 0) return 0;
    for (;;) {
        ssize_t r = recv(descriptor_, buffer, n, 0);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            at_end_ = true;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// One successful send ends the call, so the count can be below n and the caller must send the
// rest. 0 means that n was 0 or that a non-blocking socket has no room now.
int zu_tcpip_sock::write(const void* data, unsigned n) {
    if (descriptor_ < 0 || closed_.load()) return -1;
    if (n == 0) return 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is a -1, not a SIGPIPE.
        ssize_t r = send(descriptor_, data, n, MSG_NOSIGNAL);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// On success the new socket belongs to the caller. With a null out the connection is still taken,
// then closed at once, and the result is true.
bool zu_tcpip_sock::accept(zu_tcpip_sock** out) {
    zu_blocked_call call;
    if (!enter_call(&call)) {
        zu_printf("accept canceled\n");
        return false;
    }
    int fd;
    do {
        fd = accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !closed_.load());
    bool cancelled = leave_call(&call);
    if (fd < 0) return false;
    // A connection can arrive just as cancel() runs; its descriptor has no owner yet, so it is
    // closed here.
    if (cancelled) {
        ::close(fd);
        return false;
    }
    if (out) *out = new zu_tcpip_sock(fd, type_);
    else ::close(fd);
    return true;
}

// Hands back recvfrom's own result: unlike read(), a non-blocking socket with nothing waiting
// gives -1, with the reason in errno. *sender is set only when bytes arrived, and the caller then
// owns it.
int zu_tcpip_sock::read_from(void* buffer, unsigned n, zu_tcpip_address** sender) {
    if (descriptor_ < 0 || closed_.load()) return -1;
    sockaddr_in from;
    socklen_t length = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t r;
    do {
        r = recvfrom(descriptor_, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), &length);
    } while (r < 0 && errno == EINTR);
    if (sender && r > 0) *sender = from_system(from);
    return static_cast<int>(r);
}

int zu_tcpip_sock::write_to(const void* data, unsigned n, const zu_address* to) {
    // The cast gives null both for a null address and for one of another kind; either way the
    // result is -1.
    const zu_tcpip_address* a = dynamic_cast<const zu_tcpip_address*>(to);
    if (!a || descriptor_ < 0 || closed_.load()) return -1;
    sockaddr_in s = to_system(*a);
    ssize_t r;
    do {
        r = sendto(descriptor_, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s), sizeof s);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

// Returns the flags that became ready, or 0 for a timeout, a cancel or a failed poll alike. With a
// progress object the work goes to wait_in_steps() instead.
int zu_tcpip_sock::wait(int flags, int timeout_ms, zu_progress* progress) {
    if (progress) return wait_in_steps(flags, timeout_ms, progress);
    zu_blocked_call call;
    if (!enter_call(&call)) {
        zu_printf("select canceled\n");
        return 0;
    }
    pollfd p;
    p.fd = descriptor_;
    p.events = static_cast<short>(zu_flags_to_poll(flags));
    zu_time start;
    start.now();
    int r;
    for (;;) {
        p.revents = 0;
        int left = timeout_ms;
        // After a signal only the remainder is waited for: with 500 ms asked and 120 gone, the
        // next poll gets 380. A timeout of 0 or below is passed on unchanged, so 0 looks once and
        // a negative one waits without limit.
        if (timeout_ms > 0) {
            zu_time now;
            now.now();
            int64_t gone = now.ms_since(start);
            left = gone >= timeout_ms ? 0 : timeout_ms - static_cast<int>(gone);
        }
        r = ::poll(&p, 1, left);
        if (r >= 0 || errno != EINTR || closed_.load()) break;
    }
    bool cancelled = leave_call(&call);
    if (cancelled || r <= 0) return 0;
    // Errors get through even when not asked for. Waiting for ZU_WRITABLE, a hang-up maps to
    // readable plus error, and only ZU_ERROR survives the mask.
    return zu_poll_to_flags(p.revents) & (flags | ZU_ERROR);
}

// Sets of another kind are ignored. The set stores just the descriptor number, which the system
// may reuse after a close, so take the socket out before destroying it.
void zu_tcpip_sock::add_to_set(zu_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s) s->add(descriptor_, zu_flags_to_poll(flags));
}

void zu_tcpip_sock::remove_from_set(zu_socket_set* set) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s) s->remove(descriptor_);
}

// Meaningful only after the set's poll(), whose stored result it reads without a new system call.
int zu_tcpip_sock::ready_flags(zu_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (!s) return 0;
    int reported = s->reported(descriptor_);
    int result = zu_poll_to_flags(reported) & (flags | ZU_ERROR);
    // The reports are read here only to empty the queue; the address found is not passed on.
    if (type_ != kStream && (reported & POLLERR)) {
        uint8_t offender[16];
        zu_socket_error_queue(descriptor_, offender);
    }
    return result;
}

// Only the first cancel does anything and returns true; a later one, or one on a socket without a
// descriptor, returns false.
bool zu_tcpip_sock::cancel() {
    zu_mutex_guard guard(lock_);
    if (descriptor_ < 0 || closed_.load()) return false;
    // Set before the shutdown, so that a call woken by it already finds the flag true and does not
    // retry.
    closed_.store(true);
    // Stops the connection (the peer sees it end at once) and wakes every
    // call blocked in it; the descriptor stays ours until the destructor.
    shutdown(descriptor_, SHUT_RDWR);
    return true;
}

void zu_tcpip_sock::set_blocking(bool blocking) {
    if (descriptor_ < 0) return;
    // FIONBIO switches non-blocking mode on, hence the inverted value. blocking_ follows only if
    // the system agreed, because connect_to() chooses its path by it.
    int on = blocking ? 0 : 1;
    if (ioctl(descriptor_, FIONBIO, &on) == 0) blocking_ = blocking;
}

zu_tcpip_address* zu_tcpip_sock::local_address() {
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    socklen_t length = sizeof s;
    if (descriptor_ >= 0) getsockname(descriptor_, reinterpret_cast<sockaddr*>(&s), &length);
    return from_system(s);
}

// Null when there is no descriptor or no connected peer; otherwise the caller owns the result.
zu_tcpip_address* zu_tcpip_sock::remote_address() {
    if (descriptor_ < 0) return nullptr;
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    socklen_t length = sizeof s;
    if (getpeername(descriptor_, reinterpret_cast<sockaddr*>(&s), &length) != 0) return nullptr;
    return from_system(s);
}

bool zu_tcpip_sock::connect_to(const zu_tcpip_address& to) {
    zu_blocked_call call;
    if (!enter_call(&call)) return false;
    sockaddr_in s = to_system(to);
    const sockaddr* target = reinterpret_cast<const sockaddr*>(&s);
    bool ok = false;
    // On a non-blocking socket a connection still in progress counts as false; nothing here waits
    // for it.
    if (!blocking_) {
        ok = ::connect(descriptor_, target, sizeof s) == 0;
    } else {
        int on = 1;
        // Switched directly rather than through set_blocking(), so blocking_ keeps saying what the
        // owner asked for while the mode is changed for a moment.
        ioctl(descriptor_, FIONBIO, &on);
        int r = ::connect(descriptor_, target, sizeof s);
        if (r == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            // A cancel before this check skips the poll; one after it shuts down a connect already
            // started, which wakes the poll.
            bool cancelled;
            {
                zu_mutex_guard guard(lock_);
                cancelled = closed_.load();
            }
            if (!cancelled) {
                pollfd p;
                p.fd = descriptor_;
                p.events = POLLOUT;
                int pr;
                do {
                    p.revents = 0;
                    pr = ::poll(&p, 1, -1);
                } while (pr < 0 && errno == EINTR && !closed_.load());
                // Being writable only means the attempt has ended. A refused connection wakes the
                // poll too, and SO_ERROR then holds ECONNREFUSED; only 0 there means connected.
                int error = 0;
                socklen_t length = sizeof error;
                ok = pr > 0 &&
                     getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                     error == 0 && !(p.revents & (POLLHUP | POLLNVAL));
            }
        }
        // Blocking mode is restored on success, failure and cancel alike, since later reads and
        // writes rely on it.
        int off = 0;
        ioctl(descriptor_, FIONBIO, &off);
    }
    if (leave_call(&call)) return false;
    return ok;
}

// Switches on a yes/no option at SOL_SOCKET level, such as the two constants at the top. The reuse
// options have to be set before bind_port() to affect that bind.
bool zu_tcpip_sock::set_option(int option) {
    int on = 1;
    return descriptor_ >= 0 && setsockopt(descriptor_, SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool zu_tcpip_sock::bind_port(int port, uint32_t host_order_ipv4) {
    // Checked before the narrowing to 16 bits, where 65536 would turn into 0. Port 0 itself is
    // allowed and lets the system choose one, which local_address() then tells.
    if (descriptor_ < 0 || port < 0 || port > 65535) return false;
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(host_order_ipv4);
    s.sin_port = htons(static_cast<uint16_t>(port));
    return bind(descriptor_, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
}

// Call bind_port() first; listening on an unbound socket makes the system pick a port.
bool zu_tcpip_sock::start_listening() {
    return descriptor_ >= 0 && ::listen(descriptor_, kBacklog) == 0;
}

// ---------------------------------------------------------------- cancel key

zu_thread_key tcp_initer::cancel_key() {
    // Created on first use, once even if several threads arrive together, so the key is valid even
    // when asked for during static initialization.
    static const zu_thread_key key = zu_thread_key_create();
    return key;
}

// Called for its side effect alone: the key exists from here on.
void tcp_initer::init() { cancel_key(); }

void tcp_initer::thread_init() { zu_thread_key_set(cancel_key(), nullptr); }

namespace {
tcp_initer the_tcp_initer;
} // namespace
