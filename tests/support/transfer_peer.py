#!/usr/bin/env python3
"""A peer of the peer transfer protocol that serves one file, built from
the protocol's message tables with socket and struct alone (the greeting
comes from hello_peer.py).

    transfer_peer.py --file PATH --file-hash HEX [options]

Listens on 127.0.0.1 (port 0), prints "PORT <n>" and serves every
connection the client makes, each in its own thread:
  hello (1)        -> hello answer (76), with the "pr" tag of --pr
  0x5D             -> 0x5F: one folder, --folder
  0x5E             -> 0x60: the folder and one file record (hash, u32 0,
                      u16 0, Name and Size tags)
  0x4F             -> 0x50 with no bits (the whole file)
  0x58             -> 0x59 with the file's name
  0x51             -> 0x52 with no part hashes (u16 0)
  0x69             -> 0x68 with no hash sets kept (u8 0 per set)
  0x54             -> 0x55 (a slot at once), then 0x5C (rank 1); a client
                      that closes the connection with the slot unused is
                      dialled back at the door port its hello gave,
                      greeted with a hello and sent 0x55 there
  0x47             -> 0x46 blocks of at most 10,240 bytes of the file for
                      each requested range
  0x65             -> 0x67
Every opcode received is printed as "GOT <opcode>" and each range served
as "SERVED <start> <end>".

--faults makes the first part request be answered first with what must
change nothing: a block of a range that was not requested, a block one
byte longer and one byte shorter than its range, a link tag "dd", a
connect-back (0x5A) to a port this peer listens on, an identity change
(0x4D) to 10.9.8.7; and, after the first request was served, its first
100 bytes again with other data. A connection to the connect-back port is
printed as "DIAL SEEN"; a dial back of
this peer's as "DIALLED BACK". --stop-after N serves at most N bytes of blocks and
then holds every request (for a test that kills the client mid-transfer).

Ends at once on SIGTERM.
"""
import argparse
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_peer  # noqa: E402
from findings import out  # noqa: E402

BLOCK = 10240
PART = 9728000
CRUMB = 486400

lock = threading.Lock()
state = {"served": 0, "faulted": False}


def frame(opcode, payload=b""):
    body = bytes([opcode]) + payload
    return struct.pack("<BI", 0xE3, len(body)) + body


def string16(data):
    return struct.pack("<H", len(data)) + data


def file_record(args, size):
    name = os.path.basename(args.file).encode()
    tags = (struct.pack("<BH", 2, 1) + b"\x01" + string16(name)
            + struct.pack("<BH", 3, 1) + b"\x02" + struct.pack("<I", size))
    return args.hash_bytes + struct.pack("<IHI", 0, 0, 2) + tags


def block(args, start, end, data):
    return frame(0x46, args.hash_bytes + struct.pack("<II", start, end) + data)


