#!/usr/bin/env bash
# Runs the real program with --serve-only on its fixed port. Where the machine allows it, the
# test runs in a private network namespace so that it never meets anything else on 8766.
set -u
program=$1
dist=$2
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; kill $holder 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work
mkdir -p "$XDG_DATA_HOME/Tolvane"
echo '{"version":1,"appearance":"dark"}' > "$XDG_DATA_HOME/Tolvane/appearance.json"
unset TOLVANE_APPEARANCE_FILE DISPLAY WAYLAND_DISPLAY
# No system bus, so no mDNS daemon: nothing is announced on the network.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus

# Port 8767 is held by someone else: the program runs on, and says why on standard error.
python3 -c 'import socket,sys,time
s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8767)); s.listen(); print("held", flush=True); time.sleep(600)' \
  >"$work/holder" &
holder=$!
for _ in $(seq 100); do grep -q held "$work/holder" 2>/dev/null && break; sleep 0.05; done

"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
[ "$(cat "$work/out")" = "Tolvane Fraymark ready at http://127.0.0.1:8766" ] ||
  fail "ready line: $(cat "$work/out") $(cat "$work/err")"

for _ in $(seq 100); do grep -q "Wi-Fi host failed" "$work/err" 2>/dev/null && break; sleep 0.05; done
grep -q "^Fraymark local Wi-Fi host failed: Address already in use$" "$work/err" ||
  fail "LAN port failure on standard error: $(cat "$work/err")"
kill $holder 2>/dev/null

page=$(curl -s http://127.0.0.1:8766/)
case "$page" in *'data-appearance="dark"'*) ;; *) fail "index page: $page" ;; esac
[ "$(curl -s http://127.0.0.1:8766/api/appearance)" = '{"appearance":"dark"}' ] ||
  fail "appearance answer"
foreign=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' -H 'Host: evil.example' \
  http://127.0.0.1:8766/api/appearance)
[ "$foreign" = "404 application/json; charset=utf-8" ] || fail "foreign host: $foreign"
encounters=$(curl -s http://127.0.0.1:8766/api/adventure/encounters)
[ "$encounters" = '{"commands":[]}' ] || fail "encounter list: $encounters"
party=$(curl -s http://127.0.0.1:8766/api/adventure/party)
[ "$party" = '{"requests":[]}' ] || fail "party list: $party"
options=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:8766/anything)
[ "$options" = "204" ] || fail "options: $options"

# The port is taken: the error goes to standard error, status 1, nothing on standard output.
"$program" --serve-only >"$work/out2" 2>"$work/err2"
status=$?
[ $status -eq 1 ] || fail "second instance exit status $status"
[ ! -s "$work/out2" ] || fail "second instance wrote to standard output"
grep -q "Address already in use" "$work/err2" || fail "second instance error: $(cat "$work/err2")"

# A restart right after a quit binds again although old connections sit in TIME_WAIT.
kill $pid; wait $pid 2>/dev/null
"$program" --serve-only >"$work/out3" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out3" 2>/dev/null && break; sleep 0.05; done
grep -q "ready at" "$work/out3" || fail "restart: $(cat "$work/out3")"
echo "serve-only: 1 passed, 0 failed"
