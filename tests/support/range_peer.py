#!/usr/bin/env python3
"""A downloading peer of the peer transfer protocol, built from the message
tables with socket and struct alone (the greeting from hello_peer.py): it
dials a client, asks for a place in its upload queue and, once invited,
for the ranges of one file, and checks every block against the file.

    range_peer.py PORT --file PATH --file-hash HEX --hash HEX [--span N]
                  [--rate BYTES_PER_SECOND]

Dials 127.0.0.1:PORT, greets, sends 0x54 for the file, and answers each
0x55 with a part request (0x47) of the next three ranges of --span bytes
(default 1,048,576) not yet received. Once range 1 of the request has come
whole it asks again for the two that are left and the next one, as a
downloader keeps its ranges asked ahead. --rate reads at most that many
bytes a second, so the client measures a speed (0 reads at once).
Prints:
  RANK <n>                  for each 0x5C
  INVITED                   for each 0x55
  BLOCK <start> <end>       for each 0x46 block (end - start bytes)
  MISMATCH <start>          for a block whose bytes differ from the file
  UNASKED <start> <end>     for a block outside the ranges asked
  DONE <bytes>              when the whole file came, then ends
  FAIL <why>                and exits 1
Ends at once on SIGTERM.
"""
import argparse
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_peer  # noqa: E402
from findings import fail, out  # noqa: E402


def frame(opcode, payload=b""):
    body = bytes([opcode]) + payload
    return struct.pack("<BI", 0xE3, len(body)) + body


class Asker:
    def __init__(self, args, data):
        self.args = args
        self.data = data
        self.got = bytearray(len(data))
        self.received = 0
        self.next_start = 0
        self.asked = []  # the ranges of the last request, [start, end)

    def take_range(self):
        if self.next_start >= len(self.data):
            return None
        start = self.next_start
        end = min(len(self.data), start + self.args.span)
        self.next_start = end
        return (start, end)

    def request(self, conn):
        while len(self.asked) < 3:
            r = self.take_range()
            if r is None:
                break
            self.asked.append(r)
        ranges = self.asked + [(0, 0)] * (3 - len(self.asked))
        payload = self.args.hash_bytes + struct.pack(
            "<6I", ranges[0][0], ranges[1][0], ranges[2][0], ranges[0][1], ranges[1][1], ranges[2][1])
        conn.sendall(frame(0x47, payload))

    def block(self, conn, body):
        start, end = struct.unpack_from("<II", body, 17)
        piece = body[25:]
        out("BLOCK %d %d" % (start, end))
        if len(piece) != end - start:
            fail("block of %d bytes for %d-%d" % (len(piece), start, end))
        if not any(a <= start and end <= b for a, b in self.asked):
            out("UNASKED %d %d" % (start, end))
            return False
        if piece != self.data[start:end]:
            out("MISMATCH %d" % start)
        self.received += end - start
        first = self.asked[0]
        if end == first[1]:
            self.asked.pop(0)
            if self.asked or self.next_start < len(self.data):
                self.request(conn)
        return self.received >= len(self.data)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--file", required=True)
    parser.add_argument("--file-hash", required=True)
    parser.add_argument("--hash", required=True)
    parser.add_argument("--span", type=int, default=1048576)
    parser.add_argument("--rate", type=int, default=0)
    args = parser.parse_args()
    args.hash_bytes = bytes.fromhex(args.file_hash)
    data = open(args.file, "rb").read()

    conn = socket.create_connection(("127.0.0.1", args.port), timeout=60)
    greeting = argparse.Namespace(hash=args.hash, claim="127.0.0.1", port=4662, name="ranger", mode="good", pr=1)
    conn.sendall(hello_peer.hello_frame(greeting, 1))
    body = hello_peer.read_frame(conn)
    if body is None or body[0] != 76:
        fail("no hello answer")
    conn.sendall(frame(0x54, args.hash_bytes))
    asker = Asker(args, data)
    if args.rate:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    started = time.monotonic()
    while True:
        body = hello_peer.read_frame(conn)
        if body is None:
            fail("closed after %d bytes" % asker.received)
        op = body[0]
        if op == 0x5C:
            out("RANK %d" % struct.unpack_from("<I", body, 1)[0])
        elif op == 0x55:
            out("INVITED")
            asker.request(conn)
        elif op == 0x46:
            if asker.block(conn, body):
                out("DONE %d" % asker.received)
                return
            if args.rate:
                # Read no faster than the rate: sleep off any lead.
                ahead = asker.received / args.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        elif op == 0x48:
            fail("no such file")


main()
