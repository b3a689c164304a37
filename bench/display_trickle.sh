#!/usr/bin/env bash
# The cost of a request trickled one byte at a time, side by side in one run: the same bytes to
# the loopback road (127.0.0.1:8766) and to the display listener from an IPv6 peer ([::1]:8768),
# each on 30 connections at once (the display budget is 32), 12 rounds. Prints the CPU time of
# the server's thread ("fraymark.http") and of the display thread ("fraymark.displ"), from the
# kernel's per-thread schedstat, and their ratio (target: the display thread at most 2x). Runs
# the real program in a private network namespace with its data on disk; stops by itself.
#   bench/display_trickle.sh path/to/fraymark
set -euo pipefail
program=$(realpath "$1")
name=display_trickle
source "$(dirname "$0")/serve_only.bash" "$@"

python3 - "$pid" <<'PY'
import http.client, json, os, socket, sys, time

pid = sys.argv[1]
c = http.client.HTTPConnection("127.0.0.1", 8766)
c.request("POST", "/api/devices/listening", body=json.dumps({"enabled": True}),
          headers={"Host": "127.0.0.1:8766", "Origin": "http://127.0.0.1:8766",
                   "X-Tolvane-Fraymark": "1", "Content-Type": "application/json"})
r = c.getresponse()
if r.status != 200:
    sys.exit(f"display_trickle: sharing did not start: {r.status} {r.read()!r}")
r.read()

def thread(prefix):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip().startswith(prefix):
                return tid
    sys.exit(f"display_trickle: no thread {prefix}")

def cpu_ns(tid):
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])

request = (b"GET /pair/v1/info HTTP/1.1\r\nHost: x\r\nUser-Agent: trickle\r\n"
           b"X-Tolvane-Protocol: 2\r\n\r\n")

def trickle(family, address, rounds=12, width=30):
    answered = 0
    for _ in range(rounds):
        socks = []
        for _ in range(width):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.connect(address)
            socks.append(s)
        for i in range(len(request)):
            for s in socks:
                s.send(request[i:i + 1])
            time.sleep(0.001)
        for s in socks:
            s.settimeout(5)
            if s.recv(4096).startswith(b"HTTP/1.1 "):
                answered += 1
            s.close()
    return answered, rounds * width

http_tid, display_tid = thread("fraymark.http"), thread("fraymark.displ")
before = cpu_ns(http_tid)
loop_answered, total = trickle(socket.AF_INET, ("127.0.0.1", 8766))
loopback = cpu_ns(http_tid) - before
before = cpu_ns(display_tid)
display_answered, _ = trickle(socket.AF_INET6, ("::1", 8768))
display = cpu_ns(display_tid) - before
ratio = display / loopback if loopback else float("inf")
print(f"display_trickle: {total} connections of {len(request)} one-byte reads each")
print(f"  loopback road (fraymark.http): {loopback / 1e6:.1f} ms CPU, {loop_answered} answered")
print(f"  display listener, IPv6 peer (fraymark.displ): {display / 1e6:.1f} ms CPU, "
      f"{display_answered} answered")
print(f"display_trickle: ratio {ratio:.2f} (target at most 2.00)")
sys.exit(0 if ratio <= 2.0 and loop_answered == display_answered == total else 1)
PY
