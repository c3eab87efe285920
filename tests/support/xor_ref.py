#!/usr/bin/env python3
"""The ids nearest each target by XOR distance (the ids read as 128-bit
big-endian numbers), for the contact table tests.

Standard input: the first line is N, the second the ids (hex, blank
separated), every further line one target id. Prints per target the N
nearest ids, nearest first, blank separated (all of them when N is 0).
"""
import signal
import sys


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    lines = sys.stdin.read().split("\n")
    n = int(lines[0])
    ids = lines[1].split()
    for line in lines[2:]:
        target = line.strip()
        if not target:
            continue
        t = int(target, 16)
        ranked = sorted(ids, key=lambda i: int(i, 16) ^ t)
        print(" ".join(ranked[:n] if n else ranked))


main()
