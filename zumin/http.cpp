// The HTTP/1.1 client of zumin/http.h.
#include "zumin/http.h"

#include <cstring>
#include <new>
#include <string>

#include "zumin/error.h"
#include "zumin/file/linux/open.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

// The longest path a request carries, after escaping.
constexpr int kMaxPath = 4090;
// Bodies are delivered through pieces of this size on the caller's stack.
constexpr int kPiece = 65536;
// Longest chunk-size or trailer line, and trailer lines taken at most.
constexpr int kMaxLine = 4096;
constexpr int kMaxTrailers = 100;
// Redirects are followed while fewer than this many were followed in a row.
constexpr int kMaxRedirects = 4;

// Stands bare in the Content-Type header of putFile. In the body it takes "--" in front, and the
// closing one takes "--" behind as well, so all its uses must come from this one string.
const char kBoundary[] = "---------------------------10811776131437371277145175719";

// The unsigned type matters: bytes from 0x80 up compare above ' ' and pass, where a signed char
// would turn them negative and count them as control characters.
bool is_control_or_blank(unsigned char c) { return c <= ' ' || c == 0x7F; }

// The -1 for a terminating zero is relied on: it stops the digit loop of readChunked and keeps
// parseUrl from reading past the end of a URL.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The high four bits give the first digit and the low four the second: a blank, 0x20, becomes
// "%20". The unsigned parameter keeps both indexes within 0 to 15.
void append_escape(zu_str* out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    char e[4] = {'%', kHex[c >> 4], kHex[c & 15], 0};
    out->append(e);
}

// Case-insensitive search within n bytes.
bool contains_nocase(const char* text, int n, const char* word) {
    int w = zu_strlen(word);
    // Header values are slices of the receive buffer without a terminator, so the bound keeps
    // every comparison inside the n bytes. A word longer than n never enters the loop.
    for (int i = 0; i + w <= n; ++i)
        if (zu_strnicmp(text + i, word, w) == 0) return true;
    return false;
}

// The lengths must agree before the text is compared, because name is not terminated and a longer
// name with the same beginning must not match.
bool name_is(const char* name, int n, const char* wanted) {
    return zu_strlen(wanted) == n && zu_strnicmp(name, wanted, n) == 0;
}

// Decimal digits only, at most 18 of them; false otherwise.
bool parse_decimal(const char* p, int n, int64_t* out) {
    // Eighteen nines still fit an int64_t, so the loop needs no overflow check. On failure *out
    // keeps its value.
    if (n < 1 || n > 18) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// The in-memory body of getString: takes at most cap bytes; a write past
// it, or one that memory cannot hold, is refused (and stays refused).
class CappedBody : public zu_file {
public:
    explicit CappedBody(uint32_t cap) : cap_(cap) {}
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        // The stored size never exceeds cap_, so the unsigned subtraction cannot wrap: with a cap
        // of 10 and 8 bytes held, a write of 3 exceeds the 2 left and is refused. The flag is
        // tested too, so that a smaller later write cannot be taken after a missing piece.
        if (refused_ || n > cap_ - bytes_.size()) {
            refused_ = true;
            return -1;
        }
        try {
            bytes_.append(static_cast<const char*>(buf), n);
        } catch (std::bad_alloc&) {
            refused_ = true;
            return -1;
        }
        return static_cast<int>(n);
    }
    // Writing only appends, so a seek moves nothing and answers the current end.
    unsigned seek(unsigned) override { return tell(); }
    unsigned size() override { return tell(); }
    unsigned tell() override { return static_cast<unsigned>(bytes_.size()); }

    bool refused() const { return refused_; }
    const std::string& bytes() const { return bytes_; }

private:
    uint64_t cap_;
    std::string bytes_;
    bool refused_ = false;
};

} // namespace

