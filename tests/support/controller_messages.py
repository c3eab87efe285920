#!/usr/bin/env python3
"""Decoders of the messages the client sends to a remote front end.

A message is one frame: u8 0xE3, u32 n (little-endian), then n bytes of
body: the message number (u8) and its payload. Integers are little-endian,
strings are string16 (u16 length, bytes), hashes 16 raw bytes. Written from
the wire form alone, with struct, so that tests compare the client's bytes
against an independent reading.

As a module: split_frames(data) -> [(number, payload)], decode(number,
payload) -> dict, describe(number, fields) -> one canonical text line.

As a program: controller_messages.py FILE ... reads each file (the raw
bytes of frames one after another) and prints one line per message:
"<number> key=value ...", values as repr() of Python values, so a C++ test
can compare lines.
"""

import signal
import struct
import sys

import byte_reader

PROTOCOL = 0xE3
CRUMB = 486400


class Reader(byte_reader.Reader):
    """Formats without a byte-order mark: every field is little-endian."""

    def unpack(self, fmt):
        return super().unpack("<" + fmt)

    def u8(self):
        return self.unpack("B")[0]

    def i8(self):
        return self.unpack("b")[0]

    def u16(self):
        return self.unpack("H")[0]

    def u32(self):
        return self.unpack("I")[0]

    def f32(self):
        return self.unpack("f")[0]

    def string(self):
        return self.string16().decode("latin-1")

    def hash(self):
        return self.take(16).hex()


def read_tag(r):
    """One tag: (name, value). Names are text, or "#<id>" for a one-byte id."""
    code = r.u8()
    if code & 0x80:
        ident = r.u8()
        name = "#%d" % ident
    else:
        name = r.string()
    kind = code & 0x7F
    if 16 <= kind <= 32:
        return name, r.take(kind - 16).decode("latin-1")
    if kind == 1:
        return name, r.hash()
    if kind == 2:
        return name, r.string()
    if kind == 3:
        return name, r.unpack("i")[0]
    if kind == 4:
        return name, r.f32()
    if kind == 5:
        return name, r.u8()
    if kind == 6:
        bits = r.u16()
        return name, r.take(bits // 8 + 1).hex() if bits else ""
    if kind == 7:
        return name, r.take(r.u32()).hex()
    if kind == 8:
        return name, r.u16()
    if kind == 9:
        return name, r.u8()
    if kind == 10:
        return name, r.unpack("q")[0]
    if kind == 11:
        sec, usec = r.unpack("iI")
        return name, (sec, usec)
    raise ValueError("unknown tag type %d" % kind)


def read_tags(r):
    return [read_tag(r) for _ in range(r.u32())]


def read_file_record(r):
    file_hash = r.hash()
    zero32, zero16 = r.unpack("IH")
    return {"hash": file_hash, "pad": (zero32, zero16), "tags": read_tags(r)}


def read_file_list(r):
    return [read_file_record(r) for _ in range(r.u32())]


def read_server(r):
    reserved = r.take(16).hex()
    address, port = r.unpack("IH")
    return {"reserved": reserved, "address": address, "port": port, "tags": read_tags(r)}


def read_peer(r):
    user = r.hash()
    address, port = r.unpack("IH")
    return {"user": user, "address": address, "port": port, "tags": read_tags(r)}


def decode(number, payload):
    """The fields of one message as a dict; raises ValueError on a payload
    that is too short or too long for its layout."""
    r = Reader(payload)
    f = {}
    if number in (56, 180, 181, 182, 185, 195):
        f["text"] = r.string()
    elif number in (171, 183):
        pass
    elif number == 170:
        f["servers"] = [read_server(r) for _ in range(r.u32())]
    elif number == 172:
        f["folders"] = [r.string() for _ in range(r.u16())]
    elif number in (173,):
        f["files"] = read_file_list(r)
    elif number == 174:
        f["identity"] = r.u32()
        f["runs"] = [r.unpack("IIH") for _ in range(r.u16())]
    elif number == 175:
        f["temp_mib"], f["incoming_mib"], f["reserved"], f["address"] = r.unpack("ffII")
        f["connections"], f["queue"] = r.unpack("HH")
    elif number == 184:
        f["users"], f["files"] = r.unpack("II")
    elif number == 186:
        f["file"] = read_file_record(r)
    elif number == 187:
        f["files"] = read_file_list(r)
        f["more"] = r.u8()
    elif number == 188:
        f["file"] = read_file_record(r)
        f["priority"] = r.u8()
        f["path"] = r.string()
        f["identity"] = r.u32()
    elif number == 189:
        f["hash"] = r.hash()
    elif number == 193:
        f["identity"] = r.u32()
    elif number == 197:
        f["downloads"] = [r.unpack("IBfIBB") for _ in range(r.u16())]
    elif number == 199:
        f["version"] = r.u16()
        f["max_down"], f["max_up"] = r.unpack("ff")
        f["door_port"], f["max_con16"] = r.unpack("HH")
        f["name"] = r.string()
        f["temp"] = r.string()
        f["incoming"] = r.string()
        (f["stay_connected"], f["recon"], f["serv_remove"], f["pm_allow"], f["save_cor"],
         f["verify_cancel"]) = r.unpack("BBBBBB")
        f["admin_port"] = r.u16()
        f["max_con"] = r.u32()
        f["build_date"] = r.take(4).hex()
        f["line_down"] = r.f32()
        f["pid"] = r.u32()
    elif number == 200:
        f["slots"] = [r.unpack("If") for _ in range(r.u16())]
    elif number == 201:
        f["identity"] = r.u32()
        f["file_name"] = r.string()
        f["peer"] = read_peer(r)
        f["hash"] = r.hash()
    else:
        raise ValueError("no layout for message %d" % number)
    if r.left():
        raise ValueError("%d bytes past the layout of message %d" % (r.left(), number))
    return f


def split_frames(data):
    """[(number, payload)] of a byte string of whole frames."""
    frames = []
    at = 0
    while at < len(data):
        if len(data) - at < 6:
            raise ValueError("cut frame at %d" % at)
        protocol, n = struct.unpack_from("<BI", data, at)
        if protocol != PROTOCOL:
            raise ValueError("protocol byte 0x%02x at %d" % (protocol, at))
        if n < 1 or at + 5 + n > len(data):
            raise ValueError("frame length %d at %d" % (n, at))
        body = data[at + 5:at + 5 + n]
        frames.append((body[0], body[1:]))
        at += 5 + n
    return frames


def describe(number, fields):
    return " ".join([str(number)] + ["%s=%r" % (k, fields[k]) for k in sorted(fields)])


def main(paths):
    for path in paths:
        with open(path, "rb") as handle:
            data = handle.read()
        for number, payload in split_frames(data):
            print(describe(number, decode(number, payload)))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main(sys.argv[1:]))
