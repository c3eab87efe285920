"""Helpers shared by the loopback proxies of tests/support: threads that
leave SIGTERM to the main thread, event lines on standard output, replies
sent whole or byte by byte, and the two-way relay of a tunnel."""
import os
import signal
import socket
import sys
import threading
import time


def spawn(target, *args):
    """A daemon thread that leaves SIGTERM to the main thread, so that the
    signal interrupts the main thread's accept."""
    def body():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        target(*args)

    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def send(conn, data, split):
    """Sends data at once, or with split one byte at a time with pauses."""
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not split:
        conn.sendall(data)
        return
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(0.005)


def relay(a, b):
    """Copies both ways until each side has ended its stream."""
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = spawn(pump, b, a)
    pump(a, b)
    t.join()


def listen_and_serve(serve):
    """Listens on a free loopback port, prints "PORT <n>", and serves each
    connection on its own thread until SIGTERM (exit status 0)."""
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        spawn(serve, conn)