// Marks the calling thread as the one running a request, so that a close()
// from another thread only cancels. Nested requests keep the outer mark.
class zu_HttpConnection::RequestScope {
public:
    explicit RequestScope(zu_HttpConnection* c) : c_(c) {
        zu_mutex_guard guard(c_->lock_);
        // When get calls readRaw, the inner scope finds its own thread here and outer_ is false.
        // The abort flag and the deadline are therefore set once per fetch; setting them again in
        // nested calls would lose a cancel and give every read a fresh deadline.
        outer_ = c_->busy_ != zu_thread_self();
        if (outer_) {
            c_->busy_ = zu_thread_self();
            c_->abort_ = false;
            // The whole fetch, from here, has the deadline.
            c_->hasDeadline_ = c_->deadlineMs_ > 0;
            if (c_->hasDeadline_) {
                c_->deadline_.now();
                c_->deadline_.add_ms(c_->deadlineMs_);
            }
        }
    }
    ~RequestScope() {
        if (!outer_) return;
        zu_mutex_guard guard(c_->lock_);
        c_->busy_ = zu_no_thread;
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    zu_HttpConnection* c_;
    bool outer_;
};

zu_HttpConnection::zu_HttpConnection() { userAgent_ = "vnl"; }

zu_HttpConnection::~zu_HttpConnection() {
    zu_mutex_guard guard(lock_);
    if (socket_) {
        socket_->cancel();
        delete socket_;
        socket_ = nullptr;
    }
}

void zu_HttpConnection::setTimeouts(int connect_ms, int read_ms) {
    connectTimeoutMs_ = connect_ms;
    readTimeoutMs_ = read_ms;
}

// With 30000 ms allowed and 1200 ms left until the deadline the answer is 1200; with nothing left
// it is -1. Callers test for the negative value before they wait. The cast cannot overflow, since
// it is reached only when left is below an int.
int zu_HttpConnection::waitLimit(int limit_ms) const {
    if (!hasDeadline_) return limit_ms;
    zu_time now;
    now.now();
    int64_t left = deadline_.ms_since(now);
    if (left <= 0) return -1;
    return left < limit_ms ? static_cast<int>(left) : limit_ms;
}

// The texts are literals, so the caller owns nothing. Codes without a case, such as -1 and -4, get
// the general text.
const char* zu_HttpConnection::errorText(int code) {
    switch (code) {
    case -2:
        return "The remote file was not found on the server.";
    case -3:
        return "The remote file has been permanently moved do a new location.";
    case -5:
        return "The socket was not initialized before attempting an operation.";
    case -6:
        return "Unable to read from socket.";
    case -7:
        return "The URI provided is invalid.";
    case -8:
        return "Unable to resolve host.";
    case -9:
        return "Unable to write to socket.";
    default:
        return "Unable to complete HTTP operation";
    }
}

void zu_HttpConnection::close() {
    zu_mutex_guard guard(lock_);
    if (busy_ != zu_no_thread && busy_ != zu_thread_self()) {
        // The request's own thread is using the socket: stop it, and leave
        // the deleting to that thread.
        abort_ = true;
        // There may be no socket yet while open is still resolving or connecting. abort_ then
        // carries the request, and open cancels the new socket as soon as it has one.
        if (socket_) socket_->cancel();
        return;
    }
    // A second close finds no socket and does nothing, so error paths may call it without knowing
    // whether the connection is still open.
    if (!socket_) return;
    socket_->cancel();
    delete socket_;
    socket_ = nullptr;
}

// Leaves redirects_ alone on purpose: open and readResponseHeader both come through here on every
// hop, and clearing the count would let a chain of redirects run without end.
void zu_HttpConnection::resetBody() {
    buffered_ = 0;
    position_ = 0;
    length_ = 0;
    length2_ = 0;
    keepAlive_ = 1;
    chunked_ = 0;
    chunkDone_ = 0;
    hasLength_ = false;
    noBody_ = false;
    delivered_ = 0;
    inChunk_ = false;
    needLineEnd_ = false;
    bodyEnded_ = false;
}

int zu_HttpConnection::parseUrl(const zu_str& url) {
    const char* p = url.c_str();
    if (zu_strnicmp(p, "http://", 7) == 0) p += 7;
    // The host part ends at the first '/'; a ':' after it is the path's.
    const char* slash = strchr(p, '/');
    int host_part = slash ? static_cast<int>(slash - p) : zu_strlen(p);
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(host_part)));
    int host_length = colon ? static_cast<int>(colon - p) : host_part;
    int port = 80;
    if (colon) {
        // Also refuses "scheme://..." of any other scheme: its "host" would
        // be the scheme, with an empty port.
        int64_t v = 0;
        if (!parse_decimal(colon + 1, host_part - host_length - 1, &v) || v < 1 || v > 65535)
            return -7;
        port = static_cast<int>(v);
    }
    if (host_length == 0) return -7;
    // The host is copied unescaped into the Host header, where a line break would start a header
    // of its own; a bad character is therefore refused rather than escaped.
    for (int i = 0; i < host_length; ++i)
        if (is_control_or_blank(static_cast<unsigned char>(p[i]))) return -7;

    zu_str path;
    if (!slash) {
        path = "/";
    } else {
        for (const char* q = slash; *q; ++q) {
            unsigned char c = static_cast<unsigned char>(*q);
            // If the URL ends right after '%', the first test already fails and q[2], which would
            // lie past the terminator, is not read.
            if (c == '%' && (hex_value(q[1]) < 0 || hex_value(q[2]) < 0)) return -7;
            // Blanks and control characters of the URL never reach the
            // request line: they are sent escaped.
            if (is_control_or_blank(c))
                append_escape(&path, c);
            else
                path.append_char(static_cast<char>(c));
            // The limit counts escaped characters: a slash and 1363 blanks make 1 + 3 * 1363 =
            // 4090 and pass, one blank more is refused. Testing inside the loop also stops an
            // overlong URL early.
            if (path.length() > kMaxPath) return -7;
        }
    }
    host_ = zu_str(p, host_length);
    port_ = port;
    path_ = path;
    return 0;
}

