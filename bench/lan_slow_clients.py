#!/usr/bin/env python3
"""Slow LAN clients: keeps COUNT connections to 127.0.0.1:PORT, each sending one byte of a
request every 100 ms, and reopens whichever the server closed at the next 100 ms tick. Stops by
itself after SECONDS. Prints how many connections were opened and how many the server cut."""
import selectors
import socket
import sys
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
request = b"GET /mobile/state HTTP/1.1\r\nHost: 192.168.1.2:8767\r\n" + b"X-Pad: x\r\n" * 1000
selector = selectors.DefaultSelector()
opened = cut = closed = 0
clients = {}


def connect():
    global opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    opened += 1
    clients[s] = 0
    selector.register(s, selectors.EVENT_READ)


for _ in range(count):
    connect()
end = time.monotonic() + seconds
next_trickle = time.monotonic()
while time.monotonic() < end:
    for key, _ in selector.select(timeout=0.05):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            selector.unregister(s)
            del clients[s]
            s.close()
            cut += 1
            closed += 1
    if time.monotonic() >= next_trickle:
        next_trickle = time.monotonic() + 0.1
        for _ in range(closed):
            connect()
        closed = 0
        for s, sent in list(clients.items()):
            try:
                s.send(request[sent:sent + 1])
                clients[s] = (sent + 1) % len(request)
            except OSError:
                pass
for s in list(clients):
    s.close()
print(f"slow clients: {count} kept open, {opened} connections made, {cut} closed by the server")
