"""A cursor over a byte string for the file and message readers of the
tests: every read is checked against the end, so a cut input raises
ValueError instead of reading short.
"""
import struct


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("cut at %d of %d (need %d more)" % (self.at, len(self.data), n))
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def string16(self):
        """A u16 little-endian length and that many bytes."""
        (n,) = struct.unpack("<H", self.take(2))
        return self.take(n)

    def left(self):
        return len(self.data) - self.at
