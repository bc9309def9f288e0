"""An ssh ProxyCommand that adds latency: relays stdin/stdout <-> a TCP port
on 127.0.0.1, holding every chunk DELAY seconds in each direction.

    python delay_proxy.py DELAY PORT

This kernel has no netem, so a slow network is made in user space. Chunks
are held, not paced: several may be in flight at once, as on a real link
whose round trip is 2 * DELAY, so it adds latency without capping bandwidth.
Either side closing ends the relay, and killing this process drops the
connection the way a dead link does.
"""

from __future__ import annotations

import os
import queue
import socket
import sys
import threading
import time

CHUNK = 1 << 16


def _reader(read, out: queue.Queue) -> None:
    while True:
        try:
            data = read()
        except OSError:
            data = b""
        out.put((time.monotonic(), data))
        if not data:
            return


def _writer(write, close, inbox: queue.Queue, delay: float) -> None:
    while True:
        stamp, data = inbox.get()
        wait = stamp + delay - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if not data:
            close()
            return
        try:
            view = memoryview(data)
            while view:
                view = view[write(view) :]
        except OSError:
            os._exit(0)


def main() -> None:
    delay = float(sys.argv[1])
    port = int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up: queue.Queue = queue.Queue()
    down: queue.Queue = queue.Queue()

    def close_up() -> None:
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threads = [
        threading.Thread(target=_reader, args=(lambda: os.read(0, CHUNK), up), daemon=True),
        threading.Thread(target=_writer, args=(sock.send, close_up, up, delay), daemon=True),
        threading.Thread(target=_reader, args=(lambda: sock.recv(CHUNK), down), daemon=True),
    ]
    for t in threads:
        t.start()
    # The server's side decides when the session is over: once its stream
    # ends (and has been passed on), nothing more can come back.
    _writer(lambda b: os.write(1, b), lambda: os.close(1), down, delay)
    os._exit(0)


if __name__ == "__main__":
    main()
