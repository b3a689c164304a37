#!/usr/bin/env bash
# Paired-device polling against "fraymark --serve-only": unchanged polls of /view/v1/state on
# the display listener by 1, 12 and 32 connections (requests per second, p50, p99), the ratio
# to the server's static-file rate in the same run, p99 while the game master publishes ten
# times a second, resident memory with 32 open device connections, and registry writes per
# minute. Runs in a private network namespace where the machine allows one, with no system bus,
# so nothing is announced on a network; all traffic is on loopback.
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
fpid=$!
pids+=("$fpid")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

gm() {  # method path [body]
  curl -s -X "$1" -H 'Host: 127.0.0.1:8766' -H 'X-Tolvane-Fraymark: 1' \
    -H 'Origin: http://127.0.0.1:8766' --data-binary "${3:-}" "http://127.0.0.1:8766$2"
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

gm POST /api/devices/listening '{"enabled":true}' >/dev/null
code=$(gm POST /api/devices/invite '{"scope":"fraymark.player-view"}' | field code)
tokens=()
for i in $(seq 12); do
  # Claims are limited per address and minute; loopback has many addresses.
  token=$(curl -s --interface "127.0.0.$((i + 1))" -H 'X-Tolvane-Protocol: 2' \
    --data-binary "{\"deviceName\":\"Bench $i\",\"code\":\"$code\",\"scope\":\"fraymark.player-view\",\"platform\":\"android\",\"appVersion\":\"1.0\"}" \
    http://127.0.0.1:8768/pair/v1/claim | field token)
  tokens+=("$token")
done
revision=$(curl -s -H 'X-Tolvane-Protocol: 2' -H "Authorization: Bearer ${tokens[0]}" \
  --data-binary '{"since":null}' http://127.0.0.1:8768/view/v1/state | field revision)

lua_tokens=$(printf '"%s",' "${tokens[@]}")
cat >"$work/poll.lua" <<LUA
local tokens = { ${lua_tokens} }
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/view/v1/state", {
    ["X-Tolvane-Protocol"] = "2",
    ["Authorization"] = "Bearer " .. tokens[(n % #tokens) + 1],
    ["Connection"] = "close",
  }, '{"since":${revision}}')
end
LUA

registry=$XDG_DATA_HOME/Dunmarrow/Fraymark/display-devices.json
# Every registry write is a rename, so a new inode; count the inodes seen while polling.
( last=; count=0; end=$((SECONDS + 10000))
  while [ $SECONDS -lt $end ]; do
    ino=$(stat -c %i "$registry" 2>/dev/null || true)
    if [ -n "$ino" ] && [ "$ino" != "$last" ]; then [ -n "$last" ] && count=$((count + 1)); last=$ino; echo $count >"$work/writes"; fi
    sleep 0.02
  done ) &
pids+=("$!")
watch_start=$SECONDS

run() {  # threads connections url [script] -> "rps p50 p99"
  local args=(-t"$1" -c"$2" -d"${duration}s" --latency -H 'Connection: close')
  [ -n "${4:-}" ] && args+=(-s "$4")
  wrk "${args[@]}" -H 'Host: 127.0.0.1:8766' "$3" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}

read -r srps sp50 sp99 sbad < <(run 2 32 http://127.0.0.1:8766/)
printf '%-34s %10s req/s p50 %8s p99 %8s\n' "static file / (32 connections)" "$srps" "$sp50" "$sp99"
for c in 1 12 32; do
  t=$(( c < 4 ? c : 4 ))
  read -r rps p50 p99 bad < <(run "$t" "$c" http://127.0.0.1:8768/view/v1/state "$work/poll.lua")
  ratio=$(awk -v a="$rps" -v b="$srps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s %10s req/s p50 %8s p99 %8s | %s of static | non-2xx %s\n' \
    "unchanged polls, $c connections" "$rps" "$p50" "$p99" "$ratio" "$bad"
done

# The game master publishes ten times a second while 12 devices poll.
( n=0; while :; do
    n=$((n + 1))
    gm POST /api/view/publish "{\"showWholeOrder\":false,\"state\":{\"roster\":[{\"id\":\"a\",\"kind\":\"character\",\"name\":\"Ann $n\"}],\"order\":[\"a\"]}}" >/dev/null
    sleep 0.1
  done ) &
publisher=$!
pids+=("$publisher")
read -r rps p50 p99 bad < <(run 4 12 http://127.0.0.1:8768/view/v1/state "$work/poll.lua")
kill "$publisher" 2>/dev/null || true
printf '%-34s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "polls while publishing 10/s" "$rps" "$p50" "$p99" "$bad"

# Resident memory with 32 device connections open (each waits for its request).
python3 - "$fpid" <<'PY'
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", 8768)) for _ in range(32)]
time.sleep(0.5)
rss = next(int(l.split()[1]) for l in open(f"/proc/{sys.argv[1]}/status") if l.startswith("VmRSS"))
print(f"resident memory, 32 open device connections: {rss / 1024:.1f} MiB ({rss} kB)")
for s in socks: s.close()
PY

elapsed=$((SECONDS - watch_start))
writes=$(cat "$work/writes" 2>/dev/null || echo 0)
echo "registry writes: $writes in ${elapsed}s of polling ($(awk -v w="$writes" -v s="$elapsed" 'BEGIN { printf "%.1f", w * 60 / (s > 0 ? s : 1) }') per minute)"
