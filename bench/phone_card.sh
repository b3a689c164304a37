#!/usr/bin/env bash
# The host card that the game master's window polls ("/mobile/host", with two paired phones)
# against the appearance answer ("/api/appearance") in the same run of "fraymark --serve-only":
# requests per second, p50 and p99, and the ratio of the two rates. Runs in a private network
# namespace where the machine allows one; all traffic is on loopback.
set -euo pipefail
fraymark=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
duration=${BENCH_SECONDS:-5}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY

"$fraymark" --serve-only >"$work/out" 2>"$work/err" &
pids+=("$!")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
for name in Ana Bo; do
  code=$(curl -s -H 'Host: 127.0.0.1:8766' http://127.0.0.1:8766/mobile/host | field pairingCode)
  curl -s --data-binary "{\"code\":\"$code\",\"name\":\"$name\"}" http://127.0.0.1:8767/mobile/pair >/dev/null
done

run() {  # url -> "rps p50 p99 non2xx"
  wrk -t2 -c32 -d"${duration}s" --latency -H 'Connection: close' -H 'Host: 127.0.0.1:8766' \
    "$1" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}
read -r arps ap50 ap99 abad < <(run http://127.0.0.1:8766/api/appearance)
read -r hrps hp50 hp99 hbad < <(run http://127.0.0.1:8766/mobile/host)
printf '%-34s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "/api/appearance (32 connections)" \
  "$arps" "$ap50" "$ap99" "$abad"
printf '%-34s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "/mobile/host (32 connections)" \
  "$hrps" "$hp50" "$hp99" "$hbad"
echo "host card rate / appearance rate: $(awk -v a="$hrps" -v b="$arps" 'BEGIN { printf "%.2f", a / b }') (goal >= 0.9)"
