#!/usr/bin/env python3
"""A peer of the client-to-client hello, built from the wire table with
struct and zlib.crc32 alone.

    hello_peer.py dial PORT [options]   connects to 127.0.0.1:PORT, sends a
                                        hello and checks the answer
    hello_peer.py accept [options]      prints "PORT <n>", takes one
                                        connection, checks its hello and
                                        answers it
    hello_peer.py record [options]      prints the peer record of the
                                        options (hash, claim, port, name) in
                                        its network form as upper-case hex,
                                        the way a client keeps its own

Options:
    --hash HEX        this peer's user hash (32 hex digits)
    --port N          this peer's stated listening port
    --claim A.B.C.D   the address this peer states about itself
    --name TEXT       its Name tag (none when empty)
    (a caller's args.pr, when set, adds the integer tag "pr")
    --mode MODE       good | badcheck | nocheck | truncated | garbled
    --expect-hash HEX the client's user hash
    --expect-port N   the client's listening port (the check's start value)
    --seen A.B.C.D    the address the client must say it saw
    --hold            dial: stay connected after the greeting until the
                      client closes or SIGTERM comes
    --slow MS         dial: send the hello one byte every MS milliseconds
    --source A.B.C.D  dial: from this loopback address (127.0.0.0/8)

Frames (little-endian): E3, u32 n, opcode, payload. The hello is opcode 1,
the byte 16, the UserMeta (hash, u32 address, u16 port, u32 tag count and
the tags), u32 server address, u16 server port, 4 check bytes; the answer
is opcode 76 and the same without the 16. The check is zlib.crc32 of the
frame from the opcode up to the check, started from the sender's port.

Prints one line per finding ("ANSWER ok", "HELLO ok", "SEEN <addr>",
"CLOSED", "FAIL <why>"); exits 0 when everything matched. Ends
at once on SIGTERM.
"""
import argparse
import signal
import socket
import struct
import sys
import time
import zlib

from findings import fail, out

FALLBACK_SERVER = "192.0.2.1"
FALLBACK_PORT = 4661


def user_meta(args):
    tags = []
    if args.name:
        value = args.name.encode()
        # String tag (type 2), name string16 "\x01" (the Name tag), value.
        tags.append(struct.pack("<BH", 2, 1) + b"\x01" + struct.pack("<H", len(value)) + value)
    if getattr(args, "pr", None) is not None:
        # Integer tag (type 3) "pr": the transfer protocol level.
        tags.append(struct.pack("<BH", 3, 2) + b"pr" + struct.pack("<I", args.pr))
    return (bytes.fromhex(args.hash) + socket.inet_aton(args.claim) + struct.pack("<H", args.port)
            + struct.pack("<I", len(tags)) + b"".join(tags))


def hello_frame(args, opcode):
    body = bytes([opcode]) + (b"\x10" if opcode == 1 else b"") + user_meta(args)
    body += socket.inet_aton(FALLBACK_SERVER) + struct.pack("<H", FALLBACK_PORT)
    check = zlib.crc32(body, args.port)
    if args.mode == "badcheck":
        check ^= 0x01000000
    if args.mode != "nocheck":
        body += struct.pack("<I", check)
    if args.mode == "truncated":
        body = body[:-8]  # the frame ends inside the server address
    if args.mode == "garbled":
        body = b"\x10" + body[1:]  # no hello opcode
    return struct.pack("<BI", 0xE3, len(body)) + body


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exactly(conn, 5)
    if header is None:
        return None
    protocol, n = struct.unpack("<BI", header)
    if protocol != 0xE3:
        fail("protocol byte %02x" % protocol)
    body = read_exactly(conn, n)
    if body is None:
        fail("frame cut")
    return body


def check_greeting(args, body, opcode):
    """The client's hello or answer: its layout and its check bytes."""
    if body[0] != opcode:
        fail("opcode %d, not %d" % (body[0], opcode))
    at = 1
    if opcode == 1:
        if body[1] != 16:
            fail("hash size byte %d" % body[1])
        at = 2
    user_hash = body[at:at + 16].hex()
    (port,) = struct.unpack_from("<H", body, at + 20)
    (tag_count,) = struct.unpack_from("<I", body, at + 22)
    if user_hash != args.expect_hash:
        fail("hash " + user_hash)
    if port != args.expect_port:
        fail("port %d" % port)
    # The tags run up to the 10 bytes of server address, port and check.
    server = socket.inet_ntoa(body[-10:-6])
    (server_port,) = struct.unpack_from("<H", body, len(body) - 6)
    if (server, server_port) != (FALLBACK_SERVER, FALLBACK_PORT):
        fail("server %s:%d" % (server, server_port))
    if len(body) < at + 26 + 10:
        fail("too short for %d tags" % tag_count)
    (check,) = struct.unpack_from("<I", body, len(body) - 4)
    if check != zlib.crc32(body[:-4], args.expect_port):
        fail("check bytes %08x" % check)


def expect_seen(args, conn):
    """Right after the greeting: the seen message."""
    body = read_frame(conn)
    if body is None or len(body) != 5 or body[0] != 107:
        fail("no seen message")
    seen = socket.inet_ntoa(body[1:5])
    out("SEEN " + seen)
    return seen == args.seen


def wait_closed(conn):
    conn.settimeout(30)
    try:
        while conn.recv(4096):
            pass
    except ConnectionResetError:
        pass
    out("CLOSED")


def hold(conn):
    conn.settimeout(None)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def dial(args, port):
    conn = socket.create_connection(("127.0.0.1", port), timeout=30,
                                    source_address=(args.source, 0))
    frame = hello_frame(args, 1)
    if args.slow > 0:
        for i in range(len(frame)):
            conn.sendall(frame[i:i + 1])
            time.sleep(args.slow / 1000.0)
    else:
        conn.sendall(frame)
    if args.mode in ("truncated", "garbled"):
        wait_closed(conn)
        return True
    body = read_frame(conn)
    if body is None:
        fail("closed before the answer")
    check_greeting(args, body, 76)
    out("ANSWER ok")
    seen = expect_seen(args, conn)
    if args.hold:
        hold(conn)
    return seen


def accept(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    out("PORT %d" % listener.getsockname()[1])
    listener.settimeout(60)
    conn, _ = listener.accept()
    conn.settimeout(30)
    body = read_frame(conn)
    if body is None:
        fail("closed before the hello")
    check_greeting(args, body, 1)
    out("HELLO ok")
    conn.sendall(hello_frame(args, 76))
    if not expect_seen(args, conn):
        fail("seen address")
    # Stay connected until the test is done with the connection.
    hold(conn)
    return True


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["dial", "accept", "record"])
    parser.add_argument("target", nargs="?", type=int, default=0)
    parser.add_argument("--hash", default="0123456789abcdef0123456789abcdef")
    parser.add_argument("--port", type=int, default=4662)
    parser.add_argument("--claim", default="1.2.3.4")
    parser.add_argument("--name", default="pyPeer")
    parser.add_argument("--mode", default="good")
    parser.add_argument("--expect-hash", dest="expect_hash")
    parser.add_argument("--expect-port", dest="expect_port", type=int)
    parser.add_argument("--seen", default="127.0.0.1")
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--source", default="127.0.0.1")
    args = parser.parse_args()
    if args.role == "record":
        out(user_meta(args).hex().upper())
        sys.exit(0)
    if args.expect_hash is None or args.expect_port is None:
        parser.error("--expect-hash and --expect-port are needed to greet")
    ok = dial(args, args.target) if args.role == "dial" else accept(args)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
