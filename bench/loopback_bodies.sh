#!/usr/bin/env bash
# A phone's sync while a local client posts 10 MB cross-origin bodies in a loop: it sends
# "Origin: http://evil.example", "Content-Type: text/plain" bodies of 10 MB, whole, to the
# Settings, phone and portrait routes on 127.0.0.1:8766 for 10 seconds, while one paired phone
# syncs on port 8767 (wrk). Prints the sync p99 (target under 20 ms; also measured before the
# posts, for comparison) and the program's
# resident memory at the start, at its peak during the burst and 3 seconds after it (target:
# back within 16 MiB of the start). Runs in a private network namespace with its data in the
# build tree unless DATA-FOLDER names another.
#   bench/loopback_bodies.sh path/to/fraymark [DATA-FOLDER]
set -euo pipefail
program=$(realpath "$1")
data=${2:-}
name=loopback_bodies
source "$(dirname "$0")/serve_only.bash" "$@"

# Pairs one phone and shares five characters; writes wrk's script for its sync.
python3 - "$work" "$(dirname "$0")" <<'PY'
import json, sys
work = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from bench_http import call
code = call(8766, "GET", "/mobile/host")["pairingCode"]
token = call(8767, "POST", "/mobile/pair", {"code": code, "name": "Player"})["token"]
chars = [{"id": f"3f2a9c1e-0000-4000-8000-{c:012d}", "name": f"Character {c}",
          "hp": {"current": 20, "max": 30, "temp": 0}, "revision": 1} for c in range(5)]
body = json.dumps({"characters": chars, "acknowledged": []})
call(8767, "POST", "/mobile/sync", json.loads(body), token)
open(f"{work}/sync.lua", "w").write(f'''request = function()
  return wrk.format("POST", "/mobile/sync", {{
    ["Authorization"] = "Bearer {token}",
    ["Content-Type"] = "application/json",
    ["Connection"] = "close",
  }}, {json.dumps(body)})
end
''')
PY

rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"; }
p99() {  # wrk's 99th percentile in milliseconds, from the report in $1
  awk '$1 == "99%" {v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; print v}' "$1"
}
sync() { wrk -t1 -c1 -d"$1" --latency -s "$work/sync.lua" http://127.0.0.1:8767/mobile/sync; }
sync 2s >/dev/null  # warm up
sync 8s >"$work/quiet.txt"
quiet=$(p99 "$work/quiet.txt")
start=$(rss)

python3 - "$work" "$pid" <<'PY' &
import socket, sys, threading, time
work, pid = sys.argv[1], sys.argv[2]
routes = ["/api/settings/pairing/automatic", "/api/settings/adapter/status", "/mobile/sync",
          "/mobile/pair", "/mobile/generation/start"]
body = b"{" + b" " * (10_000_000 - 2) + b"}"
sent = [0]
peak = [0]
end = time.monotonic() + 10
def poster(n):
    i = n
    while time.monotonic() < end:
        path = routes[i % len(routes)]
        i += 1
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
                "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        s = socket.create_connection(("127.0.0.1", 8766))
        try:
            s.sendall(head + body)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
            sent[0] += 1
        except OSError:
            pass
        finally:
            s.close()
def watch():
    while time.monotonic() < end:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS"):
                    peak[0] = max(peak[0], int(line.split()[1]) // 1024)
        time.sleep(0.05)
threads = [threading.Thread(target=poster, args=(0,))]
threads.append(threading.Thread(target=watch))
for t in threads: t.start()
for t in threads: t.join()
open(f"{work}/posted", "w").write(f"{sent[0]} {peak[0]}\n")
PY
posters=$!
sleep 1
sync 8s >"$work/wrk.txt"
wait $posters
sleep 3
after=$(rss)
read -r posted peak <"$work/posted"
p99=$(p99 "$work/wrk.txt")
syncs=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
bad=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
echo "loopback_bodies: $posted bodies of 10 MB posted; $syncs syncs, non-2xx ${bad:-0}"
echo "loopback_bodies: sync p99 ${p99} ms during the posts (target under 20), ${quiet} ms without"
echo "loopback_bodies: resident memory ${start} MiB at start, ${peak} MiB peak, ${after} MiB after" \
     "(target within 16 MiB of the start)"
awk -v p="$p99" -v s="$start" -v a="$after" 'BEGIN { exit (p < 20 && a - s <= 16) ? 0 : 1 }'
