#!/usr/bin/env bash
# Memory under a burst of large LAN requests: 32 peers each declaring and sending a 10 MB body,
# first from phones that are not paired (nothing of the body may be read), then from paired
# phones (the bodies are read, and their memory must go back afterwards). Runs the real program
# in a private network namespace; stops by itself.
#   bench/lan_burst.sh path/to/fraymark
set -euo pipefail
program=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVANE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "lan_burst: skipped (needs a private network namespace: run as root)"
    exit 0
  fi
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
ip addr add 10.9.8.7/32 dev lo

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "program did not start: $(cat "$work/err")"; exit 1; }

echo "lan_burst: 32 LAN requests of 10 MB at once"
python3 "$here/lan_burst.py" "$pid" 10.9.8.7 /mobile/sync
python3 "$here/lan_burst.py" "$pid" 10.9.8.7 /nothing
# 32 phones paired one after another, each with the code the host card shows.
tokens=()
for _ in $(seq 32); do
  code=$(curl -s http://127.0.0.1:8766/mobile/host | sed 's/.*"pairingCode":"\([0-9]*\)".*/\1/')
  token=$(curl -s -H 'Content-Type: application/json' --data "{\"code\":\"$code\"}" \
    http://10.9.8.7:8767/mobile/pair | sed 's/.*"token":"\([^"]*\)".*/\1/')
  tokens+=("$token")
done
python3 "$here/lan_burst.py" "$pid" 10.9.8.7 /mobile/sync "${tokens[@]}"
