#!/usr/bin/env python3
# 32 LAN clients at once, each sending a request that declares a 10 MB body and then the body;
# prints the program's resident memory before, at its peak and a second after, and the answers.
#   lan_burst.py PID ADDRESS PATH [TOKEN ...]   (one token per client, or none)
import collections, socket, sys, threading, time

pid, address, path, tokens = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
size, clients = 10_000_000, 32


def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


answers = []


def client(index):
    auth = f"Authorization: Bearer {tokens[index]}\r\n" if tokens else ""
    head = (f"POST {path} HTTP/1.1\r\nHost: {address}:8767\r\n{auth}"
            f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n")
    with socket.create_connection((address, 8767)) as s:
        s.sendall(head.encode())
        chunk, sent = b"x" * 65536, 0
        try:
            while sent < size:
                sent += s.send(chunk[: min(len(chunk), size - sent)])
        except OSError:
            pass  # answered and closed before the body
        s.settimeout(15)
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except OSError:
            pass
    answers.append(reply.split(b"\r\n", 1)[0].decode(errors="replace") or "no answer")


before = rss()
threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
peak = before
while any(t.is_alive() for t in threads):
    peak = max(peak, rss())
    time.sleep(0.01)
time.sleep(1)
print(f"  {path} ({'paired' if tokens else 'not paired'}): resident {before:.1f} MiB before, "
      f"peak {peak:.1f} MiB, {rss():.1f} MiB a second after; answers "
      + ", ".join(f"{n} x {a}" for a, n in collections.Counter(answers).items()))
