#!/usr/bin/env python3
"""A small index server of the server network for the tests, written from
the message tables (standard library only).

TCP on port P, UDP on P + 4 (answers go out from P + 4). Frames are 0xE3,
u32 n, opcode, payload; 0xD4 frames carry a zlib body.

  0x01 login        -> 0x40 (id, flags), 0x41 (ident), 0x34 (stats)
  0x14 list request -> 0x32 (the "servers" of the script)
  0x15 offers       -> kept per client (plain and packed)
  0x16 search       -> 0x33 from the offers held (every file whose name
                       holds one of the search's texts), "more" 0
  0x19 sources      -> 0x42 per hash (single or multi form, as the flags
                       announced)
  0x1C call-back    -> 0x35 (the asker's address and port) to the low-id
                       client
  0x1A user search  -> 0x43 (an empty list)
  UDP 0x96 -> 0x97, 0x94 -> 0x9B, 0x9C -> 0x35 to the low-id client

The script (a JSON file, --script) sets "lowid" (true: give every client
a low id; a list: only to the clients whose login names one of its ports), "flags"
(the 0x40 flags, default 0x29), "name", "servers" ([[dotted, port]]),
"close_before_login", "login_delay_ms" (the wait before answering a
login), and "first" / "after_login": lists of frames as hex (opcode and
payload) sent right after accept and right after 0x40.
Every frame and datagram received is appended to --record as a JSON line
{"client": n, "op": opcode, "body": hex, "udp": bool}.

Prints "PORT <P>" once listening; ends promptly on SIGTERM.
"""
import argparse
import json
import os
import random
import signal
import socket
import struct
import threading
import time
import zlib

from byte_reader import Reader

lock = threading.Lock()
clients = {}  # id -> Client
offers = {}   # client id -> list of (hash, size, name, raw record)
next_low = [1]


def frame(opcode, payload=b""):
    body = bytes([opcode]) + payload
    return struct.pack("<BI", 0xE3, len(body)) + body


FIXED = {1: 16, 3: 4, 4: 4, 5: 1, 8: 2, 9: 1, 10: 8, 11: 8}