// Also used to build the target of a redirect to a local path, so a port such as 8080 is carried
// along to the next request.
zu_str zu_HttpConnection::hostHeader() const {
    zu_str h = host_;
    if (port_ != 80) h.append(zu_str().format(":%d", port_).c_str());
    return h;
}

int zu_HttpConnection::open(const zu_str& url) {
    RequestScope scope(this);
    close();
    resetBody();
    int r = parseUrl(url);
    if (r) return r;
    zu_tcpip_protocol* protocol = zu_tcpip_protocol_new(nullptr, nullptr);
    if (!protocol) return -1;
    zu_tcpip_address* address = protocol->resolve(host_, -1, 0);
    if (!address) {
        delete protocol;
        return -8;
    }
    address->set_port(port_);
    // Connected without blocking, so that the wait below has a limit.
    zu_tcpip_sock* s = protocol->connect(address, zu_tcpip_sock::kStream, false, 0, 0);
    // The address and the protocol are needed only to start the connect; they are deleted before
    // the result is tested so that a failed connect frees them too.
    delete address;
    delete protocol;
    if (!s) return -5;
    {
        zu_mutex_guard guard(lock_);
        // A close() from another thread during resolving or connecting found no socket to cancel
        // and left only the flag. Testing it and publishing the socket under one lock leaves no
        // moment at which such a cancel is missed.
        if (abort_) s->cancel();
        socket_ = s;
    }
    int limit = waitLimit(connectTimeoutMs_);
    // The exact comparison is deliberate: a result of zero is a time-out, and one that carries the
    // error bit means the connect failed even if the socket also reports writable.
    if (limit < 0 || s->wait(ZU_WRITABLE | ZU_ERROR, limit, nullptr) != ZU_WRITABLE) {
        close();
        return -5;
    }
    return 0;
}

bool zu_HttpConnection::sendAll(const char* data, int n) {
    if (!socket_) return false;
    while (n > 0) {
        int w = socket_->write(data, static_cast<unsigned>(n));
        if (w < 0) return false;
        // Zero means the socket has no room at the moment. The same bytes are tried again after
        // the wait, so data and n must not move here. The read time limit applies to each such
        // wait, not to the whole transfer.
        if (w == 0) {
            int limit = waitLimit(readTimeoutMs_);
            if (limit < 0 || !(socket_->wait(ZU_WRITABLE, limit, nullptr) & ZU_WRITABLE)) return false;
            continue;
        }
        data += w;
        n -= w;
    }
    return true;
}

