// A small blocking HTTP/1.1 client: GET into a file, a stream or a text,
// a plain POST and a multipart/form-data upload, over the socket layer.
//
// One zu_HttpConnection serves one request at a time on the calling thread
// and makes a fresh protocol object (without proxy) for every connection.
// Every connect and every wait for bytes has a time limit, and a whole
// fetch (redirects included) has a deadline, so neither a silent server nor
// one that drips bytes can hold a caller for ever; a fetch into memory has
// a size cap as well. close() may be called from another thread to
// cancel a request that is running: it then only cancels the socket, and
// the thread running the request deletes it. lock_ guards the socket
// pointer, the running thread and the abort flag.
//
// Results: negative values are errors (see errorText), others are HTTP
// status codes. Nothing is raised and nothing is printed.
#pragma once

#include <cstdint>

#include "zumin/file/file.h"
#include "zumin/string/zustring.h"
#include "zumin/tcpip.h"
#include "zumin/threads/linux/mutex.h"
#include "zumin/time.h"

class zu_HttpConnection {
public:
    // Default time limits (milliseconds): for the connect, for each wait
    // for more response bytes, and for a whole fetch.
    static constexpr int kConnectTimeoutMs = 20000;
    static constexpr int kReadTimeoutMs = 30000;
    static constexpr int kFetchDeadlineMs = 300000;
    // Default cap of a body fetched into memory (getString), in bytes.
    static constexpr uint32_t kMaxStringBytes = 64u << 20;

    zu_HttpConnection();
    virtual ~zu_HttpConnection();
    zu_HttpConnection(const zu_HttpConnection&) = delete;
    zu_HttpConnection& operator=(const zu_HttpConnection&) = delete;

    // Closes any previous connection, splits the URL and connects: 0, the
    // parser's -7, -1 (no protocol object), -8 (unknown host) or -5.
    int open(const zu_str& url);
    void close();

    // GET into the file at path (created or truncated): 0 only for status
    // 200; 1 when the file cannot be created; -4 when the request cannot be
    // sent; -6 when the body cannot be read whole; -1 when the file cannot
    // take it; otherwise the status or error code.
    int getFile(const zu_str& url, const char* path);
    // GET into stream: 0 for a status up to 399 (the body is written), -6
    // when the body cannot be read whole (or the deadline passed), -1
    // without a stream, when the request cannot be sent or when the stream
    // cannot take the body (a write that fails or raises); otherwise the
    // status or error code. Raises nothing.
    int get(const zu_str& url, zu_file* stream);
    // get() into memory, then the body appended to text. A body longer than
    // maxStringBytes(), or one that memory or the text cannot hold, is a
    // failed fetch (-1) and leaves text as it was. Raises nothing.
    int getString(const zu_str& url, zu_str* text);
    // POST of body with its Content-Length and optional extra header text;
    // for a status up to 399 the response body goes to out and the answer
    // is 0 (-6 when it cannot be read); -9 when the request cannot be sent.
    int post(const zu_str& url, const zu_str* headers, const zu_str& body, zu_str* out);
    // multipart/form-data upload of n bytes as the file field "myfile";
    // answers the response body for status 200, else a message. The bytes
    // come from data; local_path is not read.
    zu_str putFile(const zu_str& url, const char* local_path, const void* data, unsigned n,
                   const char* fileName);

    // Reads the status line and the header: the status, -5, -6, or -10 for
    // a redirect that is followed (redirectUrl() holds its target).
    int readResponseHeader();
    // Up to n body bytes, chunked or plain; got 0 means the body has
    // ended. False when the body cannot be read whole.
    bool readBody(char* buffer, int n, int* got);
    bool readPlain(char* buffer, int n, int* got);
    bool readChunked(char* buffer, int n, int* got);
    // Waits (within the read time limit and the fetch's deadline) for
    // bytes and reads up to n: the count, 0 when the peer ended the stream,
    // -6 on an error, a time-out or a passed deadline, -5 without a socket.
    int readRaw(char* buffer, int n);
    // Splits a URL into host, port and path: 0, or -7 for a URL that is
    // invalid (bad port, bad host, bad '%' escape, path too long).
    int parseUrl(const zu_str& url);
    static const char* errorText(int code);

