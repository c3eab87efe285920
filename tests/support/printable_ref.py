#!/usr/bin/env python3
"""What remains of texts once their control characters are removed, as an
independent reference for the console's filter of outside text.

    printable_ref.py < lines

Each input line is the hex of one text (its bytes up to, not including, a
NUL). Each output line is the hex of what remains ("-" for nothing): the
text decoded as UTF-8, each byte that is not part of a well-formed
character taken alone; characters of Unicode category Cc (C0, DEL, C1)
dropped, the bidirectional controls U+202A to U+202E and U+2066 to U+2069
(Unicode's Bidi_Control set less the marks LRM, RLM and ALM) dropped, and
single bytes 0x80 to 0x9F too (C1 for an 8-bit terminal);
everything else kept as it was.
"""
import sys
import unicodedata

# Embeddings, overrides and isolates, by their bidirectional classes.
REORDERING = {"LRE", "RLE", "PDF", "LRO", "RLO", "LRI", "RLI", "FSI", "PDI"}


def printable(raw):
    out = bytearray()
    for ch in raw.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            byte = code - 0xDC00
            if byte >= 0xA0:
                out.append(byte)
        elif unicodedata.category(ch) != "Cc" and unicodedata.bidirectional(ch) not in REORDERING:
            out += ch.encode("utf-8", "surrogatepass")
    return bytes(out)


def main():
    for line in sys.stdin:
        line = line.strip()
        raw = bytes.fromhex(line) if line != "-" else b""
        result = printable(raw)
        sys.stdout.write((result.hex() if result else "-") + "\n")


main()
