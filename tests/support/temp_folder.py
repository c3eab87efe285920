#!/usr/bin/env python3
"""Writes a client's temp folder of partial downloads with Python's struct
module, from the layouts alone, for the tests of the download pool's load.

    temp_folder.py DIR STEP...

Steps (each a fixed number of words):

    old N NAME SIZE HASH PAUSED      one-data-file layout: DIR/N.part (SIZE
                                     bytes) and DIR/N.part.met (byte 0xE0)
    loose N NAME SIZE HASH PAUSED    folder layout left loose: DIR/N.part.met
                                     (byte 0xE1) and its part DIR/N.1.part
    folder SUB N NAME SIZE HASH PAUSED
                                     folder layout in DIR/SUB: N.part.met
                                     (0xE1) and N.1.part
    damage PATH                      PATH copied to PATH.bak, then PATH cut
                                     to its first 9 bytes (a read that fails)
    garble PATH                      PATH.bak made as above, PATH's first
                                     byte set to 0x55 (neither layout)

NAME is hex (so any byte may be in it), HASH 32 hex digits, PAUSED 0 or 1.
Every file is one crumb or less (SIZE below 486,400), so a record carries
no hash sets. A record: the format byte, then u8 2, u32 date, the 16-byte
hash, u32 tag count and the tags (u8 type, u16 name length + name, value:
2 u16 length + bytes, 3 i32). Its tags: Name (special 1), Size (special
2), one gap [0, SIZE) as the tags "\\x090" and "\\x0a0", the saved state
(special 20) and priority (special 24); the old layout adds the temp file
name (special 18). Part bytes are 'p' repeated; nothing is received yet.
"""
import os
import shutil
import signal
import struct
import sys


def tag_string(name, value):
    return struct.pack("<BH", 2, len(name)) + name + struct.pack("<H", len(value)) + value


def tag_int(name, value):
    return struct.pack("<BH", 3, len(name)) + name + struct.pack("<i", value)


def record(fmt, number, name, size, hash_hex, paused, old):
    tags = [
        tag_string(b"\x01", name),
        tag_int(b"\x02", size),
        tag_int(b"\x090", 0),
        tag_int(b"\x0a0", size),
        tag_int(b"\x14", paused),
        tag_int(b"\x18", 1),
    ]
    if old:
        tags.append(tag_string(b"\x12", b"%d.part" % number))
    body = struct.pack("<BBI", fmt, 2, 0) + bytes.fromhex(hash_hex) + struct.pack("<I", len(tags))
    return body + b"".join(tags)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(top, steps):
    i = 0
    while i < len(steps):
        step = steps[i]
        if step in ("old", "loose"):
            n, name, size, h, paused = steps[i + 1:i + 6]
            n, size, paused = int(n), int(size), int(paused)
            name = bytes.fromhex(name)
            if step == "old":
                write(os.path.join(top, "%d.part" % n), b"p" * size)
                write(os.path.join(top, "%d.part.met" % n), record(0xE0, n, name, size, h, paused, True))
            else:
                write(os.path.join(top, "%d.1.part" % n), b"p" * (size // 2))
                write(os.path.join(top, "%d.part.met" % n), record(0xE1, n, name, size, h, paused, False))
            i += 6
        elif step == "folder":
            sub, n, name, size, h, paused = steps[i + 1:i + 7]
            n, size, paused = int(n), int(size), int(paused)
            where = os.path.join(top, sub)
            os.makedirs(where, exist_ok=True)
            write(os.path.join(where, "%d.1.part" % n), b"p" * (size // 2))
            write(os.path.join(where, "%d.part.met" % n), record(0xE1, n, bytes.fromhex(name), size, h, paused, False))
            i += 7
        elif step in ("damage", "garble"):
            path = os.path.join(top, steps[i + 1])
            shutil.copyfile(path, path + ".bak")
            data = open(path, "rb").read()
            write(path, data[:9] if step == "damage" else b"\x55" + data[1:])
            i += 2
        else:
            sys.stderr.write("unknown step %s\n" % step)
            return 2
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(run(sys.argv[1], sys.argv[2:]))
