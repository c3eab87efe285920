#!/usr/bin/env python3
"""Prints, as hex, the stored form of a bit array, built with struct.

    bitfield.py BITS...     e.g.  bitfield.py 10110 1 ''

Each BITS is one '0' or '1' per bit, bit 0 first (an empty argument is 0
bits); one line of hex is printed per argument.
The form: the bit count as a little-endian u16, then, for a count above 0,
count // 8 + 1 bytes in which bit i is the value 1 << (i % 8) of byte i // 8.
"""
import struct
import sys


def stored(bits):
    out = struct.pack("<H", len(bits) & 0xFFFF)
    if bits:
        body = bytearray(len(bits) // 8 + 1)
        for i, b in enumerate(bits):
            if b == "1":
                body[i // 8] |= 1 << (i % 8)
        out += struct.pack("%dB" % len(body), *body)
    return out


def main():
    for bits in sys.argv[1:]:
        sys.stdout.write(stored(bits).hex() + "\n")


main()
