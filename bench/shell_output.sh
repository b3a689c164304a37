#!/usr/bin/env bash
# A chatty runtime behind Tolvane Mirelot: once the page shows, the fixture server writes
# 256 MiB of log lines through the shell's output pipe, then the same into /dev/null, and
# reports both times; the shell's resident memory is read before and after. Installed into a
# temporary prefix from the release build, on a virtual display, in a private network
# namespace where the machine allows one.
#   shell_output.sh <release fraymark>  (the build folder is found from it)
set -euo pipefail
fraymark=$1
build=$(cd "$(dirname "$fraymark")/../.." && pwd)
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ -z "${TOLVANE_ON_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "skipped: no Xvfb"; exit 0; }
  export TOLVANE_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
[ -f "$build/src/shells/tolvane-mirelot" ] || { echo "skipped: no desktop programs built"; exit 0; }
bytes=$((256 * 1024 * 1024))
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
       XDG_CONFIG_HOME=$work/home/config DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$HOME" "$work/data"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
echo "chatter $bytes" >"$work/data/mirelot-behaviour"
MIRELOT_DATA_DIR=$work/data "$work/prefix/bin/tolvane-mirelot" >"$work/shell.log" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q "Page loaded" "$work/shell.log" && break; sleep 0.1; done
grep -q "Page loaded" "$work/shell.log" || { echo "the page never loaded: $(cat "$work/shell.log")"; exit 1; }
sleep 1  # let the web process settle before the baseline
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
before=$(rss)
curl -s http://127.0.0.1:3218/chatter >/dev/null
for _ in $(seq 1200); do grep -q " chatter " "$work/data/mirelot-server.log" && break; sleep 0.1; done
line=$(grep " chatter " "$work/data/mirelot-server.log") || { echo "no figures: $(tail -5 "$work/data/mirelot-server.log") $(tail -5 "$work/shell.log")"; exit 1; }
after=$(rss)
shell_ms=$(sed -n 's/.*shell_ms=\([0-9.]*\).*/\1/p' <<<"$line")
null_ms=$(sed -n 's/.*null_ms=\([0-9.]*\).*/\1/p' <<<"$line")
awk -v s="$shell_ms" -v n="$null_ms" -v b="$before" -v a="$after" 'BEGIN {
  printf "256 MiB of log lines: through the shell %.0f ms, into /dev/null %.0f ms, ratio %.2f (goal <= 1.3)\n", s, n, s / n
  printf "shell resident memory: %.1f MiB before, %.1f MiB after, growth %.2f MiB (goal < 2)\n", b / 1024, a / 1024, (a - b) / 1024
}'
