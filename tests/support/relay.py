"""Helpers shared by the loopback servers of tests/support: the SIGTERM
handling that ends them promptly, event lines on standard output, replies
sent whole or byte by byte, and the two-way relay of a tunnel."""
import os
import signal
import socket
import sys
import threading
import time
import traceback


def run_until_sigterm(body):
    """Runs body() on a thread of its own and ends the process with exit
    status 0 at SIGTERM, whichever thread the signal lands on and whatever
    each thread is blocked in.

    A Python handler runs only on the main thread, once that thread is back
    in the interpreter; a signal that lands on another thread does not make
    a main thread blocked in accept return. So the main thread blocks only
    in a read of the wakeup pipe, which the signal writes to from any
    thread."""
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))

    def guarded():
        try:
            body()
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(1)

    threading.Thread(target=guarded, daemon=True).start()
    while True:
        os.read(wake_r, 64)


def spawn(target, *args):
    """A daemon thread running target(*args)."""
    t = threading.Thread(target=target, args=args, daemon=True)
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
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_loop():
        say("PORT %d" % listener.getsockname()[1])
        while True:
            conn, _ = listener.accept()
            spawn(serve, conn)

    run_until_sigterm(accept_loop)
