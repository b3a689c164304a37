#!/usr/bin/env bash
# The idle program sleeps: "fraymark --serve-only" with nothing to do, traced on every thread
# for 20 seconds, makes no periodic wakeup (a one-second timer alone would make 20 calls).
# Runs in a private network namespace where the machine allows one, else under a lock on the
# port.
set -u
program=$1
seconds=${IDLE_SECONDS:-20}
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
command -v strace >/dev/null || { echo "SKIP: no strace"; exit 77; }

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset TOLVANE_APPEARANCE_FILE DISPLAY WAYLAND_DISPLAY

# Traced from the start (attaching to a running process may not be allowed); only the calls
# of the idle window count.
strace -qq -f -ttt -o "$work/trace" "$program" --serve-only >"$work/out" 2>"$work/err" &
tracer=$!
for _ in $(seq 400); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || fail "fraymark did not start: $(cat "$work/err")"
pid=$(pgrep -P $tracer)
# The start-up is over (the Settings program, told of the start, is not there).
sleep 2
from=$(date +%s.%N)
sleep "$seconds"
to=$(date +%s.%N)
kill -0 "$pid" 2>/dev/null || fail "fraymark ended: $(cat "$work/err")"
kill "$pid"
wait $tracer 2>/dev/null
# Each line: thread, time, call. A call resumed after a wait was counted when it began.
calls=$(awk -v from="$from" -v to="$to" '$2 >= from && $2 < to && $3 !~ /^<\.\.\./' \
  "$work/trace" | tee "$work/idle" | wc -l)
echo "${calls} system calls in ${seconds}s while idle"
head -20 "$work/idle"
[ "$calls" -le 10 ] || fail "the idle program woke up: ${calls} calls in ${seconds}s"
