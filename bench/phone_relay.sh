#!/usr/bin/env bash
# The portrait relay against "fraymark --serve-only", with nginx (one worker, fixed JSON)
# playing the character and portrait application on 127.0.0.1:3214: relayed "status" requests
# through port 8767 (a token request and the relay behind each) against the same sibling route
# hit directly, in the same run; then the loopback "/mobile/info" p99 while 32 relays wait on a
# sibling that never answers, against its figure without them, and resident memory meanwhile.
#   bench/phone_relay.sh FRAYMARK [DATA-FOLDER]
# The data folder is made in DATA-FOLDER, by default in the build tree (the build's disk).
# Runs in a private network namespace where the machine allows one; all traffic is on loopback.
set -euo pipefail
fraymark=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/data_folder.sh"
duration=${BENCH_SECONDS:-5}
work=$(mktemp -d "$(bench_data_folder "$fraymark" "${2:-}")/bench-relay-XXXXXX")
echo "data folder: $work ($(bench_folder_type "$work"))"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY
character=3f2a9c1e-0000-4000-8000-00000000000a
token=$(printf 't%.0s' $(seq 40))

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server {
    listen 127.0.0.1:3214;
    location = /api/characters/status {
      return 200 '{"service":"dunmarrow-dravell-v1","token":"$token"}';
    }
    location = /api/generation/status {
      return 200 '{"host":"ready","ostrel":"ready","key":"set","ready":true}';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

"$fraymark" --serve-only >"$work/out" 2>"$work/err" &
fpid=$!
pids+=("$fpid")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

code=$(curl -s -H 'Host: 127.0.0.1:8766' http://127.0.0.1:8766/mobile/host |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["pairingCode"])')
phone=$(curl -s --data-binary "{\"code\":\"$code\"}" http://127.0.0.1:8767/mobile/pair |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
curl -s -o /dev/null -H "Authorization: Bearer $phone" --data-binary \
  "{\"characters\":[{\"id\":\"$character\",\"name\":\"Brienne\",\"hp\":{\"current\":1,\"max\":2},\"revision\":1}]}" \
  http://127.0.0.1:8767/mobile/sync

cat >"$work/direct.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"ownerId":"$phone","characterId":"$character"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Dunmarrow-Token"] = "$token"
wrk.headers["Connection"] = "close"
LUA
cat >"$work/relayed.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"characterId":"$character"}'
wrk.headers["Authorization"] = "Bearer $phone"
wrk.headers["Connection"] = "close"
LUA

run() {  # threads connections seconds url [script] -> "rps p50 p99 non2xx"
  local args=(-t"$1" -c"$2" -d"${3}s" --latency -H 'Connection: close' -H 'Host: 127.0.0.1:8766')
  [ -n "${5:-}" ] && args+=(-s "$5")
  wrk "${args[@]}" "$4" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}
row() { printf '%-48s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "$@"; }

read -r drps dp50 dp99 dbad < <(run 2 16 "$duration" http://127.0.0.1:3214/api/generation/status "$work/direct.lua")
row "sibling status route, direct (16 connections)" "$drps" "$dp50" "$dp99" "$dbad"
read -r rrps rp50 rp99 rbad < <(run 2 16 "$duration" http://127.0.0.1:8767/mobile/generation/status "$work/relayed.lua")
row "relayed through port 8767 (16 connections)" "$rrps" "$rp50" "$rp99" "$rbad"
echo "relayed rate / direct rate: $(awk -v a="$rrps" -v b="$drps" 'BEGIN { printf "%.2f", a / b }') (goal >= 0.25)"

read -r irps ip50 ip99 ibad < <(run 1 4 3 http://127.0.0.1:8766/mobile/info)
row "/mobile/info on loopback, no relay waiting" "$irps" "$ip50" "$ip99" "$ibad"

# A sibling that accepts and never answers: 32 phones keep one relay each waiting on it (each
# ends after the 4 s token deadline and is sent again).
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
python3 - "$phone" "$character" "$fpid" "$work" <<'PY' &
import socket, sys, threading, time
phone, character, pid, work = sys.argv[1:5]
silent = socket.socket(); silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
silent.bind(("127.0.0.1", 3214)); silent.listen(1024)
held = []
threading.Thread(target=lambda: [held.append(silent.accept()[0]) for _ in iter(int, 1)], daemon=True).start()
body = ('{"characterId":"%s"}' % character).encode()
request = (f"POST /mobile/generation/status HTTP/1.1\r\nAuthorization: Bearer {phone}\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
end = time.monotonic() + 14
def phone_loop():
    while time.monotonic() < end:
        s = socket.create_connection(("127.0.0.1", 8767)); s.sendall(request)
        while s.recv(65536): pass
        s.close()
for _ in range(32): threading.Thread(target=phone_loop, daemon=True).start()
time.sleep(2)
rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS"))
open(f"{work}/rss", "w").write(f"{rss / 1024:.1f} MiB ({len(held)} connections held by the silent sibling)")
time.sleep(end - time.monotonic())
PY
pids+=("$!")
sleep 2.5
read -r wrps wp50 wp99 wbad < <(run 1 4 3 http://127.0.0.1:8766/mobile/info)
row "/mobile/info on loopback, 32 relays waiting" "$wrps" "$wp50" "$wp99" "$wbad"
ms() {  # wrk's latency text (850.00us, 1.20ms, 1.01s) in milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/) v *= 1000; print v }'
}
echo "p99 with relays waiting / without: $(awk -v a="$(ms "$wp99")" -v b="$(ms "$ip99")" 'BEGIN { printf "%.2f", a / b }') (goal <= 2)"
echo "resident memory with 32 relays waiting: $(cat "$work/rss")"