bool zu_HttpConnection::sendRequest(const char* method, const zu_str* extra, const char* body,
                                    int body_length) {
    zu_str request;
    request.format("%s %s HTTP/1.1\r\nHost: %s\r\n", method, path_.c_str(), hostHeader().c_str());
    if (!userAgent_.is_empty()) request.append(zu_str().format("User-Agent: %s\r\n", userAgent_.c_str()).c_str());
    // The extra text is header lines without a final line break, which is added here. Text that
    // brought its own would produce an empty line and end the header before Content-Length.
    if (extra) {
        request.append(extra->c_str());
        request.append("\r\n");
    }
    // A null body and an empty one differ: GET passes null and sends no length, while a POST with
    // an empty text announces a length of 0.
    if (body) request.append(zu_str().format("Content-Length: %d\r\n", body_length).c_str());
    request.append("\r\n");
    if (!sendAll(request.c_str(), request.length())) return false;
    return !body || sendAll(body, body_length);
}

int zu_HttpConnection::readRaw(char* buffer, int n) {
    RequestScope scope(this);
    if (!socket_) return -5;
    if (n <= 0) return -6;
    for (;;) {
        // Checked before every read: a server that keeps bytes coming, fast
        // or slowly, still meets the deadline.
        int limit = waitLimit(readTimeoutMs_);
        if (limit < 0) return -6;
        int r = socket_->read(buffer, static_cast<unsigned>(n));
        if (r > 0) return r;
        // A negative result stands for both the end of the stream and an error, and at_end() tells
        // them apart. Callers need the difference, because the end is the regular finish of a body
        // without a length.
        if (r < 0) return socket_->at_end() ? 0 : -6;
        // Only a time-out ends the loop here. A wake-up for an error goes round again, and the
        // next read reports it.
        if (!socket_->wait(ZU_READABLE | ZU_ERROR, limit, nullptr)) return -6;
    }
}

// Overwrites buffer_ from its start, so it may be called only when position_ has reached
// buffered_. On failure both stay as they are and the buffer still counts as empty.
int zu_HttpConnection::fillBuffer() {
    int r = readRaw(buffer_, static_cast<int>(sizeof buffer_));
    if (r > 0) {
        position_ = 0;
        buffered_ = r;
    }
    return r;
}

