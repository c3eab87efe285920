#!/usr/bin/env python3
"""A peer that greets a client at its door and sends it private messages,
built from the wire table with struct (the hello comes from hello_peer.py).

    pm_peer.py PORT [--text HEX]... [hello options of hello_peer.py]

Dials 127.0.0.1:PORT, sends the hello and waits for the answer (76), then
sends one private message (opcode 78, string16 text) per --text, in order,
and then a folder-list request (93) as a probe: the client handles a
connection's messages in order, so every refusal (83) it sends for the
texts comes before its answer to the probe (95 or 97).

Prints "ANSWER ok" after the greeting, "SENT <n>" once the texts are out,
"REFUSED" for each 83, "PROBE <opcode>" for the probe's answer, "FRAME
<opcode>" for any other frame but the seen message (107), and "CLOSED"
when the client closes. Then stays connected until SIGTERM, so the client
keeps the peer while the test looks. Ends at once on SIGTERM.
"""
import argparse
import os
import signal
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from findings import fail, out  # noqa: E402
from hello_peer import hello_frame, read_frame  # noqa: E402

PRIVATE_MESSAGE = 0x4E
REFUSED = 0x53
FOLDER_LIST_REQUEST = 0x5D
PROBE_ANSWERS = (0x5F, 0x61)
SEEN = 107


def frame(opcode, payload=b""):
    body = bytes([opcode]) + payload
    return struct.pack("<BI", 0xE3, len(body)) + body


def private_message(text):
    return frame(PRIVATE_MESSAGE, struct.pack("<H", len(text)) + text)


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--hash", default="0123456789abcdef0123456789abcdef")
    parser.add_argument("--port", type=int, default=4662)
    parser.add_argument("--claim", default="1.2.3.4")
    parser.add_argument("--name", default="pyPeer")
    args = parser.parse_args()
    args.mode = "good"

    conn = socket.create_connection(("127.0.0.1", args.target), timeout=60)
    conn.sendall(hello_frame(args, 1))
    body = read_frame(conn)
    if body is None:
        fail("closed before the answer")
    if body[0] != 76:
        fail("answer opcode %d" % body[0])
    out("ANSWER ok")

    for text in args.text:
        conn.sendall(private_message(bytes.fromhex(text)))
    conn.sendall(frame(FOLDER_LIST_REQUEST))
    out("SENT %d" % len(args.text))

    conn.settimeout(None)
    try:
        while True:
            body = read_frame(conn)
            if body is None:
                break
            if body[0] == REFUSED:
                out("REFUSED")
            elif body[0] in PROBE_ANSWERS:
                out("PROBE %d" % body[0])
            elif body[0] != SEEN:
                out("FRAME %d" % body[0])
    except OSError:
        pass
    out("CLOSED")


if __name__ == "__main__":
    main()
