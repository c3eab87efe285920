#!/usr/bin/env python3
"""Prints, as hex, the bytes that Python's struct module makes.

    pack.py FORMAT VALUE...     e.g.  pack.py '<HIQ' 0x1234 7 9

A value that starts with 's:' is a byte string (the rest, UTF-8); one that
contains '.' is a float; every other value is an integer (any base Python
reads with int(x, 0)).
"""
import struct
import sys


def value(text):
    if text.startswith("s:"):
        return text[2:].encode()
    if "." in text:
        return float(text)
    return int(text, 0)


def main():
    fmt = sys.argv[1]
    values = [value(v) for v in sys.argv[2:]]
    sys.stdout.write(struct.pack(fmt, *values).hex())


main()
