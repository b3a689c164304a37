#!/usr/bin/env bash
# "tolvane-lyrrow --keychain-read" against "secret-tool lookup" for the same item: 50 runs of
# each, alternating, against gnome-keyring in a D-Bus session of its own; the median wall
# time of each and their ratio.
#   keychain_read.sh <release fraymark>  (tolvane-lyrrow is found beside it in the build)
set -euo pipefail
fraymark=$1
build=$(cd "$(dirname "$fraymark")/../.." && pwd)
lyrrow=$build/src/shells/tolvane-lyrrow
for tool in dbus-run-session gnome-keyring-daemon secret-tool python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 0; }
done
if [ -z "${TOLVANE_IN_SESSION:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/run"
  chmod 700 "$work/run"
  HOME=$work XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data TOLVANE_IN_SESSION=1 \
    dbus-run-session -- "$0" "$@" 2>&1 | grep -v '^dbus-daemon\|^\*\* Message\|^discover_other\|^$'
  exit "${PIPESTATUS[0]}"
fi
eval "$(echo -n bench | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && break
  sleep 0.1
done
printf 'sk-bench-key\n' | secret-tool store --label="OpenAI API key" \
  service com.tolvane.settings.openai account "OpenAI API key"
python3 - "$lyrrow" <<'PY'
import statistics, subprocess, sys, time
lyrrow = sys.argv[1]
runs = {"tolvane-lyrrow --keychain-read": [lyrrow, "--keychain-read"],
        "secret-tool lookup": ["secret-tool", "lookup", "service", "com.tolvane.settings.openai",
                               "account", "OpenAI API key"]}
times = {name: [] for name in runs}
for _ in range(50):
    for name, command in runs.items():
        started = time.perf_counter()
        out = subprocess.run(command, capture_output=True, check=True).stdout
        times[name].append((time.perf_counter() - started) * 1000)
        assert out == b"sk-bench-key\n", (name, out)
medians = {name: statistics.median(t) for name, t in times.items()}
for name, m in medians.items():
    print(f"{name}: median {m:.1f} ms over 50 runs")
ratio = medians["tolvane-lyrrow --keychain-read"] / medians["secret-tool lookup"]
print(f"ratio {ratio:.2f} (goal <= 1.5)")
PY
