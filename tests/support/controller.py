#!/usr/bin/env python3
"""A remote front end for the client's admin port, built from the frame
form alone with socket and struct.

    controller.py PORT STEP...

connects to 127.0.0.1:PORT and runs the steps in order:

    login NAME PASSWORD   sends the login (100: two string16s)
    cookie PATH           logs in as "local_cookie" with the cookie held in
                          the first line of the cookie file at PATH
    command LINE          sends a command line (102)
    send NUMBER [HEX]     sends any request: its number and payload bytes
    expect NUMBER         waits for a message of that number ("GOT n")
    show NUMBER           the same, and prints the message's fields as the
                          decoder module words them ("MSG <fields>")
    text WORDS            waits for a printed text (180) that holds WORDS
                          ("TEXT <the text>")
    state CODES           waits for a download status (197) whose first
                          download's state code is one of CODES, given
                          comma-separated ("STATE <code>")
    closed                waits until the client closes the connection
                          ("CLOSED"); a message arriving first is reported
                          ("GOT n") and waited past
    quit                  sends the quit request (101)

Every message that arrives is decoded with controller_messages.py, so a
payload that does not fit its layout fails the run ("FAIL layout ...").
Every wait has a bound of 60 seconds ("FAIL timeout ..." and exit 1).
Frames (little-endian): E3, u32 n (the body's bytes), then the body: a
one-byte message number and its payload. Prints one line per finding and
exits 0 when every step was met. Ends at once on SIGTERM.
"""
import signal
import socket
import struct
import sys
import time

import controller_messages
from findings import fail, out

BOUND_S = 60.0
PROTOCOL = 0xE3


def string16(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return struct.pack("<H", len(data)) + data


def frame(number, payload=b""):
    body = struct.pack("<B", number) + payload
    return struct.pack("<BI", PROTOCOL, len(body)) + body


def login_frame(name, password):
    return frame(100, string16(name) + string16(password))


def read_cookie(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n", 1)[0]


class Link:
    """One connection: frames out, whole messages in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND_S)
        self.buffer = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
        self.buffer += chunk
        return True

    def message(self, deadline):
        """(number, payload), None when the client closed, or "timeout"."""
        while True:
            if len(self.buffer) >= 5:
                protocol, n = struct.unpack_from("<BI", self.buffer)
                if protocol != PROTOCOL or n == 0:
                    fail("bad frame header %02x %d" % (protocol, n))
                if len(self.buffer) >= 5 + n:
                    body = self.buffer[5:5 + n]
                    self.buffer = self.buffer[5 + n:]
                    try:
                        fields = controller_messages.decode(body[0], body[1:])
                    except ValueError as e:
                        fail("layout %d: %s" % (body[0], e))
                    return body[0], fields
            if self.closed:
                return None
            if not self._fill(deadline):
                return "timeout"


def wait_for(link, deadline, what, wanted):
    """The first message that wanted() accepts; the run fails on a close
    or the bound."""
    while True:
        got = link.message(deadline)
        if got == "timeout":
            fail("timeout waiting for " + what)
        if got is None:
            fail("closed waiting for " + what)
        if wanted(got):
            return got


def run(port, steps):
    link = Link(port)
    i = 0
    while i < len(steps):
        step = steps[i]
        deadline = time.monotonic() + BOUND_S
        if step == "login":
            link.send(login_frame(steps[i + 1], steps[i + 2]))
            i += 3
        elif step == "cookie":
            link.send(login_frame("local_cookie", read_cookie(steps[i + 1])))
            i += 2
        elif step == "command":
            link.send(frame(102, string16(steps[i + 1])))
            i += 2
        elif step == "quit":
            link.send(frame(101))
            i += 1
        elif step == "send":
            number = int(steps[i + 1])
            payload = b""
            i += 2
            if i < len(steps) and all(c in "0123456789abcdefABCDEF" for c in steps[i]) and len(steps[i]) % 2 == 0:
                payload = bytes.fromhex(steps[i])
                i += 1
            link.send(frame(number, payload))
        elif step in ("expect", "show"):
            want = int(steps[i + 1])
            got = wait_for(link, deadline, "%d" % want, lambda m: m[0] == want)
            out("GOT %d" % want)
            if step == "show":
                out("MSG " + controller_messages.describe(want, got[1]))
            i += 2
        elif step == "text":
            words = steps[i + 1]
            got = wait_for(link, deadline, "text %r" % words, lambda m: m[0] == 180 and words in m[1]["text"])
            out("TEXT " + got[1]["text"].replace("\n", " ").strip())
            i += 2
        elif step == "state":
            codes = [int(c) for c in steps[i + 1].split(",")]
            got = wait_for(link, deadline, "state %s" % steps[i + 1],
                           lambda m: m[0] == 197 and m[1]["downloads"] and m[1]["downloads"][0][1] in codes)
            out("STATE %d" % got[1]["downloads"][0][1])
            i += 2
        elif step == "closed":
            while True:
                got = link.message(deadline)
                if got == "timeout":
                    fail("timeout waiting for the close")
                if got is None:
                    out("CLOSED")
                    break
                out("GOT %d" % got[0])
            i += 1
        else:
            fail("unknown step " + step)
    link.sock.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if len(sys.argv) < 3:
        fail("usage: controller.py PORT STEP...")
    try:
        run(int(sys.argv[1]), sys.argv[2:])
    except (ConnectionError, OSError) as e:
        fail("socket " + str(e))


if __name__ == "__main__":
    main()
