#!/usr/bin/env python3
"""Zlib streams made by Python's zlib module, for the packed-frame tests.

    zlib_ref.py compress      hex lines on standard input; prints, per line,
                              zlib.compress(bytes) at the default level, hex
    zlib_ref.py crc32 SEED    hex lines on standard input; prints, per line,
                              zlib.crc32(bytes, SEED) as 8 hex digits
    zlib_ref.py capped        prints two lines "fit DATA PACKED" and
                              "over DATA PACKED" (hex): DATA is a seeded random
                              prefix followed by zero bytes, PACKED its
                              zlib.compress, and len(DATA) is exactly
                              10 * len(PACKED) + 1023 ("fit") or + 1024 ("over")
"""
import random
import signal
import sys
import zlib


def compress_lines():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        sys.stdout.write(zlib.compress(data).hex() + "\n")


def crc32_lines(seed):
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        sys.stdout.write("%08x\n" % zlib.crc32(data, seed))


def capped(extra, seed):
    # f grows by at most one per zero byte added, so stepping by -f never
    # passes 0; each packed byte more pulls it back by 10.
    rng = random.Random(seed)
    prefix = bytes(rng.getrandbits(8) for _ in range(200))
    zeros = 0
    while True:
        data = prefix + bytes(zeros)
        packed = zlib.compress(data)
        f = len(data) - (10 * len(packed) + 1023 + extra)
        if f == 0:
            return data, packed
        zeros += -f if f < 0 else 1


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "compress":
        compress_lines()
    elif mode == "crc32":
        crc32_lines(int(sys.argv[2], 0))
    elif mode == "capped":
        for name, extra in (("fit", 0), ("over", 1)):
            data, packed = capped(extra, 4662)
            sys.stdout.write("%s %s %s\n" % (name, data.hex(), packed.hex()))
    else:
        sys.exit("usage: zlib_ref.py compress|crc32 SEED|capped")


main()
