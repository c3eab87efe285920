#!/usr/bin/env python3
"""A loopback SOCKS4, SOCKS4a and SOCKS5 proxy for the proxy tests.

    socks_server.py [--user U --password P] [--split] [--refuse]

Prints "PORT <n>" once it listens on 127.0.0.1, then one line per event:
  GREETING methods=<hex>           the SOCKS5 method list
  AUTH user=<U> password=<P>       the SOCKS5 credentials it received
  REQUEST v=<4|5> cmd=<1|2> ip=<a.b.c.d> port=<n> user=<hex> host=<name>
  BOUND port=<n>                   a BIND listens on this port
  CLOSED received=<n>              a client left after sending n bytes
                                   without making a request
With --user, SOCKS5 clients must log in (method 2); without it, method 0 is
chosen. --split sends every reply one byte at a time with pauses. --refuse
answers every request with a failure. Names are resolved only when they are
"localhost" or numeric. Stops with exit status 0 on SIGTERM.
"""
import argparse
import ipaddress
import socket
import struct

from relay import listen_and_serve, relay, say, send

args = None


def recv_exact(conn, n, seen):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
        seen[0] += len(piece)
    return data


def recv_until_zero(conn, seen):
    data = b""
    while True:
        c = recv_exact(conn, 1, seen)
        if c == b"\0":
            return data
        data += c


def resolve(host):
    if host == "localhost":
        return "127.0.0.1"
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        return None


def open_target(cmd, ip, port):
    """CONNECT: the connected socket; BIND: the listening socket."""
    if cmd == 1:
        return socket.create_connection((ip, port), timeout=30)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    return listener


def reply4(conn, ok, port, ip):
    send(conn, struct.pack(">BBH4s", 0, 0x5A if ok else 0x5B, port, socket.inet_aton(ip)), args.split)


def reply5(conn, ok, port, ip):
    send(conn, struct.pack(">BBBB4sH", 5, 0 if ok else 1, 0, 1, socket.inet_aton(ip), port), args.split)


def serve(conn):
    seen = [0]
    requested = False
    try:
        version = recv_exact(conn, 1, seen)[0]
        if version == 4:
            cmd, port = struct.unpack(">BH", recv_exact(conn, 3, seen))
            ip = socket.inet_ntoa(recv_exact(conn, 4, seen))
            user = recv_until_zero(conn, seen)
            host = ""
            if ip.startswith("0.0.0.") and ip != "0.0.0.0":
                host = recv_until_zero(conn, seen).decode("latin-1")
            requested = True
            say("REQUEST v=4 cmd=%d ip=%s port=%d user=%s host=%s" % (cmd, ip, port, user.hex(), host))
            target_ip = resolve(host) if host else ip
            reply = reply4
        elif version == 5:
            count = recv_exact(conn, 1, seen)[0]
            methods = recv_exact(conn, count, seen)
            say("GREETING methods=%s" % methods.hex())
            if args.user is not None:
                if 2 not in methods:
                    send(conn, b"\x05\xff", args.split)
                    return
                send(conn, b"\x05\x02", args.split)
                recv_exact(conn, 1, seen)
                user = recv_exact(conn, recv_exact(conn, 1, seen)[0], seen).decode("latin-1")
                password = recv_exact(conn, recv_exact(conn, 1, seen)[0], seen).decode("latin-1")
                say("AUTH user=%s password=%s" % (user, password))
                if user != args.user or password != args.password:
                    send(conn, b"\x01\x01", args.split)
                    return
                send(conn, b"\x01\x00", args.split)
            else:
                send(conn, b"\x05\x00", args.split)
            _, cmd, _, kind = recv_exact(conn, 4, seen)
            host = ""
            ip = "0.0.0.0"
            if kind == 1:
                ip = socket.inet_ntoa(recv_exact(conn, 4, seen))
            elif kind == 3:
                host = recv_exact(conn, recv_exact(conn, 1, seen)[0], seen).decode("latin-1")
            else:
                return
            port = struct.unpack(">H", recv_exact(conn, 2, seen))[0]
            requested = True
            say("REQUEST v=5 cmd=%d ip=%s port=%d user= host=%s" % (cmd, ip, port, host))
            target_ip = resolve(host) if host else ip
            reply = reply5
        else:
            return
        if args.refuse or target_ip is None or cmd not in (1, 2):
            reply(conn, False, 0, "0.0.0.0")
            return
        try:
            target = open_target(cmd, target_ip, port)
        except OSError:
            reply(conn, False, 0, "0.0.0.0")
            return
        with target:
            here = target.getsockname()
            if cmd == 2:
                say("BOUND port=%d" % here[1])
                reply(conn, True, here[1], here[0])
                target.settimeout(30)
                peer, there = target.accept()
                reply(conn, True, there[1], there[0])
                with peer:
                    relay(conn, peer)
            else:
                reply(conn, True, here[1], here[0])
                relay(conn, target)
    except (EOFError, OSError):
        pass
    finally:
        if not requested:
            say("CLOSED received=%d" % seen[0])
        conn.close()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    listen_and_serve(serve)


main()