int zu_HttpConnection::readResponseHeader() {
    RequestScope scope(this);
    if (!socket_) return -5;
    resetBody();
    // The header is read until its empty line, over as many reads as it
    // takes, but never beyond the buffer.
    int text_end = -1;
    int body_start = 0;
    int scanned = 0;
    for (;;) {
        for (int i = scanned; i < buffered_ && text_end < 0; ++i) {
            if (buffer_[i] != '\n') continue;
            // Both line endings are accepted. text_end is the line feed of the last header line
            // and body_start the first byte after the empty line.
            if (i + 1 < buffered_ && buffer_[i + 1] == '\n') {
                text_end = i;
                body_start = i + 2;
            } else if (i + 2 < buffered_ && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
                text_end = i;
                body_start = i + 3;
            }
        }
        if (text_end >= 0) break;
        // The end mark can be split between two reads. If the first 100 bytes end in "\n\r",
        // scanning resumes at 98, on that line feed, and sees the mark complete once the next "\n"
        // arrives.
        scanned = buffered_ > 2 ? buffered_ - 2 : 0;
        // The buffer is full and holds no empty line: a header must fit in buffer_ whole, since
        // its lines are parsed in place.
        if (buffered_ == static_cast<int>(sizeof buffer_)) return -6;
        int r = readRaw(buffer_ + buffered_, static_cast<int>(sizeof buffer_) - buffered_);
        if (r <= 0) return -6;
        if (buffered_ == 0 && buffer_[0] == 0) return -6;
        buffered_ += r;
    }

    // Status line: "HTTP/x.y " and three digits.
    const char* text = buffer_;
    // buffer_[text_end] is itself a line feed and lies within the range searched, so eol is never
    // null.
    const char* eol = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(text_end + 1)));
    int line = static_cast<int>(eol - text);
    if (line > 0 && text[line - 1] == '\r') --line;
    // "HTTP/1.1 200" is 12 characters with the status at offsets 9 to 11. A thirteenth must be a
    // blank, so "HTTP/1.1 2000" is refused.
    if (line < 12 || strncmp(text, "HTTP/", 5) != 0) return -6;
    int64_t status = 0;
    if (!parse_decimal(text + 9, 3, &status) || (line > 12 && text[12] != ' ')) return -6;

    const char* location = nullptr;
    int location_length = 0;
    for (int start = static_cast<int>(eol - text) + 1; start <= text_end;) {
        const char* l = text + start;
        const char* end = static_cast<const char*>(memchr(l, '\n', static_cast<size_t>(text_end + 1 - start)));
        int n = end ? static_cast<int>(end - l) : text_end - start;
        start += n + 1;
        if (n > 0 && l[n - 1] == '\r') --n;
        const char* colon = static_cast<const char*>(memchr(l, ':', static_cast<size_t>(n)));
        if (!colon) continue;
        int name = static_cast<int>(colon - l);
        while (name > 0 && (l[name - 1] == ' ' || l[name - 1] == '\t')) --name;
        const char* v = colon + 1;
        int vn = n - static_cast<int>(v - l);
        while (vn > 0 && (*v == ' ' || *v == '\t')) ++v, --vn;
        while (vn > 0 && (v[vn - 1] == ' ' || v[vn - 1] == '\t')) --vn;
        if (name_is(l, name, "Content-Length")) {
            int64_t length = 0;
            if (!parse_decimal(v, vn, &length)) return -6;
            // Repeated equal lengths are tolerated; two different ones leave the end of the body
            // undecided and fail the response.
            if (hasLength_ && length != length_) return -6;
            hasLength_ = true;
            length_ = length;
        } else if (name_is(l, name, "Connection")) {
            if (contains_nocase(v, vn, "close")) keepAlive_ = 0;
        } else if (name_is(l, name, "Transfer-Encoding")) {
            if (contains_nocase(v, vn, "chunked")) chunked_ = 1;
        } else if (name_is(l, name, "Location") && !location) {
            // The first Location counts. It points into buffer_, so it has to be copied before any
            // body read refills the buffer.
            location = v;
            location_length = vn;
        }
    }
    // Body bytes that arrived together with the header stay in buffer_; takeBody hands them out
    // before it touches the socket.
    position_ = body_start;
    status_ = static_cast<int>(status);
    // Done after all headers are read, so chunked coding overrides Content-Length in whichever
    // order they came. length_ is then free to hold chunk sizes.
    if (chunked_) {
        hasLength_ = false;
        length_ = 0;
    }
    noBody_ = status_ == 204 || status_ == 304;

    if (status_ >= 300 && status_ <= 399 && location && location_length > 0) {
        zu_str target(location, location_length);
        bool absolute = zu_strnicmp(target.c_str(), "http://", 7) == 0;
        bool local = target.char_at(0) == '/';
        // Targets of another scheme and paths relative to the current one are not followed, nor is
        // a fifth redirect in a row. The 3xx status itself is then the answer, which get takes as
        // a body to deliver and getFile as a failure.
        if ((absolute || local) && redirects_ < kMaxRedirects) {
            if (absolute) {
                redirect_ = target;
            } else if (target.char_at(1) == '/') {
                redirect_ = zu_concat("http:", target);  // "//host/path"
            } else {
                redirect_ = zu_concat("http://", hostHeader()).concat(target);
            }
            ++redirects_;
            return -10;
        }
    }
    // A final status ends the chain, so the next fetch starts with its full allowance of
    // redirects.
    redirects_ = 0;
    return status_;
}

