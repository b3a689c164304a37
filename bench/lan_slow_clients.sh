#!/usr/bin/env bash
# Loopback latency while 500 slow clients trickle bytes at the LAN port: p99 of static-file
# requests on 127.0.0.1:8766, unloaded and loaded. Runs the real program in a private network
# namespace (nothing leaves it, and nothing is announced); stops by itself.
#   bench/lan_slow_clients.sh path/to/fraymark
set -euo pipefail
program=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVANE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "lan_slow_clients: skipped (needs a private network namespace: run as root)"
    exit 0
  fi
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
ulimit -n 4096 2>/dev/null || true
"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "program did not start: $(cat "$work/err")"; exit 1; }

url=http://127.0.0.1:8766/style.css
p99() {  # wrk's 99th percentile in milliseconds; the whole report goes to $work/$2
  wrk -t1 -c4 -d"$1" --latency "$url" | tee "$work/$2" | awk '$1 == "99%" {
    v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; print v }'
}

wrk -t1 -c4 -d2s "$url" >/dev/null  # warm up
unloaded=$(p99 8s unloaded)
python3 "$here/lan_slow_clients.py" 8767 500 14 >"$work/slow" &
slow=$!
sleep 3
loaded=$(p99 8s loaded)
wait $slow
echo "lan_slow_clients: loopback p99 unloaded ${unloaded} ms, with 500 slow LAN clients ${loaded} ms"
cat "$work/slow"
for run in unloaded loaded; do
  echo "  $run: $(grep -E 'Requests/sec' "$work/$run" | tr -s ' ')" \
       "$(grep -E 'Socket errors|Non-2xx' "$work/$run" | tr -s ' ' | tr '\n' ' ')"
done
awk -v u="$unloaded" -v l="$loaded" 'BEGIN {
  r = (u > 0) ? l / u : 0; printf "lan_slow_clients: ratio %.2f (target at most 2.00)\n", r;
  exit (r <= 2.0) ? 0 : 1 }'
