# Sourced by the bench scripts that drive the real program: re-runs the calling script in a
# private network namespace (or skips it where none can be made), then starts
# "$program --serve-only" with its data in a fresh folder, in $data when the caller sets it, else
# in the build tree (on the build's disk), and waits until it is ready.
# Sets $work and $pid; the program is stopped and the folder removed on exit.
#   name=... program=... source bench/serve_only.bash "$@"
if [ -z "${TOLVANE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "$name: skipped (needs a private network namespace: run as root)"
    exit 0
  fi
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "${BASH_SOURCE[0]}")/data_folder.sh"
work=$(mktemp -d "$(bench_data_folder "$program" "${data:-}")/bench-$name-XXXXXX")
echo "$name: data folder $work ($(bench_folder_type "$work"))"
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
unset DISPLAY WAYLAND_DISPLAY
"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "$name: program did not start: $(cat "$work/err")"; exit 1; }
