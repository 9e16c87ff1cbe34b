#!/usr/bin/env python3
"""Slow readers of a long answer: N connections to 127.0.0.1:PORT, each with
a 4 KiB receive buffer, asking for TARGET and then reading 1 KB every EVERY
seconds (the first half a second after asking); a connection the service
closes, or answers 503, asks again on a new connection a second later.
Prints "ready" once all have asked, and when stdin closes the requests made
and the statuses seen (200, 503, ...).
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
asked = 0
statuses = collections.Counter()
sel = selectors.DefaultSelector()
again = []  # when to ask again, one entry per connection gone


def ask():
    global asked
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    asked += 1
    sel.register(s, selectors.EVENT_READ, {"status": None, "next": time.monotonic() + 0.5})


for _ in range(count):
    ask()
print("ready", flush=True)

done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    now = time.monotonic()
    while again and again[0] <= now:
        again.pop(0)
        ask()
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
        if not chunk or state["status"] == "503":
            sel.unregister(key.fileobj)
            key.fileobj.close()
            again.append(now + 1.0)
    time.sleep(0.05)
print(f"{asked} requests, statuses {dict(statuses)}", flush=True)
