#!/usr/bin/env python3
"""A database that takes no connections: listens on 127.0.0.1:PORT and closes
every connection at once, as a server going away does. Prints "ready", then,
for every line read from stdin, the connections it has been offered so far;
ends with stdin.
Usage: refuser.py PORT"""
import socket
import sys
import threading

port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4096)
count = 0


def accept():
    global count
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        count += 1
        conn.close()


threading.Thread(target=accept, daemon=True).start()
print("ready", flush=True)
for _ in sys.stdin:
    print(count, flush=True)
