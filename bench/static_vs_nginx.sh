#!/usr/bin/env bash
# Load over loopback with "Connection: close" (every answer closes its connection) against
# "fraymark --serve-only" and, in the same run, against nginx with one worker serving the same
# file and a fixed JSON answer. Prints requests per second, p99 latency, the ratio to nginx,
# the server's resident memory after the run and the time from start to the ready line.
set -euo pipefail
# In a private network namespace where the machine allows one: the fixed port then meets no
# other program, and nothing is announced on the network.
if [ -z "${TOLVANE_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
fraymark=$1
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/resources/dist
duration=${BENCH_SECONDS:-10}
work=$(mktemp -d)
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# Start to ready: the best of ten starts, measured from the moment the process is spawned to
# the moment its ready line is read.
python3 - "$fraymark" <<'PY'
import subprocess, sys, time
best = None
for _ in range(10):
    start = time.perf_counter()
    p = subprocess.Popen([sys.argv[1], "--serve-only"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    elapsed = time.perf_counter() - start
    p.kill()
    p.wait()
    if b"ready at" not in line:
        sys.exit("fraymark did not start")
    best = elapsed if best is None else min(best, elapsed)
print("start to ready: %.2f ms" % (best * 1000))
PY

"$fraymark" --serve-only >/dev/null 2>&1 &
fpid=$!
pids+=("$fpid")

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  types { text/html html; }
  server {
    listen 127.0.0.1:18766;
    root $dist;
    location = /api/appearance {
      default_type application/json;
      return 200 '{"appearance":"system"}';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" &
pids+=("$!")
sleep 0.5

run() {  # url -> "requests/s p99"
  wrk -t2 -c32 -d"${duration}s" --latency -H "Connection: close" \
    -H "Host: 127.0.0.1:8766" "$1" >"$work/wrk.txt"
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  echo "$rps $p99"
}

for route in / /api/appearance; do
  read -r frps fp99 < <(run "http://127.0.0.1:8766$route")
  read -r nrps np99 < <(run "http://127.0.0.1:18766$route")
  ratio=$(awk -v a="$frps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-16s fraymark %10s req/s p99 %8s | nginx %10s req/s p99 %8s | ratio %s\n' \
    "$route" "$frps" "$fp99" "$nrps" "$np99" "$ratio"
done
rss=$(awk '/VmRSS/ {print $2}' "/proc/$fpid/status")
echo "fraymark resident memory after the runs: $((rss / 1024)) MiB ($rss kB)"
