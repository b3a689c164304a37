#!/usr/bin/env bash
# The Settings owner's routes against "fraymark --serve-only": the granted adapter status (the
# grant file is read on every call) and a 2 KB local-state report (of many small members and
# of a few larger ones), each as a ratio to the server's /api/appearance rate in the same run.
# (That a path which is not the owner's passes it whatever its body is measured in
# bench_settings_owner.) Runs in a private network namespace where the machine allows one;
# all traffic is on loopback.
set -euo pipefail
fraymark=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
duration=${BENCH_SECONDS:-5}
work=$(mktemp -d)
fpid=
trap '[ -n "$fpid" ] && kill "$fpid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY

"$fraymark" --serve-only >"$work/out" 2>"$work/err" &
fpid=$!
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

installation=6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
settings() {  # path body
  curl -s -H 'X-Tolvane-Settings-Protocol: 1' -H "X-Tolvane-Settings-Installation: $installation" \
    --data-binary "$2" "http://127.0.0.1:8766$1"
}
offer=$(settings /api/settings/pairing/automatic \
  "{\"operations\":[\"inspect\",\"reset-commit\",\"reset-preview\",\"status\"],\"settingsInstallationId\":\"$installation\"}")
code=$(echo "$offer" | field code)
dataset=$(echo "$offer" | field datasetId)
token=$(settings /api/settings/pairing/exchange \
  "{\"protocolVersion\":1,\"settingsInstallationId\":\"$installation\",\"code\":\"$code\"}" | field token)

python3 - "$work" <<'PY'
import json, sys
for name, width in (("small", 0), ("large", 100)):
    body = {"fingerprint": "a" * 64, "roster": 12, "order": 9, "localStorageKeys": 31,
            "localStorageCharacters": 48211, "generatedAudio": 3}
    i = 0
    while len(json.dumps(body, separators=(",", ":"))) < 2048:
        body[f"store{i}"] = i * 37 if width == 0 else "x" * width
        i += 1
    open(f"{sys.argv[1]}/report-{name}.json", "w").write(json.dumps(body, separators=(",", ":")))
PY

lua() {  # name method path body-file [header lines]
  local name=$1 method=$2 path=$3 file=$4
  shift 4
  {
    echo "local f = io.open('$file', 'rb'); local body = f:read('*a'); f:close()"
    echo "wrk.method = '$method'"
    echo "wrk.path = '$path'"
    echo "wrk.body = body"
    for h in "$@"; do echo "wrk.headers['${h%%:*}'] = '${h#*: }'"; done
  } >"$work/$name.lua"
}
echo "{\"protocolVersion\":1,\"datasetId\":\"$dataset\"}" >"$work/status.json"
lua status POST /api/settings/adapter/status "$work/status.json" \
  "X-Tolvane-Settings-Protocol: 1" "X-Tolvane-Settings-Installation: $installation" \
  "X-Tolvane-Settings-Grant-Type: settings-admin" "Authorization: Bearer $token"
lua small POST /api/local-state "$work/report-small.json"
lua large POST /api/local-state "$work/report-large.json"

run() {  # connections url [script] -> "rps p50 p99 non2xx"
  local args=(-t2 -c"$1" -d"${duration}s" --latency -H 'Host: 127.0.0.1:8766')
  [ -n "${3:-}" ] && args+=(-s "$3")
  wrk "${args[@]}" "$2" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}

read -r base bp50 bp99 _ < <(run 32 http://127.0.0.1:8766/api/appearance)
printf '%-40s %10s req/s p50 %8s p99 %8s\n' "/api/appearance (32 connections)" "$base" "$bp50" "$bp99"
for case in "granted adapter status:status:0.5" "2 KB report, small members:small:0.7" \
            "2 KB report, 100-character members:large:0.7"; do
  IFS=: read -r label script goal <<<"$case"
  read -r rps p50 p99 bad < <(run 32 http://127.0.0.1:8766/ "$work/$script.lua")
  ratio=$(awk -v a="$rps" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  printf '%-40s %10s req/s p50 %8s p99 %8s | %s of appearance (goal >= %s) | non-2xx %s\n' \
    "$label" "$rps" "$p50" "$p99" "$ratio" "$goal" "$bad"
done