// Answers from one source per call, so fewer bytes than wanted is normal. Once the buffer is used
// up, bytes go straight from the socket to the caller. want must not reach past the body or chunk,
// since this method knows nothing of their ends.
int zu_HttpConnection::takeBody(char* buffer, int want) {
    if (position_ >= buffered_) return readRaw(buffer, want);
    int take = buffered_ - position_ < want ? buffered_ - position_ : want;
    memcpy(buffer, buffer_ + position_, static_cast<size_t>(take));
    position_ += take;
    return take;
}

bool zu_HttpConnection::appendBody(zu_str* out) {
    char piece[kPiece];
    for (;;) {
        int got = 0;
        if (!readBody(piece, kPiece, &got)) return false;
        if (got == 0) return true;
        if (out) out->append_n(piece, got);
    }
}

bool zu_HttpConnection::readBody(char* buffer, int n, int* got) {
    return chunked_ ? readChunked(buffer, n, got) : readPlain(buffer, n, got);
}

bool zu_HttpConnection::readPlain(char* buffer, int n, int* got) {
    RequestScope scope(this);
    *got = 0;
    if (noBody_ || n <= 0) return true;
    int want = n;
    if (hasLength_) {
        if (delivered_ >= length_) return true;
        // With a length of 100 and 90 bytes delivered, a request for 65536 is cut to 10, so
        // nothing after the body is read and no wait is made for bytes that will not come.
        if (length_ - delivered_ < want) want = static_cast<int>(length_ - delivered_);
    }
    int take = takeBody(buffer, want);
    if (take < 0) return false;
    // The end of the stream ends a body without a length; one with a
    // length that ends early is cut short.
    if (take == 0) return !hasLength_;
    delivered_ += take;
    *got = take;
    return true;
}

int zu_HttpConnection::readLine(char* line, int size) {
    int n = 0;
    for (;;) {
        if (position_ >= buffered_) {
            int r = fillBuffer();
            // The end of the stream is a plain 0 only between lines; in the middle of one it is an
            // error. readChunked needs this to accept a stream that ends after the last chunk.
            if (r == 0) return n == 0 ? 0 : -1;
            if (r < 0) return -1;
        }
        char c = buffer_[position_++];
        if (c == '\n') break;
        // One place is kept for the terminator. The carriage return is stored first and dropped
        // later, so it counts towards the limit.
        if (n >= size - 1) return -1;
        line[n++] = c;
    }
    if (n > 0 && line[n - 1] == '\r') --n;
    line[n] = 0;
    return 1;
}

bool zu_HttpConnection::readChunked(char* buffer, int n, int* got) {
    RequestScope scope(this);
    *got = 0;
    if (bodyEnded_ || n <= 0) return true;
    char line[kMaxLine];
    if (!inChunk_) {
        // The line break after a chunk is read at the start of the next call, not with the data,
        // so that the last bytes of a chunk are delivered without waiting for more from the
        // server.
        if (needLineEnd_) {
            if (readLine(line, sizeof line) != 1 || line[0]) return false;
            needLineEnd_ = false;
        }
        if (readLine(line, sizeof line) != 1) return false;
        // Hex digits, then optional blanks and extensions after ';'.
        int i = 0;
        uint64_t size = 0;
        while (hex_value(line[i]) >= 0) {
            // Fifteen hex digits stay below 2^60, so the size fits length_ without a sign change.
            // "1a;x=1" gives 1 * 16 + 10 = 26, stopping at the ';'.
            if (i == 15) return false;
            size = size * 16 + static_cast<uint64_t>(hex_value(line[i]));
            ++i;
        }
        if (i == 0) return false;
        while (line[i] == ' ' || line[i] == '\t') ++i;
        if (line[i] && line[i] != ';') return false;
        if (size == 0) {
            // Trailer lines up to the empty line; a stream that ends here
            // has delivered the whole body already.
            for (int t = 0;; ++t) {
                if (t == kMaxTrailers) return false;
                int r = readLine(line, sizeof line);
                if (r < 0) return false;
                if (r == 0 || !line[0]) break;
            }
            bodyEnded_ = true;
            return true;
        }
        length_ = static_cast<int64_t>(size);
        length2_ = 0;
        chunkDone_ = 0;
        inChunk_ = true;
    }
    int want = n;
    // Stopping at the chunk's end keeps the framing out of the delivered data: 20 bytes into a
    // chunk of 26, at most 6 are taken. A call therefore never spans two chunks.
    if (length_ - chunkDone_ < want) want = static_cast<int>(length_ - chunkDone_);
    int take = takeBody(buffer, want);
    // Unlike in readPlain, the end of the stream is a failure here, because the chunk promised
    // more bytes.
    if (take <= 0) return false;
    chunkDone_ += take;
    if (chunkDone_ == length_) {
        inChunk_ = false;
        needLineEnd_ = true;
    }
    *got = take;
    return true;
}

