#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET /ping on
each and reads its answer, prints "ready" and keeps them open until stdin
closes.  Usage: hold_connections.py PORT N"""
import resource
import selectors
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))

request = b"GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n"
sel = selectors.DefaultSelector()
socks = []
pending = 0
for i in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    socks.append(s)
    sel.register(s, selectors.EVENT_READ, bytearray())
    pending += 1
    # Keep the number of unanswered requests bounded.
    while pending > 256 or (i == count - 1 and pending > 0):
        for key, _ in sel.select(timeout=30):
            buf = key.data
            chunk = key.fileobj.recv(4096)
            if not chunk:
                sys.exit("a connection closed early")
            buf += chunk
            head, sep, rest = bytes(buf).partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(rest) >= length:
                    sel.unregister(key.fileobj)
                    pending -= 1
print("ready", flush=True)
sys.stdin.read()