    void setTimeouts(int connect_ms, int read_ms);
    // The deadline of a whole fetch, from the call of get, getFile,
    // getString, post or putFile (or of any other public operation called
    // on its own); 0 or less: none.
    void setDeadline(int ms) { deadlineMs_ = ms; }
    void setMaxStringBytes(uint32_t n) { maxStringBytes_ = n; }
    uint32_t maxStringBytes() const { return maxStringBytes_; }
    // An empty value leaves the User-Agent header out.
    void setUserAgent(const zu_str& agent) { userAgent_ = agent; }

    int port() const { return port_; }
    const zu_str& host() const { return host_; }
    const zu_str& path() const { return path_; }
    int status() const { return status_; }
    const zu_str& redirectUrl() const { return redirect_; }
    bool keepAlive() const { return keepAlive_ != 0; }
    bool chunked() const { return chunked_ != 0; }
    // The Content-Length of the response, -1 when it had none.
    int64_t contentLength() const { return hasLength_ ? length_ : -1; }

private:
    class RequestScope;
    friend class RequestScope;

    // The Host header's value: the host, and the port when not 80.
    zu_str hostHeader() const;
    // The wait a call may make, limit_ms cut to what is left until the
    // deadline; -1 once the deadline has passed.
    int waitLimit(int limit_ms) const;
    // Writes all n bytes, waiting for room within the read time limit.
    bool sendAll(const char* data, int n);
    bool sendRequest(const char* method, const zu_str* extra, const char* body, int body_length);
    // get() without its guard: may raise from the stream.
    int getInto(const zu_str& url, zu_file* stream);
    // Body bytes into stream: 0, -6 (read) or -1 (write).
    int copyBody(zu_file* stream);
    // Body bytes, buffered ones first, else readRaw's answer.
    int takeBody(char* buffer, int want);
    // The rest of the body appended to out (null: dropped); false when it
    // cannot be read whole.
    bool appendBody(zu_str* out);
    // Refills the empty body buffer: readRaw's answer.
    int fillBuffer();
    // One line of a chunked body (its line break dropped): 1, 0 at the
    // stream's end, -1 on an error or a line longer than the buffer.
    int readLine(char* line, int size);
    void resetBody();

    int port_ = 80;
    int status_ = 0;
    zu_tcpip_sock* socket_ = nullptr;  // owned
    char buffer_[10240];  // response bytes read and not yet delivered
    int buffered_ = 0;
    int position_ = 0;
    int64_t length_ = 0;   // Content-Length, or the current chunk's size
    int64_t length2_ = 0;  // reset with the length, never read
    uint8_t keepAlive_ = 1;
    uint8_t chunked_ = 0;
    int64_t chunkDone_ = 0;  // bytes of the current chunk delivered
    int redirects_ = 0;      // redirects followed in a row
    zu_str redirect_;
    zu_str host_;
    zu_str path_;
    zu_str userAgent_;

    bool hasLength_ = false;
    bool noBody_ = false;     // 204 and 304 answers
    int64_t delivered_ = 0;   // plain body bytes delivered
    bool inChunk_ = false;
    bool needLineEnd_ = false;  // chunk data is followed by CR LF
    bool bodyEnded_ = false;
    int connectTimeoutMs_ = kConnectTimeoutMs;
    int readTimeoutMs_ = kReadTimeoutMs;
    int deadlineMs_ = kFetchDeadlineMs;
    uint32_t maxStringBytes_ = kMaxStringBytes;
    // The running fetch's deadline, on the monotonic clock; set by the
    // outermost request scope.
    zu_time deadline_;
    bool hasDeadline_ = false;

    zu_mutex lock_;
    zu_thread_id busy_ = zu_no_thread;  // the thread running a request
    bool abort_ = false;  // close() came from another thread meanwhile
};

// Splits scheme://host[:port]/path; fileName is the text after the path's
// last '/'. port is set only when the URL has one. True when a path was
// found; false (filling only what came before) otherwise, or for a port
// that is not a number from 0 to 65535. Any out pointer may be null.
bool zu_split_url(const zu_str& url, zu_str* scheme, zu_str* host, zu_str* path, zu_str* fileName,
                  int* port);
