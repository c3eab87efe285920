#!/usr/bin/env python3
"""A loopback HTTP server for the HTTP client's tests.

    http_server.py ROOT      prints "PORT <n>" once it listens on 127.0.0.1

Routes (query keys in brackets):
  GET  /file/NAME [mode=length|plain|chunked, piece=N, pause=MS, hpiece=N,
                   chunk=N, ext=1, trailer=1, lower=1]
       the file ROOT/NAME; plain ends the body by closing the connection;
       piece/pause send the body (or its chunked form) N bytes at a time with
       a pause; hpiece does the same for the header; lower writes header
       names in lower case; ext adds chunk extensions.
  GET  /redirect/K [rel=1, scheme=1, upper=1]  K redirects (301) in a row, then
       "arrived"; rel sends a path, scheme a "//host" form, upper "HTTP://"
  GET  /status/CODE [body=TEXT, location=URL]
  GET  /short [mode=length|chunked]  a body that ends before its length
  GET  /silent                  never answers (prints "SILENT"); waits for the
                                client to leave
  GET  /silent-body             a header and 10 bytes of 100, then silence
  GET  /echo...                 the request line and header as the body
  GET  /raw/NAME                one of the canned answers of RAW below
  GET  /drip [bytes=N, piece=K, every=MS, mode=length|plain|chunked, head=1]
       a body of N bytes "d" sent K bytes (one chunk in chunked mode) every
       MS ms until it is whole or the client has left; head=1 drips the
       header one byte every MS ms first
  POST /echo                    the request body as the body
  POST /upload                  the multipart form parsed by Python's email
                                package: "field|filename|length|sha256"
Stops with exit status 0 on SIGTERM.
"""
import email.parser
import email.policy
import hashlib
import http.server
import os
import socket
import sys
import time
import urllib.parse

from relay import run_until_sigterm

ROOT = sys.argv[1]