def read_tag(r):
    """(name bytes, type, value bytes)."""
    (t,) = r.unpack("<B")
    name = r.take(1) if t & 0x80 else r.string16()
    code = t & 0x7F
    if code == 2:
        value = r.string16()
    elif 16 <= code <= 32:
        value = r.take(code - 16)
    elif code in FIXED:
        value = r.take(FIXED[code])
    elif code == 6:
        (bits,) = r.unpack("<H")
        value = r.take(bits // 8 + 1)
    elif code == 7:
        (n,) = r.unpack("<I")
        value = r.take(n)
    else:
        raise ValueError("tag type %d" % code)
    return name, code, value


def read_tags(r):
    (count,) = r.unpack("<I")
    return [read_tag(r) for _ in range(count)]


def read_file(r):
    """One file record (network or server form): hash, u32, u16, tags."""
    start = r.at
    h = r.take(16)
    r.unpack("<IH")
    tags = read_tags(r)
    name, size = b"", 0
    for n, code, value in tags:
        if n == b"\x01" and code in (2,) + tuple(range(16, 33)):
            name = value
        if n == b"\x02" and code == 3:
            (size,) = struct.unpack("<I", value)
    return h, size, name, r.data[start:r.at]


def search_texts(data):
    """The find-text strings of a search's byte form (type 1 nodes)."""
    texts, r = [], Reader(data)
    try:
        while r.at < len(data):
            (kind,) = r.unpack("<B")
            if kind == 0:
                r.unpack("<B")
            elif kind == 1:
                texts.append(r.string16().lower())
            elif kind == 2:
                r.string16(); r.string16()
            elif kind == 3:
                r.unpack("<IB"); r.string16()
            else:
                break
    except ValueError:
        pass
    return texts


class Client:
    def __init__(self, server, conn, address, cid):
        self.server, self.conn, self.address, self.cid = server, conn, address, cid
        self.id = 0
        self.port = 0
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            try:
                self.conn.sendall(data)
            except OSError:
                pass


class IndexServer:
    def __init__(self, script, record):
        self.script = script
        self.record_path = record
        self.tcp = None
        self.udp = None
        for _ in range(200):
            port = random.randint(20000, 60000)
            try:
                t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                t.bind(("127.0.0.1", port))
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind(("127.0.0.1", port + 4))
            except OSError:
                t.close()
                continue
            t.listen(16)
            self.tcp, self.udp, self.port = t, u, port
            break
        if not self.tcp:
            raise SystemExit("no ports")

    def record(self, cid, op, body, udp=False):
        if not self.record_path:
            return
        with lock:
            with open(self.record_path, "a") as f:
                f.write(json.dumps({"client": cid, "op": op, "body": body.hex(), "udp": udp}) + "\n")

    def accept_loop(self):
        cid = 0
        while True:
            try:
                conn, address = self.tcp.accept()
            except OSError:
                return
            cid += 1
            client = Client(self, conn, address, cid)
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        s = self.script
        try:
            for hexed in s.get("first", []):
                data = bytes.fromhex(hexed)
                client.send(frame(data[0], data[1:]))
            while True:
                header = self.read_exactly(client.conn, 5)
                if header is None:
                    return
                proto, n = struct.unpack("<BI", header)
                body = self.read_exactly(client.conn, n) if n else b""
                if body is None or not body:
                    return
                if proto == 0xD4:
                    body = body[:1] + zlib.decompress(body[1:])
                self.record(client.cid, body[0], body[1:])
                if not self.handle(client, body[0], body[1:]):
                    return
        except (OSError, ValueError, zlib.error, struct.error):
            return
        finally:
            with lock:
                clients.pop(client.cid, None)
            client.conn.close()

    @staticmethod
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def handle(self, client, op, payload):
        s = self.script
        r = Reader(payload)
        if op == 0x01:
            if s.get("close_before_login"):
                return False
            time.sleep(s.get("login_delay_ms", 0) / 1000.0)
            r.take(16)
            _, client.port = r.unpack("<IH")
            raw = struct.unpack("<I", socket.inet_aton(client.address[0]))[0]
            lowid = s.get("lowid")
            if (client.port in lowid) if isinstance(lowid, list) else lowid:
                with lock:
                    client.id = next_low[0]
                    next_low[0] += 1
            else:
                client.id = raw
            with lock:
                clients[client.cid] = client
            client.send(frame(0x40, struct.pack("<II", client.id, s.get("flags", 0x29))))
            name = s.get("name", "Test Index").encode()
            ident = b"\0" * 16 + struct.pack("<IHI", 0, self.port, 1) + bytes([0x82, 1]) + \
                struct.pack("<H", len(name)) + name
            client.send(frame(0x41, ident))
            client.send(frame(0x34, struct.pack("<II", len(clients), sum(len(v) for v in offers.values()))))
            for hexed in s.get("after_login", []):
                data = bytes.fromhex(hexed)
                client.send(frame(data[0], data[1:]))
        elif op == 0x14:
            servers = s.get("servers", [])
            body = bytes([len(servers)]) + b"".join(
                socket.inet_aton(a) + struct.pack("<H", p) for a, p in servers)
            client.send(frame(0x32, body))
        elif op == 0x15:
            (count,) = r.unpack("<I")
            files = [read_file(r) for _ in range(count)]
            with lock:
                offers.setdefault(client.cid, []).extend(files)
        elif op == 0x16:
            texts = search_texts(payload)
            found = []
            with lock:
                for cid, files in offers.items():
                    owner = clients.get(cid)
                    for h, size, name, raw in files:
                        if not texts or any(t in name.lower() for t in texts):
                            found.append((h, owner, raw))
            body = struct.pack("<I", len(found))
            for h, owner, raw in found:
                tags = raw[22:]
                body += h + struct.pack("<IH", owner.id if owner else 0, owner.port if owner else 0) + tags
            client.send(frame(0x33, body + b"\0"))
        elif op == 0x19:
            multi = self.script.get("flags", 0x29) & 0x20
            while r.at < len(payload):
                h = r.take(16)
                if multi:
                    r.unpack("<I")
                client.send(frame(0x42, self.sources(h, client)))
        elif op == 0x1C:
            (low,) = r.unpack("<I")
            self.relay(low, client_address_id(client), client.port)
        elif op == 0x1A:
            client.send(frame(0x43, struct.pack("<I", 0)))
        return True

    def sources(self, h, asker):
        found = []
        with lock:
            for cid, files in offers.items():
                owner = clients.get(cid)
                if owner and owner is not asker and any(f[0] == h for f in files):
                    found.append(struct.pack("<IH", owner.id, owner.port))
        return h + bytes([len(found)]) + b"".join(found)

    def relay(self, low, address, port):
        with lock:
            target = next((c for c in clients.values() if c.id == low), None)
        if target:
            target.send(frame(0x35, struct.pack("<IH", address, port)))

    def udp_loop(self):
        while True:
            try:
                data, sender = self.udp.recvfrom(65536)
            except OSError:
                return
            if len(data) < 2 or data[0] != 0xE3:
                continue
            op, payload = data[1], data[2:]
            self.record(0, op, payload, udp=True)
            try:
                r = Reader(payload)
                if op == 0x96:
                    (challenge,) = r.unpack("<I")
                    answer = struct.pack("<BBIII", 0xE3, 0x97, challenge, len(clients), 0)
                    self.udp.sendto(answer, sender)
                elif op == 0x94:
                    while r.at < len(payload):
                        h = r.take(16)
                        r.unpack("<I")
                        self.udp.sendto(bytes([0xE3, 0x9B]) + self.sources(h, None), sender)
                elif op == 0x9C:
                    address, port, low = r.unpack("<IHI")
                    self.relay(low, address, port)
            except ValueError:
                continue


def client_address_id(client):
    return struct.unpack("<I", socket.inet_aton(client.address[0]))[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="")
    parser.add_argument("--record", default="")
    args = parser.parse_args()
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = IndexServer(script, args.record)
    threading.Thread(target=server.udp_loop, daemon=True).start()
    threading.Thread(target=server.accept_loop, daemon=True).start()
    print("PORT %d" % server.port, flush=True)
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