int zu_HttpConnection::copyBody(zu_file* stream) {
    char piece[kPiece];
    for (;;) {
        int got = 0;
        if (!readBody(piece, kPiece, &got)) return -6;
        if (got == 0) return 0;
        // A short write counts as a failed one; the rest is not tried again.
        if (stream->write(piece, static_cast<unsigned>(got)) != got) return -1;
    }
}

int zu_HttpConnection::get(const zu_str& url, zu_file* stream) {
    RequestScope scope(this);
    if (!stream) return -1;
    // A stream that raises (a RAM file grown past its limit) cannot take
    // the body: a failed fetch, never a raise.
    try {
        return getInto(url, stream);
    } catch (zu_err&) {
    } catch (std::exception&) {
    }
    // A raise from the stream leaves getInto before its own close, so the socket may still be
    // open.
    close();
    return -1;
}

int zu_HttpConnection::getInto(const zu_str& url, zu_file* stream) {
    zu_str target = url;
    for (;;) {
        // On a redirect the loop comes back here without closing, because open drops the old
        // connection itself. The redirect limit in readResponseHeader ends the loop.
        int r = open(target);
        if (r) return r;
        if (!sendRequest("GET", nullptr, nullptr, 0)) {
            close();
            return -1;
        }
        r = readResponseHeader();
        if (r == -10) {
            target = redirect_;
            continue;
        }
        if (r < 0 || r > 399) {
            close();
            return r;
        }
        r = copyBody(stream);
        close();
        return r;
    }
}