# Canned answers: the bytes, and whether the server closes after them (else
# it waits for the client to leave).
RAW = {
    "dup-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", False),
    "same-length-twice": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", False),
    "bad-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", False),
    "bad-status": (b"HTTP/1.1 abc\r\n\r\nbody", True),
    "no-status": (b"HTTP/1.1 \r\n\r\nbody", True),
    "not-http": (b"SSH-2.0-x\r\n\r\n", True),
    "nul-first": (b"\0HTTP/1.1 200 OK\r\n\r\nbody", True),
    "big-header": (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 11000 + b"\r\n\r\nbody", True),
    "lf-only": (b"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", False),
    "http10-close": (b"HTTP/1.0 200 OK\r\n\r\nbody", True),
    "length-then-more": (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", False),
    "chunked-wins": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"2\r\nok\r\n0\r\n\r\n", False),
    "bad-chunk-size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", False),
    "chunk-without-line-end": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", False),
    "chunk-size-blank-ext": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 ;a=b\r\nhello\r\n0\r\n\r\n", False),
    "chunk-no-trailer-end": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", True),
    "no-content": (b"HTTP/1.1 204 No Content\r\n\r\n", False),
    "header-spaces": (b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH :\t 5 \r\n\r\nhello", False),
    "location-after-length": (b"HTTP/1.1 302 Found\r\nContent-Length: 4\r\nLocation: mailto:x\r\n\r\nbody", False),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def send_pieces(self, data, piece, pause):
        if piece <= 0:
            self.wfile.write(data)
            return
        for i in range(0, len(data), piece):
            self.wfile.write(data[i:i + piece])
            self.wfile.flush()
            if pause:
                time.sleep(pause / 1000.0)

    def head(self, status, headers, q):
        lower = q.get("lower") == "1"
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("X",))[0])]
        for name, value in headers:
            lines.append("%s: %s" % (name.lower() if lower else name, value))
        text = ("\r\n".join(lines) + "\r\n\r\n").encode()
        self.send_pieces(text, int(q.get("hpiece", "0")), int(q.get("pause", "0")))

    def wait_for_client_to_leave(self):
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        piece = int(q.get("piece", "0"))
        pause = int(q.get("pause", "0"))
        if path.startswith("/file/"):
            with open(os.path.join(ROOT, path[len("/file/"):]), "rb") as f:
                data = f.read()
            mode = q.get("mode", "length")
            if mode == "plain":
                self.head(200, [("Connection", "close")], q)
                self.send_pieces(data, piece, pause)
                self.close_connection = True
            elif mode == "chunked":
                size = int(q.get("chunk", "1000"))
                pieces = []
                for i in range(0, len(data), size):
                    part = data[i:i + size]
                    ext = b";name=value;x=\"y\"" if q.get("ext") == "1" else b""
                    pieces.append(b"%x%s\r\n%s\r\n" % (len(part), ext, part))
                pieces.append(b"0\r\n")
                if q.get("trailer") == "1":
                    pieces.append(b"X-Trailer: 1\r\n")
                pieces.append(b"\r\n")
                body = b"".join(pieces)
                self.head(200, [("Transfer-Encoding", "chunked")], q)
                self.send_pieces(body, piece, pause)
            else:
                self.head(200, [("Content-Length", str(len(data)))], q)
                self.send_pieces(data, piece, pause)
        elif path.startswith("/redirect/"):
            k = int(path[len("/redirect/"):])
            if k == 0:
                self.head(200, [("Content-Length", "7")], q)
                self.wfile.write(b"arrived")
                return
            rest = "/redirect/%d" % (k - 1)
            if q.get("rel") == "1":
                target = rest
            elif q.get("scheme") == "1":
                target = "//127.0.0.1:%d%s" % (self.server.server_port, rest)
            else:
                scheme = "HTTP://" if q.get("upper") == "1" else "http://"
                target = "%s127.0.0.1:%d%s" % (scheme, self.server.server_port, rest)
            if url.query:
                target += "?" + url.query
            body = b"redirect %d" % k
            self.head(301, [("Location", target), ("Content-Length", str(len(body)))], q)
            self.wfile.write(body)
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            body = q.get("body", "").encode()
            headers = [("Content-Length", str(len(body)))]
            if "location" in q:
                headers.append(("Location", q["location"]))
            self.head(code, headers, q)
            self.wfile.write(body)
        elif path == "/short":
            if q.get("mode") == "chunked":
                self.head(200, [("Transfer-Encoding", "chunked")], q)
                self.wfile.write(b"3e8\r\n" + b"x" * 500)
            else:
                self.head(200, [("Content-Length", "1000")], q)
                self.wfile.write(b"x" * 500)
            self.close_connection = True
        elif path == "/silent":
            sys.stdout.write("SILENT\n")
            sys.stdout.flush()
            self.wait_for_client_to_leave()
        elif path == "/silent-body":
            self.head(200, [("Content-Length", "100")], q)
            self.wfile.write(b"x" * 10)
            self.wait_for_client_to_leave()
        elif path == "/drip":
            self.drip(q)
        elif path.startswith("/raw/"):
            data, close = RAW[path[len("/raw/"):]]
            self.send_pieces(data, piece, pause)
            if close:
                self.close_connection = True
            else:
                self.wait_for_client_to_leave()
        elif path.startswith("/echo"):
            body = self.raw_requestline + str(self.headers).encode()
            self.head(200, [("Content-Length", str(len(body)))], q)
            self.wfile.write(body)
        else:
            self.head(404, [("Content-Length", "0")], q)

    def drip(self, q):
        total = int(q.get("bytes", "1000"))
        piece = int(q.get("piece", "1"))
        every = int(q.get("every", "50")) / 1000.0
        mode = q.get("mode", "length")
        if mode == "plain":
            headers = [("Connection", "close")]
        elif mode == "chunked":
            headers = [("Transfer-Encoding", "chunked")]
        else:
            headers = [("Content-Length", str(total))]
        head = dict(q)
        if q.get("head") == "1":
            head["hpiece"], head["pause"] = "1", str(int(every * 1000))
        try:
            self.head(200, headers, head)
            sent = 0
            while sent < total:
                n = min(piece, total - sent)
                data = b"d" * n
                if mode == "chunked":
                    data = b"%x\r\n%s\r\n" % (n, data)
                self.wfile.write(data)
                self.wfile.flush()
                sent += n
                time.sleep(every)
            if mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client has left
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        if self.path.startswith(("/redirect/", "/status/", "/drip")):
            self.do_GET()
            return
        if self.path == "/upload":
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + data)
            parts = []
            for part in message.iter_parts():
                content = part.get_payload(decode=True)
                parts.append("%s|%s|%d|%s" % (part.get_param("name", header="content-disposition"),
                                              part.get_filename(), len(content),
                                              hashlib.sha256(content).hexdigest()))
            body = "\n".join(parts).encode()
        else:
            body = data
        self.head(200, [("Content-Length", str(len(body)))], {})
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def serve():
        print("PORT %d" % server.server_port, flush=True)
        server.serve_forever()

    run_until_sigterm(serve)


main()
