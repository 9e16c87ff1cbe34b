#!/usr/bin/env python3
"""Slow readers of a long answer: N connections to 127.0.0.1:PORT, each with
a 4 KiB receive buffer, asking for TARGET and then reading 1 KB every
EVERY seconds; a connection the service closes, or answers 503, is opened
again at once.
Prints "ready" once all have been opened, and when stdin closes the
connections opened in all and the statuses seen (200, 503, ...).
Usage: slow_clients.py PORT N TARGET [EVERY]"""
import collections
import resource
import selectors
import socket
import sys
import threading
import time

port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
every = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))

request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
opened = 0
statuses = collections.Counter()
sel = selectors.DefaultSelector()


def open_one():
    global opened
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    opened += 1
    sel.register(s, selectors.EVENT_READ, {"status": None, "next": time.monotonic()})


for _ in range(count):
    open_one()
print("ready", flush=True)

done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    now = time.monotonic()
    for key in list(sel.get_map().values()):
        state = key.data
        if now < state["next"]:
            continue
        state["next"] = now + every
        try:
            chunk = key.fileobj.recv(1024)
        except BlockingIOError:
            continue
        except OSError:
            chunk = b""
        if chunk and state["status"] is None and chunk.startswith(b"HTTP/1.1 "):
            state["status"] = chunk[9:12].decode()
            statuses[state["status"]] += 1
        # Closed, or refused: asked again on a new connection.
        if not chunk or state["status"] == "503":
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one()
    time.sleep(0.05)
print(f"opened {opened} statuses {dict(statuses)}", flush=True)
