#!/usr/bin/env bash
# The AI link against a fake Settings program that answers at once, with "fraymark --serve-only"
# on its fixed port: the cached access route beside the server's appearance route in the same
# run (and how many status requests reached Settings), tactics relayed to the broker beside the
# same load sent straight to the fake, and resident memory with 32 voice entries held at the
# broker. Runs in a private network namespace where the machine allows one; loopback only.
set -euo pipefail
fraymark=$1
fake=$(cd "$(dirname "$fraymark")/../.." && pwd)/tests/fake_settings
if [ ! -x "$fake" ]; then echo "no fake Settings program (build with tests): skipped"; exit 0; fi
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
duration=${BENCH_SECONDS:-5}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY

start_fake() {  # flags...
  "$fake" 3220 "$@" >"$work/settings" 2>&1 &
  fakepid=$!
  pids+=("$fakepid")
  for _ in $(seq 200); do grep -q listening "$work/settings" 2>/dev/null && break; sleep 0.05; done
}
stop_fake() { kill "$fakepid"; wait "$fakepid" 2>/dev/null || true; }
count() { awk -v p="$1" '$1 == "count" && $3 == p {print $4}' "$work/settings"; }

start_fake --quiet
"$fraymark" --serve-only >"$work/out" 2>"$work/err" &
fpid=$!
pids+=("$fpid")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

token=tsa1.$(printf 'b%.0s' $(seq 43))
curl -s -H 'X-Tolvane-Settings-Protocol: 1' -H 'X-Tolvane-Settings-Installation: bench' \
  -d "{\"appId\":\"fraymark\",\"token\":\"$token\"}" http://127.0.0.1:8766/api/settings/ai/link >/dev/null

run() {  # url [script] [header...] -> "rps p50 p99 non2xx"
  local url=$1 script=${2:-}
  shift 2 || shift $#
  local args=(-t2 -c32 -d"${duration}s" --latency -H 'Connection: close' -H 'Host: 127.0.0.1:8766')
  [ -n "$script" ] && args+=(-s "$script")
  for h in "$@"; do args+=(-H "$h"); done
  wrk "${args[@]}" "$url" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

read -r arps ap50 ap99 abad < <(run http://127.0.0.1:8766/api/appearance)
printf '%-40s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "/api/appearance" "$arps" "$ap50" "$ap99" "$abad"
read -r crps cp50 cp99 cbad < <(run http://127.0.0.1:8766/api/ai/access "" 'X-Tolvane-Fraymark: 1')
printf '%-40s %10s req/s p50 %8s p99 %8s | %s of appearance (goal >= 0.8) | non-2xx %s\n' \
  "/api/ai/access, cached" "$crps" "$cp50" "$cp99" "$(ratio "$crps" "$arps")" "$cbad"

cat >"$work/tactics.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"input":"{\\"round\\":3,\\"acting\\":\\"goblin\\"}"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Tolvane-Fraymark"] = "1"
wrk.headers["Origin"] = "http://127.0.0.1:8766"
LUA
read -r drps dp50 dp99 dbad < <(run http://127.0.0.1:3220/api/ai/broker "$work/tactics.lua")
printf '%-40s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "straight to the fake broker" "$drps" "$dp50" "$dp99" "$dbad"
read -r trps tp50 tp99 tbad < <(run http://127.0.0.1:8766/api/ai/tactics "$work/tactics.lua")
printf '%-40s %10s req/s p50 %8s p99 %8s | %s of straight (goal >= 0.5) | non-2xx %s\n' \
  "/api/ai/tactics relayed" "$trps" "$tp50" "$tp99" "$(ratio "$trps" "$drps")" "$tbad"

elapsed=$((3 * duration))
stop_fake
status=$(count /api/ai/status)
echo "status requests to Settings: ${status} in about ${elapsed}s of access and tactics load" \
  "(goal: at most one per 5 s, $(( elapsed / 5 + 1 )))"

# 32 voice entries of 700000 characters held at the broker.
start_fake --quiet --hold-broker
audio=$work/audio.json
python3 -c 'import sys; sys.stdout.write("{\"audio\":\"" + "QUJD" * 175000 + "\"}")' >"$audio"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$fpid/status"; }
before=$(rss)
for i in $(seq 32); do
  curl -s -o /dev/null --max-time 60 -H 'X-Tolvane-Fraymark: 1' -H 'Origin: http://127.0.0.1:8766' \
    -H 'Content-Type: application/json' --data-binary "@$audio" \
    http://127.0.0.1:8766/api/ai/voice-entry &
  pids+=("$!")
done
held=0
for _ in $(seq 400); do
  held=$(ss -Htn state established '( dport = :3220 )' | wc -l)
  [ "$held" -ge 32 ] && break
  sleep 0.05
done
sleep 0.5
after=$(rss)
bodies=$(( $(stat -c %s "$audio") * 32 / 1024 ))
growth=$(( after - before ))
echo "resident growth with $held voice entries held at the broker: $((growth / 1024)) MiB" \
  "for $((bodies / 1024)) MiB of bodies ($(ratio "$growth" "$bodies")x, goal <= 3x)"
stop_fake
