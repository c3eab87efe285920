#!/usr/bin/env python3
"""Reads and writes "uploadq.dat", the saved upload queue (little-endian):
i64 save time, i32 number of lists, then per list u32 count and count
entries of a 16-byte file hash and a peer record in its disk form (u32
address, u16 port, 16-byte user hash, u32 tag count, tags).

    uploadq.py decode PATH
        prints "time T", "lists L", then per list "list I N" and per entry
        "<file hash hex> <dotted address> <port> <user hash hex> <name or ->";
        exits 1 for a file that does not read whole
    uploadq.py write PATH TIME ENTRY...
        ENTRY is LIST:FILEHASH:DOTTED:PORT:USERHASH:NAME; lists run from 0
        to the highest LIST given (lists without entries are written empty)
"""
import socket
import struct
import sys

from byte_reader import Reader
from friend_met import read_tag


def decode(path):
    data = open(path, "rb").read()
    r = Reader(data)
    lines = []
    try:
        (saved, lists) = r.unpack("<qi")
        lines.append("time %d" % saved)
        lines.append("lists %d" % lists)
        for i in range(lists):
            (count,) = r.unpack("<I")
            lines.append("list %d %d" % (i, count))
            for _ in range(count):
                file_hash = r.take(16)
                address, port, user_hash, tags = r.unpack("<IH16sI")
                name = "-"
                for _ in range(tags):
                    tag_name, base, value = read_tag(r)
                    if tag_name == b"\x01" and base == 2:
                        name = value.decode("latin-1") or "-"
                dotted = socket.inet_ntoa(struct.pack("<I", address))
                lines.append("%s %s %d %s %s" % (file_hash.hex(), dotted, port, user_hash.hex(), name))
        if r.left():
            raise ValueError("%d bytes after the lists" % r.left())
    except ValueError as e:
        sys.stderr.write("uploadq: %s\n" % e)
        sys.exit(1)
    print("\n".join(lines))


def write(path, saved, entries):
    lists = {}
    for entry in entries:
        index, file_hash, dotted, port, user_hash, name = entry.split(":")
        lists.setdefault(int(index), []).append((file_hash, dotted, int(port), user_hash, name))
    count = max(lists) + 1 if lists else 0
    out = struct.pack("<qi", saved, count)
    for i in range(count):
        items = lists.get(i, [])
        out += struct.pack("<I", len(items))
        for file_hash, dotted, port, user_hash, name in items:
            (address,) = struct.unpack("<I", socket.inet_aton(dotted))
            raw = name.encode("latin-1")
            # One string tag with special id 1 (the name).
            tag = struct.pack("<BBH", 0x82, 1, len(raw)) + raw
            out += bytes.fromhex(file_hash) + struct.pack("<IH", address, port)
            out += bytes.fromhex(user_hash) + struct.pack("<I", 1) + tag
    open(path, "wb").write(out)


if sys.argv[1] == "decode":
    decode(sys.argv[2])
else:
    write(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
