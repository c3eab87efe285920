#!/usr/bin/env python3
"""Reads a friend list file (the list file form: u8 0x0E, u32 count, then
each peer record's disk form: u32 address, u16 port, 16-byte user hash,
u32 tag count and the tags) and prints one line per friend:

    <dotted address> <port> <hash hex> <name or ->

with every field as the file holds it (the address bytes in wire order).
Exits 1, with a message on standard error, for a file that does not read
whole. Tags: type byte (0x80 set: a one-byte id follows instead of a
string16 name), then the value of the type.
"""
import struct
import sys

from byte_reader import Reader

FIXED = {1: 16, 3: 4, 4: 4, 5: 1, 8: 2, 9: 1, 10: 8, 11: 4}


def read_tag(r):
    (t,) = r.unpack("<B")
    if t & 0x80:
        name = r.take(1)
    else:
        name = r.string16()
    base = t & 0x7F
    if base == 2:
        value = r.string16()
    elif 16 <= base <= 32:
        value = r.take(base - 16)
    elif base == 6:
        (bits,) = r.unpack("<H")
        value = r.take(bits // 8 + 1 if bits else 0)
    elif base == 7:
        (n,) = r.unpack("<I")
        value = r.take(n)
    elif base in FIXED:
        value = r.take(FIXED[base])
    else:
        raise ValueError("tag type %d" % t)
    return name, base, value


def main():
    data = open(sys.argv[1], "rb").read()
    r = Reader(data)
    try:
        (form, count) = r.unpack("<BI")
        if form != 0x0E:
            raise ValueError("form byte %d" % form)
        lines = []
        for _ in range(count):
            address, port, user_hash, tags = r.unpack("<IH16sI")
            name = "-"
            for _ in range(tags):
                tag_name, base, value = read_tag(r)
                if tag_name == b"\x01" and (base == 2 or 16 <= base <= 32):
                    name = value.decode("latin-1")
            dotted = ".".join(str(b) for b in struct.pack("<I", address))
            lines.append("%s %d %s %s" % (dotted, port, user_hash.hex(), name))
        if r.at != len(data):
            raise ValueError("%d bytes after the list" % (len(data) - r.at))
    except ValueError as e:
        sys.stderr.write("friend_met: %s\n" % e)
        sys.exit(1)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
