#!/usr/bin/env python3
"""Reads and writes "share.dat" and "known.met" with Python's struct module,
from the layouts alone, for the tests of the local file store.

    store_files.py share-decode FILE          one line "folder <hex>" per record
    store_files.py share-encode FILE HEX...   one record per hex path
    store_files.py known-decode FILE          the canonical text (below)
    store_files.py known-encode FILE          canonical text on stdin -> FILE

share.dat: records of u16 little-endian length + bytes, to the end of the
file. known.met: u8 0x0E, u32 count, then per record u8 2, u32 date, 16-byte
hash, u32 tag count, the tags, and the hash sets: when the Size tag gives 2
or more parts of 9,728,000 bytes, u8 flag (+ 16 bytes per part when 1);
when it gives 2 or more crumbs of 486,400 bytes, u8 flag (+ 8 bytes per
crumb when 1). Tags: u8 type, u16 name length + name, value (2: u16 length +
bytes; 3: i32; 4: f32).

Canonical text, one item per line:
    records N
    record DATE HASHHEX
    tag TYPE NAMEHEX VALUE      (2: hex of the bytes; 3: decimal; 4: %.6g)
    parts none|HEX,HEX,...      (only for 2 or more parts)
    crumbs none|HEX,HEX,...     (only for 2 or more crumbs; each 8 bytes)

A decode that finds anything else (a cut record, bytes left over, an
unknown tag type) exits 1 with the reason on stderr.
"""
import struct
import sys

from byte_reader import Reader

PART = 9728000
CRUMB = 486400


def count_of(size, piece):
    return (size + piece - 1) // piece


def share_decode(path):
    r = Reader(open(path, "rb").read())
    while r.left():
        print("folder " + r.string16().hex())


def share_encode(path, hexes):
    with open(path, "wb") as f:
        for h in hexes:
            b = bytes.fromhex(h)
            f.write(struct.pack("<H", len(b)) + b)


def known_decode(path):
    r = Reader(open(path, "rb").read())
    (marker,) = r.unpack("<B")
    if marker != 0x0E:
        raise ValueError("first byte %02x" % marker)
    (count,) = r.unpack("<I")
    out = ["records %d" % count]
    for _ in range(count):
        layout, date = r.unpack("<BI")
        if layout != 2:
            raise ValueError("record layout %d" % layout)
        digest = r.take(16)
        out.append("record %d %s" % (date, digest.hex()))
        (tags,) = r.unpack("<I")
        size = 0
        for _ in range(tags):
            (kind,) = r.unpack("<B")
            name = r.string16()
            if kind == 2:
                value = r.string16().hex()
            elif kind == 3:
                (v,) = r.unpack("<i")
                value = str(v)
                if name == b"\x02":
                    size = v & 0xFFFFFFFF
            elif kind == 4:
                (v,) = r.unpack("<f")
                value = "%.6g" % v
            else:
                raise ValueError("tag type %d" % kind)
            out.append("tag %d %s %s" % (kind, name.hex(), value))
        parts, crumbs = count_of(size, PART), count_of(size, CRUMB)
        if parts >= 2:
            (flag,) = r.unpack("<B")
            out.append("parts " + (",".join(r.take(16).hex() for _ in range(parts)) if flag else "none"))
        if crumbs >= 2:
            (flag,) = r.unpack("<B")
            out.append("crumbs " + (",".join(r.take(8).hex() for _ in range(crumbs)) if flag else "none"))
    if r.left():
        raise ValueError("%d bytes left over" % r.left())
    print("\n".join(out))


def known_encode(path, text):
    records = []
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "records":
            continue
        if words[0] == "record":
            records.append({"date": int(words[1]), "hash": bytes.fromhex(words[2]), "tags": [],
                            "parts": None, "crumbs": None})
        elif words[0] == "tag":
            records[-1]["tags"].append((int(words[1]), bytes.fromhex(words[2]), words[3]))
        elif words[0] in ("parts", "crumbs"):
            records[-1][words[0]] = [] if words[1] == "none" else [bytes.fromhex(h) for h in words[1].split(",")]
    out = struct.pack("<BI", 0x0E, len(records))
    for rec in records:
        out += struct.pack("<BI", 2, rec["date"]) + rec["hash"] + struct.pack("<I", len(rec["tags"]))
        for kind, name, value in rec["tags"]:
            out += struct.pack("<BH", kind, len(name)) + name
            if kind == 2:
                b = bytes.fromhex(value)
                out += struct.pack("<H", len(b)) + b
            elif kind == 3:
                out += struct.pack("<i", int(value))
            elif kind == 4:
                out += struct.pack("<f", float(value))
        for key in ("parts", "crumbs"):
            if rec[key] is not None:
                out += struct.pack("<B", 1 if rec[key] else 0) + b"".join(rec[key])
    open(path, "wb").write(out)


def main():
    command, path = sys.argv[1], sys.argv[2]
    try:
        if command == "share-decode":
            share_decode(path)
        elif command == "share-encode":
            share_encode(path, sys.argv[3:])
        elif command == "known-decode":
            known_decode(path)
        elif command == "known-encode":
            known_encode(path, sys.stdin.read())
        else:
            raise ValueError("unknown command " + command)
    except ValueError as e:
        sys.stderr.write(str(e) + "\n")
        sys.exit(1)


main()
