#!/usr/bin/env python3
"""Hostile peers at once against a client's door on loopback, and one
honest peer among them, built from the wire table with struct and zlib.

    hostile_peers.py PORT [options]

Kinds of hostile peer (each from 127.0.0.1, each renewed as soon as the
client closes it, for as long as the run lasts):
    silent     connects and never sends a byte
    slow       announces a 1,000,000-byte frame, then one byte every 200 ms
    flooding   greets, then sends folder-list requests (93) as fast as the
               socket takes them, reading what comes back
    stalled    greets, then sends folder-list requests and never reads
    garbling   sends random bytes with a wrong protocol byte

The honest peer (from 127.0.0.2) starts once every hostile peer has
connected: it sends a hello, waits (at most --greet-bound seconds) for the
answer 76, then asks for the folder list (93) and waits for a 95 (or a 97)
within the same bound.

Options:
    --silent N --slow N --flooding N --stalled N --garbling N   how many
    --settle S       seconds the hostile peers run before the honest one
    --linger S       seconds the hostile peers go on after it
    --greet-bound S  the honest peer's bound for each answer

Prints "HOSTILE <n>" once every hostile peer has connected, then
"GREETED", then "FOLDERS <count>" (or "REFUSED" for a 97), then
"RENEWED <n>" with how many hostile connections were made in all, and
"FAIL <why>" on a failure. Exits 0 when the honest peer was answered. Ends
at once on SIGTERM.
"""
import argparse
import os
import random
import select
import signal
import socket
import struct
import sys
import threading
import time
import zlib

from findings import fail, out

FALLBACK_SERVER = "192.0.2.1"
FALLBACK_PORT = 4661


def hello(user_hash, claim="1.2.3.4", port=4662, name=b"peer"):
    tag = struct.pack("<BH", 2, 1) + b"\x01" + struct.pack("<H", len(name)) + name
    meta = user_hash + socket.inet_aton(claim) + struct.pack("<H", port) + struct.pack("<I", 1) + tag
    body = b"\x01\x10" + meta + socket.inet_aton(FALLBACK_SERVER) + struct.pack("<H", FALLBACK_PORT)
    body += struct.pack("<I", zlib.crc32(body, port))
    return struct.pack("<BI", 0xE3, len(body)) + body


ASK_FOLDERS = struct.pack("<BIB", 0xE3, 1, 93)


class Hostile:
    def __init__(self, kind, port, rng):
        self.kind = kind
        self.port = port
        self.rng = rng
        self.sock = None
        self.pending = b""
        self.next_slow = 0.0

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "stalled":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        self.sock = s
        if self.kind in ("flooding", "stalled"):
            self.pending = hello(os.urandom(16))
        elif self.kind == "slow":
            self.pending = struct.pack("<BI", 0xE3, 1000000)
        elif self.kind == "garbling":
            self.pending = b"\x17" + bytes(self.rng.getrandbits(8) for _ in range(64))
        else:
            self.pending = b""

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None

    def wants_write(self, now):
        if self.kind == "silent":
            return False
        if self.kind == "slow":
            return now >= self.next_slow
        return True

    def write(self, now):
        if self.kind == "slow":
            chunk = self.pending[:1] if self.pending else b"\x00"
            self.pending = self.pending[1:]
            self.next_slow = now + 0.2
        else:
            if not self.pending:
                self.pending = ASK_FOLDERS * 64 if self.kind != "garbling" else \
                    bytes(self.rng.getrandbits(8) for _ in range(64))
            chunk = self.pending
        sent = self.sock.send(chunk)
        if self.kind != "slow":
            self.pending = self.pending[sent:]

    def read(self):
        if self.kind == "stalled":
            return True
        data = self.sock.recv(65536)
        return bool(data)


def read_frame(conn, deadline):
    def exactly(n):
        data = b""
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            conn.settimeout(left)
            try:
                chunk = conn.recv(n - len(data))
            except socket.timeout:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    header = exactly(5)
    if header is None:
        return None
    _, n = struct.unpack("<BI", header)
    return exactly(n)


def honest(port, bound):
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    conn.bind(("127.0.0.2", 0))
    conn.settimeout(bound)
    conn.connect(("127.0.0.1", port))
    conn.sendall(hello(bytes.fromhex("0123456789abcdef0123456789abcdef"), claim="127.0.0.2",
                       name=b"honest"))
    deadline = time.monotonic() + bound
    while True:
        body = read_frame(conn, deadline)
        if body is None:
            fail("not greeted within %d s" % bound)
        if body[0] == 76:
            out("GREETED")
            break
    conn.sendall(ASK_FOLDERS)
    deadline = time.monotonic() + bound
    while True:
        body = read_frame(conn, deadline)
        if body is None:
            fail("folder list not answered within %d s" % bound)
        if body[0] == 95:
            (count,) = struct.unpack_from("<I", body, 1)
            out("FOLDERS %d" % count)
            break
        if body[0] == 97:
            out("REFUSED")
            break
    conn.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    for kind, n in (("silent", 60), ("slow", 50), ("flooding", 25), ("stalled", 15), ("garbling", 50)):
        parser.add_argument("--" + kind, type=int, default=n)
    parser.add_argument("--settle", type=float, default=2)
    parser.add_argument("--linger", type=float, default=1)
    parser.add_argument("--greet-bound", dest="greet_bound", type=float, default=30)
    args = parser.parse_args()

    rng = random.Random(23)
    peers = []
    for kind in ("silent", "slow", "flooding", "stalled", "garbling"):
        peers += [Hostile(kind, args.port, rng) for _ in range(getattr(args, kind))]
    made = 0
    for p in peers:
        p.connect()
        made += 1
    out("HOSTILE %d" % len(peers))

    def run_for(seconds):
        nonlocal made
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            now = time.monotonic()
            readers = [p.sock for p in peers if p.kind != "stalled"]
            writers = [p.sock for p in peers if p.wants_write(now)]
            by_sock = {p.sock: p for p in peers}
            r, w, _ = select.select(readers, writers, [], 0.05)
            ended = set()
            for s in r:
                try:
                    if not by_sock[s].read():
                        ended.add(s)
                except OSError:
                    ended.add(s)
            for s in w:
                if s in ended:
                    continue
                try:
                    by_sock[s].write(now)
                except BlockingIOError:
                    pass
                except OSError:
                    ended.add(s)
            for s in ended:
                p = by_sock[s]
                p.close()
                try:
                    p.connect()
                    made += 1
                except OSError:
                    fail("could not reconnect a %s peer" % p.kind)

    run_for(args.settle)
    result = {}

    def honest_run():
        try:
            honest(args.port, args.greet_bound)
            result["ok"] = True
        except SystemExit:
            result["ok"] = False

    t = threading.Thread(target=honest_run)
    t.start()
    while t.is_alive():
        run_for(0.2)
    run_for(args.linger)
    out("RENEWED %d" % made)
    sys.exit(0 if result.get("ok") else 1)


if __name__ == "__main__":
    main()
