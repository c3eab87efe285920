#!/usr/bin/env python3
"""A peer of a UDP peer stream, built from the stream's datagram table with
struct and zlib.crc32 alone (the greeting bodies come from hello_peer.py).

    stream_peer.py PORT [options]

Binds a datagram socket to --bind (port 0) and prints "FROM <port>". Then,
talking to 127.0.0.1:PORT (the client's serverless socket):
  1. waits for a probe (120) and prints "PROBE <flag>";
  2. sends a hello (1, 16, peer record, server, check bytes), without a
     frame header, and checks the answer (76): "ANSWER ok";
  3. sends a block before any file is named, a block and a file naming
     shorter than their headers, the file naming (123 --file-hash), a
     block of --block-len bytes (0x5A repeated) at --block-start, and an
     ordinary message (78, string16 "hi");
  4. waits for a keep-alive (121) and prints "KEEPALIVE <count>"; the
     count must be the number of datagrams it sent, and no probe may come
     after the answer.
Options of the greeting are those of hello_peer.py (--hash, --port,
--claim, --name, --expect-hash, --expect-port). Prints "FAIL <why>" and
exits 1 on a mismatch; exits 0 when everything matched. Ends at once on
SIGTERM.
"""
import argparse
import os
import signal
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_peer  # noqa: E402
from findings import fail, out  # noqa: E402


def receive(sock):
    data, _ = sock.recvfrom(65536)
    return data


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--bind", default="127.0.0.2")
    parser.add_argument("--hash", default="00112233445566778899aabbccddeeff")
    parser.add_argument("--port", type=int, default=4662)
    parser.add_argument("--claim", default="1.2.3.4")
    parser.add_argument("--name", default="pyStream")
    parser.add_argument("--expect-hash", dest="expect_hash", required=True)
    parser.add_argument("--expect-port", dest="expect_port", type=int, required=True)
    parser.add_argument("--file-hash", dest="file_hash", default="0f0e0d0c0b0a09080706050403020100")
    parser.add_argument("--block-start", dest="block_start", type=int, default=4096)
    parser.add_argument("--block-len", dest="block_len", type=int, default=100)
    args = parser.parse_args()
    args.mode = "good"

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, 0))
    sock.settimeout(60)
    out("FROM %d" % sock.getsockname()[1])
    to = ("127.0.0.1", args.target)

    first = receive(sock)
    if len(first) != 2 or first[0] != 120:
        fail("first datagram %s, not a probe" % first.hex())
    out("PROBE %d" % first[1])

    sent = 0

    def send(data):
        nonlocal sent
        if sock.sendto(data, to) != len(data):
            fail("short send")
        sent += 1

    # The frame's 5 header bytes do not go over a stream.
    send(hello_peer.hello_frame(args, 1)[5:])
    while True:
        answer = receive(sock)
        if answer[0] != 120:
            break
    hello_peer.check_greeting(args, answer, 76)
    out("ANSWER ok")

    data = b"\x5a" * args.block_len
    send(struct.pack("<BI", 0x7A, 0) + b"early")   # no file named yet
    send(b"\x7a\x00\x10")                          # shorter than its header
    send(b"\x7b" + b"\x01" * 5)                    # shorter than a hash
    send(b"\x7b" + bytes.fromhex(args.file_hash))
    send(struct.pack("<BI", 0x7A, args.block_start) + data)
    send(b"\x4e" + struct.pack("<H", 2) + b"hi")

    while True:
        d = receive(sock)
        if d[0] == 120:
            fail("probe after the greeting")
        if d[0] == 121:
            break
    if len(d) != 5:
        fail("keep-alive of %d bytes" % len(d))
    (count,) = struct.unpack_from("<I", d, 1)
    out("KEEPALIVE %d" % count)
    if count != sent:
        fail("keep-alive counts %d, %d were sent" % (count, sent))
    sys.exit(0)


if __name__ == "__main__":
    main()
