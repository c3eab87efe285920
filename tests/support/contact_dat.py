#!/usr/bin/env python3
"""Writes and reads "contact.dat" (u32 n, then n 23-byte node records: id,
IPv4 octets in order, u16 port, u8 type; little-endian) with Python's
struct module, for the contact file tests.

    contact_dat.py write PATH COUNT RECORD...   COUNT is the u32 written
                                                ('-': the number of
                                                records); each RECORD is
                                                IDHEX:DOTTED:PORT:TYPE
    contact_dat.py read PATH                    prints "count N", one line
                                                "IDHEX DOTTED PORT TYPE" per
                                                whole record, then "rest K"
                                                (bytes after the last one)
"""
import signal
import socket
import struct
import sys


def write(path, count, records):
    body = b""
    for r in records:
        idhex, dotted, port, kind = r.split(":")
        body += struct.pack("<16s4sHB", bytes.fromhex(idhex), socket.inet_aton(dotted), int(port), int(kind))
    n = len(records) if count == "-" else int(count, 0)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", n) + body)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from("<I", data)
    print("count %d" % n)
    at = 4
    while at + 23 <= len(data):
        idb, ip, port, kind = struct.unpack_from("<16s4sHB", data, at)
        print("%s %s %d %d" % (idb.hex(), socket.inet_ntoa(ip), port, kind))
        at += 23
    print("rest %d" % (len(data) - at))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if len(sys.argv) >= 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        sys.exit("usage: contact_dat.py write PATH COUNT RECORD... | read PATH")


main()
