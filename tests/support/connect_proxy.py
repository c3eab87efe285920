#!/usr/bin/env python3
"""A loopback HTTP CONNECT proxy for the proxy tests.

    connect_proxy.py [--status N] [--split] [--user U --password P] [--early TEXT]

Prints "PORT <n>" once it listens on 127.0.0.1, then for every request
  REQUEST <the request header, Python repr of its bytes>
  AUTH <user>:<password>           decoded from Proxy-authorization (Basic)
--status answers every CONNECT with that status (default 200, and then the
tunnel is opened); --split sends the reply one byte at a time with pauses;
with --user the credentials must match or the answer is 407; --early sends
TEXT through the tunnel right after the reply, as a server that speaks first
would. Targets are reached only when they are "localhost" or numeric.
Stops with exit status 0 on SIGTERM.
"""
import argparse
import base64
import ipaddress
import socket

from relay import listen_and_serve, relay, say, send

args = None


def serve(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = conn.recv(1)
            if not piece:
                return
            head += piece
        say("REQUEST %r" % head)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        status = args.status
        if args.user is not None:
            given = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    kind, _, token = value.strip().partition(" ")
                    if kind.lower() == "basic":
                        given = base64.b64decode(token).decode("latin-1")
            if given is not None:
                say("AUTH %s" % given)
            if given != "%s:%s" % (args.user, args.password):
                status = 407
        host, _, port = target.rpartition(":")
        if host == "localhost":
            host = "127.0.0.1"
        try:
            ipaddress.IPv4Address(host)
        except ValueError:
            status = 502
        if method != "CONNECT" or status != 200:
            send(conn, b"HTTP/1.0 %d Refused\r\nContent-Length: 0\r\n\r\n" % status, args.split)
            return
        with socket.create_connection((host, int(port)), timeout=30) as upstream:
            send(conn, b"HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n", args.split)
            if args.early is not None:
                conn.sendall(args.early.encode())
            relay(conn, upstream)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--early")
    args = parser.parse_args()
    listen_and_serve(serve)


main()