int zu_HttpConnection::getFile(const zu_str& url, const char* path) {
    RequestScope scope(this);
    zu_str target = url;
    for (;;) {
        // Opened before connecting, so an unwritable path costs no request. The file is created or
        // emptied even when the fetch then fails, and it is opened afresh for every redirect.
        zu_unix_file_class* file = zu_open(path, ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
        if (!file) return 1;
        int r = open(target);
        if (r) {
            delete file;
            return r;
        }
        if (!sendRequest("GET", nullptr, nullptr, 0)) {
            close();
            delete file;
            return -4;
        }
        r = readResponseHeader();
        if (r == -10) {
            delete file;
            target = redirect_;
            continue;
        }
        // Stricter than get: a 204 or a redirect that was not followed is returned as its status,
        // with nothing written.
        if (r != 200) {
            close();
            delete file;
            return r;
        }
        r = copyBody(file);
        close();
        delete file;
        return r;
    }
}

int zu_HttpConnection::getString(const zu_str& url, zu_str* text) {
    RequestScope scope(this);
    CappedBody body(maxStringBytes_);
    int r = get(url, &body);
    // A refused write has already made get answer -1, so only the copy is skipped. After a failed
    // read (-6) the bytes that did arrive are still appended.
    if (!text || body.refused()) return r;
    const std::string& bytes = body.bytes();
    int before = text->length();
    try {
        // Copied in buffer-sized steps, as append_n takes an int count: 25000 bytes go as 10240,
        // 10240 and 4520.
        for (size_t at = 0; at < bytes.size(); at += sizeof buffer_) {
            size_t n = bytes.size() - at < sizeof buffer_ ? bytes.size() - at : sizeof buffer_;
            text->append_n(bytes.data() + at, static_cast<int>(n));
        }
    } catch (zu_err&) {
        // Past the longest text, or out of memory: the fetch failed, and
        // the text keeps only what it had.
        try {
            text->truncate(static_cast<unsigned>(before));
        } catch (zu_err&) {
        }
        return -1;
    }
    return r;
}

int zu_HttpConnection::post(const zu_str& url, const zu_str* headers, const zu_str& body, zu_str* out) {
    RequestScope scope(this);
    int r = open(url);
    if (r) return r;
    if (!sendRequest("POST", headers, body.c_str(), body.length())) {
        close();
        return -9;
    }
    r = readResponseHeader();
    // The -10 stays in r and is returned by the test below; redirectUrl() then tells the caller
    // the target.
    if (r == -10) redirects_ = 0;  // a POST is not sent again elsewhere
    if (r < 0 || r > 399) {
        close();
        return r;
    }
    r = appendBody(out) ? 0 : -6;
    close();
    return r;
}

zu_str zu_HttpConnection::putFile(const zu_str& url, const char*, const void* data, unsigned n,
                                  const char* fileName) {
    RequestScope scope(this);
    // A quote or a line break in the name must not end the field early.
    zu_str name;
    for (const char* p = fileName ? fileName : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"')
            append_escape(&name, c);
        else
            name.append_char(static_cast<char>(c));
    }
    zu_str part;
    part.format(
        "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        kBoundary, "myfile", name.c_str());
    zu_str trailer = zu_str("\r\n--").concat(kBoundary).concat("--");
    if (open(url) != 0) return "Couldn't open connection to server";
    // Summed in 64 bits because n alone can come close to the 32-bit limit.
    uint64_t total = static_cast<uint64_t>(part.length()) + n + static_cast<uint64_t>(trailer.length());
    zu_str head;
    head.format(
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
        "Content-Length: %llu\r\n\r\n",
        path_.c_str(), hostHeader().c_str(), kBoundary, static_cast<unsigned long long>(total));
    // A failed send does not end the upload at once: the response is read in any case, so a server
    // that answered before taking everything still has its status reported.
    if (sendAll(head.c_str(), head.length()) && sendAll(part.c_str(), part.length())) {
        const char* p = static_cast<const char*>(data);
        unsigned left = data ? n : 0;
        bool sent = true;
        while (sent && left > 0) {
            // sendAll counts in int, while n may be larger: 3000000000 bytes go as two pieces of
            // 1073741824 and one of 852516352.
            int piece = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
            sent = sendAll(p, piece);
            p += piece;
            left -= static_cast<unsigned>(piece);
        }
        if (sent) sendAll(trailer.c_str(), trailer.length());
    }
    int r = readResponseHeader();
    if (r == -10) {
        redirects_ = 0;
        close();
        return "Server tried to redirect on putFile. Not supported";
    }
    if (r == 200) {
        zu_str text;
        if (!appendBody(&text)) text = "";
        close();
        return text;
    }
    close();
    return zu_str().format("Got return status %d; quitting", r);
}

bool zu_split_url(const zu_str& url, zu_str* scheme, zu_str* host, zu_str* path, zu_str* fileName,
                  int* port) {
    const char* u = url.c_str();
    const char* colon = strchr(u, ':');
    if (!colon) return false;
    if (scheme) *scheme = zu_str(u, static_cast<int>(colon - u));
    const char* p = colon + 1;
    while (*p == '/') ++p;
    const char* h = p;
    while (*p && *p != ':' && *p != '/') ++p;
    if (host) *host = zu_str(h, static_cast<int>(p - h));
    if (*p == ':') {
        const char* digits = ++p;
        while (*p && *p != '/') ++p;
        int64_t v = 0;
        if (!parse_decimal(digits, static_cast<int>(p - digits), &v) || v > 65535) return false;
        if (port) *port = static_cast<int>(v);
    }
    if (*p != '/') return false;
    if (path) *path = p;
    // p stands on a '/', so strrchr always finds one; a path that ends in '/' gives an empty name.
    if (fileName) *fileName = strrchr(p, '/') + 1;
    return true;
}
