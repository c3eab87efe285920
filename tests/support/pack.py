#!/usr/bin/env python3
"""Prints, as hex, the bytes that Python's struct module makes.

    pack.py FORMAT VALUE...     e.g.  pack.py '<HIQ' 0x1234 7 9
    pack.py FORMAT VALUE... -- FORMAT VALUE... -- ...

A value that starts with 's:' is a byte string (the rest, UTF-8); one that
starts with 'x:' is a byte string given in hex; one that contains '.' is a
float; every other value is an integer (any base Python reads with
int(x, 0)). With several packs separated by '--', one line of hex is
printed per pack, in order.
"""
import struct
import sys


def value(text):
    if text.startswith("s:"):
        return text[2:].encode()
    if text.startswith("x:"):
        return bytes.fromhex(text[2:])
    if "." in text:
        return float(text)
    return int(text, 0)


def pack(args):
    return struct.pack(args[0], *[value(v) for v in args[1:]]).hex()


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.stdout.write(pack(args))
        return
    groups, current = [], []
    for a in args:
        if a == "--":
            groups.append(current)
            current = []
        else:
            current.append(a)
    groups.append(current)
    for g in groups:
        sys.stdout.write(pack(g) + "\n")


main()
