#!/usr/bin/env bash
# Fights in flight against "fraymark --serve-only": 100 fights at once to a fake Ostrel on
# port 3213 that answers after one second (the slowest answer, goal under 1.5 s), the p99 of
# static-file requests meanwhile against the unloaded p99 of the same run (goal under 2x), and
# the growth of resident memory over fights whose answer is 5 MB (goal under 1 MiB). Runs in
# a private network namespace where the machine allows one; all traffic is on loopback.
set -euo pipefail
fraymark=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY http_proxy HTTP_PROXY

echo slow >"$work/mode"
# The server, the static-file load and the fights' two ends on separate cores, so that the
# figures show what the fights cost the server rather than what the Python threads cost.
server=() load=() peers=()
if [ "$(nproc)" -ge 6 ]; then
  server=(taskset -c 0-1) load=(taskset -c 2-3) peers=(taskset -c "4-$(($(nproc) - 1))")
fi
"${peers[@]}" python3 "$here/fights_ostrel.py" serve 3213 "$work/mode" &
pids+=("$!")
"${server[@]}" "$fraymark" --serve-only >"$work/out" 2>"$work/err" &
fpid=$!
pids+=("$fpid")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

static() {  # seconds -> p99 in microseconds
  "${load[@]}" wrk -t2 -c16 -d"$1" --latency -H 'Connection: close' \
    -H 'Host: 127.0.0.1:8766' http://127.0.0.1:8766/ >"$work/wrk.txt"
  awk '$1 == "99%" { v = $2; u = 1
         if (v ~ /us$/) u = 1; else if (v ~ /ms$/) u = 1000; else if (v ~ /s$/) u = 1000000
         sub(/[a-z]+$/, "", v); printf "%d\n", v * u }' "$work/wrk.txt"
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$fpid/status"; }
received() { [ -f "$work/mode.count" ] && wc -l <"$work/mode.count" || echo 0; }

"${peers[@]}" python3 "$here/fights_ostrel.py" burst 100 >/dev/null  # warm up
rm -f "$work/mode.count"
unloaded=$(static 1s)
"${peers[@]}" python3 "$here/fights_ostrel.py" burst 100 >"$work/burst" &
bpid=$!
# Static files are timed while all 100 fights wait for Ostrel, not while they connect.
until [ "$(received)" -ge 100 ]; do sleep 0.01; done
loaded=$(static 1s)
wait "$bpid"
read -r answered slowest statuses <"$work/burst"
printf '%-44s %s of 100 answered 200, slowest %s s (goal < 1.5 s) [%s]\n' \
  "100 fights in flight, Ostrel answers in 1 s" "$answered" "$slowest" "$statuses"
printf '%-44s unloaded %s us, with fights %s us: %sx (goal < 2x)\n' "static file p99" \
  "$unloaded" "$loaded" "$(awk -v a="$loaded" -v b="$unloaded" 'BEGIN {printf "%.2f", a / b}')"

echo big >"$work/mode"
python3 "$here/fights_ostrel.py" burst 1 >/dev/null
before=$(rss)
for _ in 1 2 3 4 5; do python3 "$here/fights_ostrel.py" burst 1 >/dev/null; done
after=$(rss)
printf '%-44s %s KiB -> %s KiB: +%s KiB (goal < 1024 KiB)\n' "resident memory over 5 MB answers" \
  "$before" "$after" "$((after - before))"
