// Proxy settings, name-only endpoints and the proxy handshakes (SOCKS4,
// SOCKS4a, SOCKS5 with user name and password, HTTP CONNECT).
#include "zumin/proxy.h"

#include <cstring>

#include "zumin/memory/memory.h"

namespace {

// Progress waits poll in steps of this many milliseconds.
constexpr int kStepMs = 100;
// Longest host name, user name and password a SOCKS request can carry.
constexpr int kMaxField = 255;
// "user:password" of the HTTP proxy's Basic authorisation, at most.
constexpr int kMaxBasicCredentials = 256;

// Indexed by a 6-bit group, 0 to 63, so the order of the letters is part of the encoding.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Overwrites a secret before it is freed.
void free_secret(char* p) {
    if (!p) return;
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be freed. The wipe ends at the terminator, so it covers the text and not what may
    // lie behind it.
    volatile char* v = p;
    while (*v) *v++ = 0;
    zu_free(p);
}

// Null matches only null, so a missing user and an empty one count as different.
bool same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

int64_t elapsed_since(const zu_time& start) {
    zu_time now;
    now.now();
    return now.ms_since(start);
}

// Folds ASCII letters only, independent of the locale. Taking an unsigned char keeps bytes from
// 0x80 up positive, so they sort after ASCII.
int upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

} // namespace

// ---------------------------------------------------------------- settings

zu_proxy_settings::~zu_proxy_settings() {
    zu_free(host);
    zu_free(user);
    free_secret(password);
    delete resolved;
}

// A deep copy: the texts are duplicated and the resolved address is cloned, so either object can
// be deleted first. The caller owns the result.
zu_proxy_settings* zu_proxy_settings::copy() const {
    zu_proxy_settings* c = new zu_proxy_settings();
    c->type = type;
    c->host = zu_strdup(host);
    c->port = port;
    c->user = zu_strdup(user);
    c->password = zu_strdup(password);
    c->resolved = resolved ? resolved->clone() : nullptr;
    return c;
}

// A null other counts as kNone, and two kNone objects are equal whatever their remaining fields
// hold. The resolved address takes no part in the comparison.
bool zu_proxy_settings::equals(const zu_proxy_settings* other) const {
    if (!other) return type == kNone;
    if (type == kNone || other->type == kNone) return type == other->type;
    return type == other->type && port == other->port && same_text(host, other->host) &&
           same_text(user, other->user) && same_text(password, other->password);
}

// The old text is freed before the new one is copied, so text must not point into the current
// host. The same holds for the user and password setters.
void zu_proxy_settings::set_host(const char* text) {
    zu_free(host);
    host = zu_strdup(text);
}

void zu_proxy_settings::set_user(const char* text) {
    zu_free(user);
    user = zu_strdup(text);
}

void zu_proxy_settings::set_password(const char* text) {
    free_secret(password);
    password = zu_strdup(text);
}

zu_proxy_settings* zu_proxy_settings_default() { return new zu_proxy_settings(); }

// ---------------------------------------------------------------- name-only endpoints

zu_proxy_address::zu_proxy_address(const char* name, int port) {
    // A null name is stored as an empty text, which both print methods treat as having no name and
    // pass on to the base class.
    host_name_ = zu_strdup(name ? name : "");
    set_port(port);
}

void zu_proxy_address::print(zu_file* f) {
    if (host_name_ && *host_name_)
        zu_fprintf(f, "%s", host_name_);
    else
        zu_tcpip_address::print(f);
}

bool zu_proxy_address::print_host_name(zu_file* f) const {
    if (!host_name_ || !*host_name_) return zu_tcpip_address::print_host_name(f);
    zu_fprintf(f, "%s", host_name_);
    return true;
}

zu_tcpip_address* zu_proxy_address::clone() const {
    zu_proxy_address* a = new zu_proxy_address(host_name_, 0);
    a->set_ip(ip_);
    // The port is copied in its stored byte form, replacing the 0 given to the constructor.
    a->set_port_bytes(port_);
    return a;
}

// ---------------------------------------------------------------- text helpers