def listen_for_dials():
    """The connect-back target: reports any connection made to it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)

    def watch():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            out("DIAL SEEN")
            conn.close()
    threading.Thread(target=watch, daemon=True).start()
    return sock.getsockname()[1]


def send_faults(args, conn, data, ranges):
    size = len(data)
    start, end = ranges[0]
    # A range nobody asked for, at the file's end.
    tail = max(0, size - 100)
    if not any(s <= tail < e for s, e in ranges):
        conn.sendall(block(args, tail, size, b"U" * (size - tail)))
    # Longer and shorter than their range.
    conn.sendall(block(args, start, start + 100, b"L" * 101))
    conn.sendall(block(args, start, start + 100, b"S" * 99))
    # A tag that steers the download locally.
    conn.sendall(frame(0x6E, args.hash_bytes + string16(b"dd") + string16(b"/tmp/evil")))
    # Dial the port this peer listens on; change who this peer is.
    conn.sendall(frame(0x5A, struct.pack("<IHB", 0x0100007F, args.dial_port, 1)))
    conn.sendall(frame(0x4D, socket.inet_aton("10.9.8.7") + socket.inet_aton("10.9.8.7")))


def serve_ranges(args, conn, data, payload):
    starts = struct.unpack_from("<III", payload, 16)
    ends = struct.unpack_from("<III", payload, 28)
    ranges = [(s, e) for s, e in zip(starts, ends) if e > s]
    with lock:
        fault = args.faults and not state["faulted"]
        state["faulted"] = state["faulted"] or fault
    if fault:
        send_faults(args, conn, data, ranges)
    for start, end in ranges:
        at = start
        while at < end:
            piece = min(BLOCK, end - at)
            with lock:
                if args.stop_after and state["served"] + piece > args.stop_after:
                    return
                state["served"] += piece
            conn.sendall(block(args, at, at + piece, data[at:at + piece]))
            at += piece
        out("SERVED %d %d" % (start, end))
    if fault and ranges:
        # Bytes the client has now: other data over them changes nothing.
        start = ranges[0][0]
        conn.sendall(block(args, start, start + 100, b"V" * 100))


def answer(args, conn, data, body):
    opcode, payload = body[0], body[1:]
    size = len(data)
    h = args.hash_bytes
    if opcode == 0x5D:
        conn.sendall(frame(0x5F, struct.pack("<I", 1) + string16(args.folder.encode())))
    elif opcode == 0x5E:
        conn.sendall(frame(0x60, string16(args.folder.encode()) + struct.pack("<I", 1) + file_record(args, size)))
    elif opcode == 0x4F and payload[:16] == h:
        conn.sendall(frame(0x50, h + struct.pack("<H", 0)))
    elif opcode == 0x58 and payload[:16] == h:
        conn.sendall(frame(0x59, h + string16(os.path.basename(args.file).encode())))
    elif opcode == 0x51 and payload[:16] == h:
        conn.sendall(frame(0x52, h + struct.pack("<H", 0)))
    elif opcode == 0x69 and payload[:16] == h:
        sets = b""
        if (size + PART - 1) // PART >= 2:
            sets += b"\x00"
        if (size + CRUMB - 1) // CRUMB >= 2:
            sets += b"\x00"
        conn.sendall(frame(0x68, h + sets))
    elif opcode == 0x54 and payload[:16] == h:
        # The slot first: a client that has its rank lets the connection
        # go while it waits in the queue.
        conn.sendall(frame(0x55))
        conn.sendall(frame(0x5C, struct.pack("<I", 1)))
        return "accepted"
    if opcode == 0x65:
        conn.sendall(frame(0x67, payload[:16]))
    if opcode == 0x47 and payload[:16] == h:
        serve_ranges(args, conn, data, payload)
        return "requested"
    return None


def serve_messages(args, conn, data):
    """Answers until the client closes; whether a slot it was given (0x55)
    was still unused then."""
    waiting = False
    while True:
        body = hello_peer.read_frame(conn)
        if body is None:
            return waiting
        out("GOT 0x%02X" % body[0])
        result = answer(args, conn, data, body)
        if result == "accepted":
            waiting = True
        elif result == "requested":
            waiting = False


def greet_door(args, door):
    """A connection to the client's door that the client greeted, or None.
    The client refuses a second connection of this peer while the one it
    closed is still listed: a refused greeting is tried again, up to 100
    times, 50 ms apart."""
    for _ in range(100):
        try:
            conn = socket.create_connection(("127.0.0.1", door), timeout=60)
            conn.sendall(hello_peer.hello_frame(args, 1))
            body = hello_peer.read_frame(conn)
        except OSError:
            body, conn = None, None
        if body is not None and body[0] == 76:
            return conn
        if conn:
            conn.close()
        time.sleep(0.05)
    return None


def dial_back(args, door, data):
    """The slot offered on a connection the client closed: offered again on
    a connection this peer opens to the client's door."""
    conn = greet_door(args, door)
    if conn is None:
        out("DIAL BACK REFUSED")
        return
    out("DIALLED BACK")
    converse(args, conn, door, data, frame(0x55))


def serve(args, conn, data):
    try:
        body = hello_peer.read_frame(conn)
        if body is None or body[0] != 1:
            conn.close()
            return
        # The client's record: byte 16, hash, u32 address, u16 door port.
        (door,) = struct.unpack_from("<H", body, 1 + 1 + 16 + 4)
    except OSError:
        conn.close()
        return
    converse(args, conn, door, data, hello_peer.hello_frame(args, 76))


def converse(args, conn, door, data, opening):
    """Sends the opening and serves the messages; when the client closes
    with a slot still to offer, it is offered again on a dial back."""
    try:
        conn.sendall(opening)
        if serve_messages(args, conn, data):
            conn.close()
            dial_back(args, door, data)
    except OSError:
        return
    finally:
        conn.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--file-hash", dest="file_hash", required=True)
    parser.add_argument("--folder", default="/srv/peer")
    parser.add_argument("--pr", type=int, default=1)
    parser.add_argument("--hash", default="5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--claim", default="127.0.0.1")
    parser.add_argument("--name", default="pyTransfer")
    parser.add_argument("--faults", action="store_true")
    parser.add_argument("--stop-after", dest="stop_after", type=int, default=0)
    args = parser.parse_args()
    args.mode = "good"
    args.hash_bytes = bytes.fromhex(args.file_hash)
    with open(args.file, "rb") as f:
        data = f.read()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    if args.port == 0:
        args.port = listener.getsockname()[1]
    args.dial_port = listen_for_dials()
    out("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(args, conn, data), daemon=True).start()


if __name__ == "__main__":
    main()
