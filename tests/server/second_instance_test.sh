#!/usr/bin/env bash
# A second fraymark --serve-only, started while the first runs, finds port 8766 taken before it
# touches the support folder: every file and leftover temporary file keeps its bytes and its
# modification time, and the second copy says why on standard error and ends with status 1.
# Where the machine allows it, the test runs in a private network namespace.
set -u
program=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work
unset TOLVANE_APPEARANCE_FILE DISPLAY WAYLAND_DISPLAY
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
support=$XDG_DATA_HOME/Dunmarrow/Fraymark

"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q "ready at" "$work/out" || fail "first instance: $(cat "$work/out" "$work/err")"

# What a second copy would load, prune or clean up if it went ahead: leftovers of interrupted
# writes of every file, a device unseen for decades, a dataset identifier that is not one.
id=0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9
for name in mobile-session.json ostrel-encounters.json settings-grant.json settings-dataset-id \
            display-devices.json display-settings.json; do
  echo leftover >"$support/.$name.$id.tmp"
done
printf '%s' '{"version":1,"devices":[{"id":"d1","scope":"fraymark.player-view","name":"Tab",'\
'"platform":"ios","appVersion":"1.0","tokenHash":"'"$(printf 'a%.0s' $(seq 64))"'",'\
'"approved":true,"createdAt":1,"lastSeenAt":1}],"revoked":[]}' >"$support/display-devices.json"
printf 'not an identifier' >"$support/settings-dataset-id"
# Modification times a rewrite could not keep by chance.
find "$support" -exec touch -h -d '2001-02-03 04:05:06.789' {} +

snapshot() {
  (cd "$support" && find . -printf '%p %y %m %s %T@\n' | sort &&
     find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
snapshot >"$work/before"

"$program" --serve-only >"$work/out2" 2>"$work/err2"
status=$?
[ $status -eq 1 ] || fail "second instance exit status $status"
[ ! -s "$work/out2" ] || fail "second instance wrote to standard output: $(cat "$work/out2")"
[ "$(cat "$work/err2")" = "Address already in use" ] ||
  fail "second instance error: $(cat "$work/err2")"

snapshot >"$work/after"
diff "$work/before" "$work/after" >"$work/changes" ||
  fail "the second instance changed the support folder: $(cat "$work/changes")"
kill -0 $pid 2>/dev/null || fail "the first instance ended"
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8766/api/appearance)" = 200 ] ||
  fail "the first instance no longer answers"
echo "second instance: 1 passed, 0 failed"
