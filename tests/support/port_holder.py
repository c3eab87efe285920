#!/usr/bin/env python3
"""A loopback TCP listener that holds a port for a test.

    port_holder.py [--share] [--accept]

Listens on a free port of 127.0.0.1 and prints "PORT <n>". --share sets
SO_REUSEADDR and SO_REUSEPORT first, as a second client sharing the port
would. --accept takes connections and prints "PEER <port>" with the port
of each one's getpeername(), then closes it. Ends at once on SIGTERM with
status 0.
"""
import argparse
import signal
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--share", action="store_true")
    parser.add_argument("--accept", action="store_true")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.share:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        if not args.accept:
            signal.pause()
            continue
        conn, _ = listener.accept()
        print("PEER %d" % conn.getpeername()[1], flush=True)
        conn.close()


if __name__ == "__main__":
    main()
