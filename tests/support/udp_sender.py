#!/usr/bin/env python3
"""Sends datagrams to a loopback UDP port, all from one socket of its own.

    udp_sender.py PORT HEX...     each HEX is the bytes of one datagram in
                                  hex; '-' sends an empty datagram

Prints "FROM <port>" (the port it sends from) before the first datagram and
"SENT <count>" after the last; exits with status 0 once all were sent.
"""
import signal
import socket
import sys


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = int(sys.argv[1])
    datagrams = [b"" if h == "-" else bytes.fromhex(h) for h in sys.argv[2:]]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        print("FROM %d" % s.getsockname()[1], flush=True)
        for d in datagrams:
            if s.sendto(d, ("127.0.0.1", port)) != len(d):
                sys.exit("short send")
        print("SENT %d" % len(datagrams), flush=True)


main()