void zu_base64_encode(zu_file* f, const void* bytes, unsigned n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Three bytes become four letters, and '=' fills the places of missing input bytes. The single
    // byte 0x4D gives v = 0x4D0000, whose first two groups are 19 and 16, so the output is "TQ==".
    for (unsigned i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        char q[4] = {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63],
                     i + 1 < n ? kBase64[(v >> 6) & 63] : '=', i + 2 < n ? kBase64[v & 63] : '='};
        f->write(q, 4);
    }
}

// Works like strncmp without regard to case: it ends at n characters, at the first difference or
// at a terminator both texts share, so a line shorter than the header name is not read past its
// end.
int zu_header_nicmp(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        int x = upper(static_cast<unsigned char>(a[i]));
        int y = upper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

// Answers 0 until the blank line that ends the headers has arrived, then 2 if a line starts with
// the authorisation header and 1 otherwise. A caller that only waits for the end can treat both
// non-zero values alike.
int zu_proxy_reply_complete(const char* text) {
    if (!text || !strstr(text, "\r\n\r\n")) return 0;
    static const char kAuth[] = "Authorization: Basic ";
    const int n = static_cast<int>(sizeof kAuth - 1);
    for (const char* line = text; line; line = strchr(line, '\n')) {
        // After the first round line points at the newline that was found; stepping over it
        // reaches the next line's start and keeps strchr from finding the same newline again.
        if (*line == '\n') ++line;
        if (zu_header_nicmp(line, kAuth, n) == 0) return 2;
    }
    return 1;
}

// ---------------------------------------------------------------- proxy socket

zu_proxy_sock::zu_proxy_sock(zu_protocol* protocol, zu_tcpip_sock* socket, int state, bool bind,
                             const zu_address* target)
    : zu_tcpip_sock(socket ? socket->release_descriptor() : -1, kStream),
      bind_(bind),
      target_(nullptr),
      protocol_(protocol),
      state_(state) {
    // read_http_reply searches this buffer as text before the first byte arrives, so it must start
    // out terminated.
    reply_[0] = 0;
    // The initialiser list has already taken the descriptor. The blocking mode is carried over and
    // the emptied wrapper deleted, so the caller must not use socket after this call.
    if (socket) {
        blocking_ = socket->blocking();
        delete socket;
    }
    // A target of another address type, or a null one, leaves target_ null; target_name then
    // reports failure and no connection request is sent.
    const zu_tcpip_address* t = dynamic_cast<const zu_tcpip_address*>(target);
    if (t) target_ = t->clone();
}

zu_proxy_sock::~zu_proxy_sock() { delete target_; }

// During the handshake, and after a failed one, the caller gets 0 and the bytes on the wire stay
// untouched. The handshake itself calls the base class's read and write directly.
int zu_proxy_sock::read(void* buffer, unsigned n) {
    return state_ == kConnected ? zu_tcpip_sock::read(buffer, n) : 0;
}

int zu_proxy_sock::write(const void* data, unsigned n) {
    return state_ == kConnected ? zu_tcpip_sock::write(data, n) : 0;
}

void zu_proxy_sock::set_state(int state, zu_progress* progress) {
    state_ = state;
    // Replies are collected from the start of reply_bytes_, so each change of state discards the
    // count of the previous reply.
    reply_got_ = 0;
    if (!progress) return;
    if (state == kSocks4Send || state == kSocks5Greet || state == kSocks5Method) {
        progress->message("Connecting to ");
    } else if (state == kSocks4Reply || state == kSocks5Reply) {
        if (target_) progress->message(zu_str("Connecting to ").concat(target_->text()));
    } else {
        progress->message("SOCKS proxy connection");
    }
}

// Waits for flags in short steps so that progress can be updated and can cancel by answering
// false. Time is measured from start, which the caller shares between several waits, so timeout_ms
// limits them together. A negative timeout_ms means no limit; 0 is returned on timeout, cancel or
// a lost descriptor.
int zu_proxy_sock::wait_progress(int flags, int timeout_ms, zu_progress* progress,
                                 const zu_time& start) {
    auto left = [&]() -> int {
        if (timeout_ms < 0) return -1;
        int64_t gone = elapsed_since(start);
        return gone >= timeout_ms ? 0 : timeout_ms - static_cast<int>(gone);
    };
    if (!progress) return zu_tcpip_sock::wait(flags, left(), nullptr);
    for (;;) {
        int l = left();
        // The last step is cut to the time left: with 250 ms to go the steps are about 100, 100
        // and 50.
        int step = l < 0 || l > kStepMs ? kStepMs : l;
        int r = zu_tcpip_sock::wait(flags, step, nullptr);
        if (r) return r;
        if (closed() || descriptor_ < 0) return 0;
        int64_t gone = elapsed_since(start);
        float share = 0;
        if (timeout_ms >= 0) {
            if (gone >= timeout_ms) return 0;
            // Adding 1 to both sides avoids a division by zero and keeps the share below 1. With a
            // timeout of 999 ms, 499 ms gone gives 500/1000, or one half. Without a limit the
            // share stays 0.
            share = static_cast<float>(gone + 1) / static_cast<float>(timeout_ms + 1);
        }
        if (!progress->fraction(share)) return 0;
    }
}

// Sends all n bytes or answers false. The stream may take only part of the data at a time, so each
// round waits for room again and continues behind what was accepted.
bool zu_proxy_sock::send_all(const void* data, int n, int timeout_ms, const zu_time& start,
                             zu_progress* progress) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (!(wait_progress(ZU_WRITABLE, timeout_ms, progress, start) & ZU_WRITABLE)) return false;
        int w = zu_tcpip_sock::write(p, static_cast<unsigned>(n));
        if (w < 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

// Collects bytes until the reply holds n of them. Answers 1 when it is complete, 0 when the time
// ran out and -1 on failure; n must not exceed the size of reply_bytes_. Progress lives in
// reply_got_, so a later call can resume a reply that was cut short by a timeout.
int zu_proxy_sock::read_reply(int n, int timeout_ms, const zu_time& start, zu_progress* progress) {
    while (reply_got_ < n) {
        int w = wait_progress(ZU_READABLE, timeout_ms, progress, start);
        if (!w) {
            // Without a limit only a failure or a cancel ends the wait.
            return timeout_ms < 0 || closed() || descriptor_ < 0 ? -1 : 0;
        }
        // Asks only for the missing bytes, as anything behind the reply already belongs to the
        // tunnelled connection.
        int r = zu_tcpip_sock::read(reply_bytes_ + reply_got_, static_cast<unsigned>(n - reply_got_));
        if (r < 0) return -1;
        reply_got_ += r;
    }
    return 1;
}

// Three outcomes: a name with ok true is sent for the proxy to resolve, null with ok true means
// the numeric address is to be used, and ok false means the request must not be sent. Callers have
// to test ok before touching target_.
const char* zu_proxy_sock::target_name(bool* ok) const {
    *ok = target_ != nullptr;
    if (!target_ || !target_->host_name()) return nullptr;
    const char* name = target_->host_name();
    int n = static_cast<int>(strlen(name));
    // SOCKS5 carries the length in one byte, which is why 255 is the limit.
    if (n == 0 || n > kMaxField) *ok = false;
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A control character such as CR or LF would end a line of the CONNECT request early.
        if (c < 0x20 || c == 0x7F) *ok = false;
    }
    return name;
}

bool zu_proxy_sock::send_http_request(int timeout_ms, const zu_time& start, zu_progress* progress) {
    bool ok;
    const char* name = target_name(&ok);
    if (!ok) return false;
    // Without a name the address's own text stands in for it, in both the CONNECT line and the
    // Host header.
    zu_str printed = name ? zu_str(name) : target_->text();
    zu_str request;
    request.format(
        "CONNECT %s:%d HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n"
        "Host: %s\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n",
        printed.c_str(), target_->port(), printed.c_str());
    zu_proxy_settings* s = protocol_ ? protocol_->settings() : nullptr;
    if (s && s->user && *s->user) {
        zu_secureStr pair(s->user);
        pair.append(":");
        pair.append(s->password ? s->password : "");
        // Cut credentials would log in as someone else: refuse them instead.
        if (pair.length() > kMaxBasicCredentials) return false;
        // 256 characters encode to 4 * 86 = 344 letters, so the longest accepted pair fits in the
        // 512 bytes.
        zuSelfCleaningRamFile encoded(512, 512);
        zu_base64_encode(&encoded, pair.c_str(), static_cast<unsigned>(pair.length()));
        request.append("Proxy-authorization: Basic ");
        request.append_n(encoded.memory_at(0), static_cast<int>(encoded.tell()));
        request.append("\r\n");
    }
    // The empty line ends the headers; the proxy does not answer before it arrives.
    request.append("\r\n");
    // The size of reply_ also caps the request, and a longer one is refused rather than cut.
    if (request.length() >= static_cast<int>(sizeof reply_)) return false;
    return send_all(request.c_str(), request.length(), timeout_ms, start, progress);
}

// 1 when the proxy granted the tunnel, 0 otherwise.
int zu_proxy_sock::read_http_reply(int timeout_ms, const zu_time& start, zu_progress* progress) {
    // One byte at a time: what follows the reply belongs to the tunnel.
    while (!zu_proxy_reply_complete(reply_)) {
        // One place stays reserved for the terminator written after each byte. A reply that fills
        // the buffer without a blank line counts as a refusal.
        if (reply_length_ >= static_cast<int>(sizeof reply_) - 1) return 0;
        if (!(wait_progress(ZU_READABLE, timeout_ms, progress, start) & (ZU_READABLE | ZU_ERROR)))
            return 0;
        char c;
        int r = zu_tcpip_sock::read(&c, 1);
        if (r < 0) return 0;
        if (r == 0) continue;
        reply_[reply_length_++] = c;
        reply_[reply_length_] = 0;
    }
    // The status code follows the first space: "HTTP/1.0 200 OK" yields 200. Any other code,
    // including other 2xx ones, is a refusal.
    const char* blank = strchr(reply_, ' ');
    return blank && zu_atoi(blank + 1) == 200 ? 1 : 0;
}

bool zu_proxy_sock::send_socks4_request(int timeout_ms, const zu_time& start, zu_progress* progress) {
    bool ok;
    const char* name = target_name(&ok);
    if (!ok) return false;
    // Nine fixed bytes (version, command, port 2, address 4, empty user id), then the longest name
    // and its terminator.
    uint8_t request[9 + kMaxField + 1];
    int n = 0;
    request[n++] = 0x04;
    request[n++] = bind_ ? 0x02 : 0x01;
    if (bind_) {
        // The port goes out high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
        request[n++] = static_cast<uint8_t>(bind_port_ >> 8);
        request[n++] = static_cast<uint8_t>(bind_port_ & 0xFF);
    } else {
        memcpy(request + n, target_->port_bytes(), 2);
        n += 2;
    }
    // An address of the form 0.0.0.x with x not zero is the SOCKS4a mark that a host name follows
    // the user id.
    static const uint8_t kNameOnly[4] = {0, 0, 0, 1};
    memcpy(request + n, name ? kNameOnly : target_->ip(), 4);
    n += 4;
    request[n++] = 0x00;  // empty user id
    if (name) {
        int length = static_cast<int>(strlen(name));
        memcpy(request + n, name, static_cast<size_t>(length));
        n += length;
        request[n++] = 0x00;
    }
    return send_all(request, n, timeout_ms, start, progress);
}

bool zu_proxy_sock::send_socks5_credentials(int timeout_ms, const zu_time& start,
                                            zu_progress* progress) {
    zu_proxy_settings* s = protocol_ ? protocol_->settings() : nullptr;
    // The proxy has chosen password authentication by now, so a missing or empty user or password
    // ends the handshake.
    if (!s || !s->user || !*s->user || !s->password || !*s->password) return false;
    int ulen = static_cast<int>(strlen(s->user));
    int plen = static_cast<int>(strlen(s->password));
    if (ulen > kMaxField || plen > kMaxField) return false;
    // Version, two length bytes and two fields of at most 255 bytes: 513 in all.
    uint8_t request[3 + 2 * kMaxField];
    int n = 0;
    request[n++] = 0x01;
    request[n++] = static_cast<uint8_t>(ulen);
    memcpy(request + n, s->user, static_cast<size_t>(ulen));
    n += ulen;
    request[n++] = static_cast<uint8_t>(plen);
    memcpy(request + n, s->password, static_cast<size_t>(plen));
    n += plen;
    bool sent = send_all(request, n, timeout_ms, start, progress);
    // The password must not stay on the stack, whether or not the sending worked; volatile keeps
    // these stores from being optimised away.
    volatile uint8_t* v = request;
    for (int i = 0; i < n; ++i) v[i] = 0;
    return sent;
}

bool zu_proxy_sock::send_socks5_request(int timeout_ms, const zu_time& start, zu_progress* progress) {
    bool ok;
    const char* name = target_name(&ok);
    if (!ok) return false;
    // The longest form has 3 fixed bytes, the address type, a length byte, 255 name bytes and 2
    // port bytes: 262. A numeric address needs only 10.
    uint8_t request[7 + kMaxField];
    int n = 0;
    request[n++] = 0x05;
    request[n++] = bind_ ? 0x02 : 0x01;
    request[n++] = 0x00;
    if (name) {
        int length = static_cast<int>(strlen(name));
        request[n++] = 0x03;
        request[n++] = static_cast<uint8_t>(length);
        memcpy(request + n, name, static_cast<size_t>(length));
        n += length;
    } else {
        request[n++] = 0x01;
        memcpy(request + n, target_->ip(), 4);
        n += 4;
    }
    if (bind_) {
        request[n++] = static_cast<uint8_t>(bind_port_ >> 8);
        request[n++] = static_cast<uint8_t>(bind_port_ & 0xFF);
    } else {
        memcpy(request + n, target_->port_bytes(), 2);
        n += 2;
    }
    return send_all(request, n, timeout_ms, start, progress);
}

// Shared end of the SOCKS4 and SOCKS5 reply states; ip_at and port_at say where the address lies
// in the reply. A result of 0 or more is wait's answer, while -1 means the state is now kFailed
// and wait should go round once more. A bind passes here twice: first for the proxy's listening
// address, then for the arriving peer.
int zu_proxy_sock::after_reply(int r, bool valid, int ip_at, int port_at, int peer_state, int flags,
                               zu_progress* progress) {
    bool second = state_ == peer_state;
    // The state is left alone, so the bytes already read are kept and the next wait continues with
    // them.
    if (r == 0 && second) return 0;  // the peer has not come yet
    if (!valid) {
        set_state(kFailed, progress);
        return -1;
    }
    // The target is overwritten with the address from the reply. After a bind's first reply
    // proxy_address therefore gives the proxy's address, and after the second the peer's.
    if (target_) {
        target_->set_ip(reply_bytes_ + ip_at);
        target_->set_port_bytes(reply_bytes_ + port_at);
    }
    if (second) {
        set_state(kPeerConnected, progress);
        return flags & ZU_READABLE;
    }
    // A plain connection is ready for data now; a bind moves on to await the second reply, but
    // still reports the first step as done.
    set_state(bind_ ? peer_state : kConnected, progress);
    return flags & ZU_WRITABLE;
}

int zu_proxy_sock::wait(int flags, int timeout_ms, zu_progress* progress) {
    // One start time serves the whole handshake: if the first steps of a 5000 ms wait took 1200
    // ms, 3800 ms remain for the rest.
    zu_time start;
    start.now();
    // The handshake's limit; 0 or less means none.
    const int limit = timeout_ms > 0 ? timeout_ms : -1;
    for (;;) {
        switch (state_) {
        case kConnected:
            // Reached directly, or after a completed HTTP handshake in the same call, whose
            // duration then counts against timeout_ms.
            return wait_progress(flags, timeout_ms, progress, start);
        case kFailed:
            // A caller that did not ask for ZU_ERROR gets 0 here, the same answer as for a
            // timeout.
            return flags & ZU_ERROR;
        case kPeerConnected:
            return flags & ZU_READABLE;
        case kHttpSend:
            set_state(send_http_request(limit, start, progress) ? kHttpReply : kFailed, progress);
            break;
        case kHttpReply:
            set_state(read_http_reply(limit, start, progress) ? kConnected : kFailed, progress);
            break;
        case kSocks4Send:
            set_state(send_socks4_request(limit, start, progress) ? kSocks4Reply : kFailed, progress);
            break;
        case kSocks4Reply:
        case kSocks4Peer: {
            int r = read_reply(8, limit, start, progress);
            // 0x5A means granted. The first byte is accepted as 0x00 or as the version number
            // 0x04.
            bool valid = r == 1 && (reply_bytes_[0] == 0x00 || reply_bytes_[0] == 0x04) &&
                         reply_bytes_[1] == 0x5A;
            int answer = after_reply(r, valid, 4, 2, kSocks4Peer, flags, progress);
            if (answer >= 0) return answer;
            break;
        }
        case kSocks5Greet: {
            zu_proxy_settings* s = protocol_ ? protocol_->settings() : nullptr;
            // Overlong credentials fail before anything is sent, since their lengths would not fit
            // the one-byte fields.
            if (s && ((s->user && strlen(s->user) > kMaxField) ||
                      (s->password && strlen(s->password) > kMaxField))) {
                set_state(kFailed, progress);
                break;
            }
            // Version 5 and two offered methods: 0x00 without authentication and 0x02 with user
            // name and password. The proxy's choice decides whether the credentials step runs.
            static const uint8_t kGreeting[4] = {0x05, 0x02, 0x00, 0x02};
            set_state(send_all(kGreeting, 4, limit, start, progress) ? kSocks5Method : kFailed,
                      progress);
            break;
        }
        case kSocks5Method: {
            if (read_reply(2, limit, start, progress) != 1 || reply_bytes_[0] != 0x05) {
                set_state(kFailed, progress);
            } else if (reply_bytes_[1] == 0x00) {
                set_state(kSocks5Send, progress);
            } else if (reply_bytes_[1] == 0x02) {
                set_state(send_socks5_credentials(limit, start, progress) ? kSocks5Auth : kFailed,
                          progress);
            } else {
                // The proxy accepted neither method or named one that was not offered.
                set_state(kFailed, progress);
            }
            break;
        }
        case kSocks5Auth:
            if (read_reply(2, limit, start, progress) == 1 && reply_bytes_[0] == 0x01 &&
                reply_bytes_[1] == 0x00)
                set_state(kSocks5Send, progress);
            else
                set_state(kFailed, progress);
            break;
        case kSocks5Send:
            set_state(send_socks5_request(limit, start, progress) ? kSocks5Reply : kFailed, progress);
            break;
        case kSocks5Reply:
        case kSocks5Peer: {
            int r = read_reply(10, limit, start, progress);
            // The last test demands an IPv4 address. Other address types make the reply longer or
            // shorter, so the fixed 10 bytes and the port at offset 8 would not fit them.
            bool valid = r == 1 && reply_bytes_[0] == 0x05 && reply_bytes_[1] == 0x00 &&
                         reply_bytes_[3] == 0x01;
            int answer = after_reply(r, valid, 4, 8, kSocks5Peer, flags, progress);
            if (answer >= 0) return answer;
            break;
        }
        default:
            set_state(kFailed, progress);
            break;
        }
    }
}

// Hands the descriptor to a new blocking socket once the peer has connected through the proxy. The
// caller owns both results and may pass null for either; *peer becomes null when there is no
// target.
bool zu_proxy_sock::accept_proxied(zu_tcpip_sock** socket, zu_tcpip_address** peer) {
    if (!bind_) return false;
    // The timeout of 0 sets no limit on the handshake, so this blocks until the peer comes or the
    // attempt fails. kConnected also ends the loop, because an HTTP tunnel stops there and never
    // reaches kPeerConnected.
    while (state_ != kPeerConnected && state_ != kFailed && state_ != kConnected)
        wait(ZU_READABLE, 0, nullptr);
    if (state_ != kPeerConnected) return false;
    zu_tcpip_sock* s = new zu_tcpip_sock(release_descriptor(), kStream);
    s->set_blocking(true);
    if (socket)
        *socket = s;
    else
        delete s;
    if (peer) *peer = target_ ? target_->clone() : nullptr;
    // The descriptor has moved to the new socket, so this object is retired: later reads and
    // writes give 0 and a second accept answers false.
    set_state(kFailed, nullptr);
    return true;
}

// A fresh copy that the caller owns, or null without a target.
zu_tcpip_address* zu_proxy_sock::proxy_address() { return target_ ? target_->clone() : nullptr; }
