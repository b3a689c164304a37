#!/usr/bin/env bash
# Tolvane Mirelot and Tolvane Pellucar end to end, installed into a temporary prefix with
# the fixture resources, on a virtual display with a D-Bus session of their own, in a private
# network namespace where the machine allows one (their ports are fixed).
#   shells_test.sh <cmake> <build folder> <output folder> <close_window helper>
set -u
. "$(dirname "$0")/../support/display_e2e.sh"
if ! enterPrivateDisplay "$@"; then
  echo "SKIP: no display for the companion shells"
  exit 77
fi

cmake=$1 build=$2 out=$3 closer=$4
work=$(mktemp -d)
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  cp "$work"/*.log "$out"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
privateHome "$work"
mkdir -p "$out"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
mirelot=$prefix/bin/tolvane-mirelot pellucar=$prefix/bin/tolvane-pellucar
mkdir -p "$work/mirelot" "$work/pellucar"

# The fixture server's pid from its log.
serverPid() { sed -n 's/^[0-9]* start pid=\([0-9]*\) .*/\1/p' "$1" | tail -1; }
stamp() { grep -m1 " $2\$" "$1" | cut -d' ' -f1; }
# True when a thread of the process waits in fcntl, as the start-up lock's worker does.
case $(uname -m) in aarch64) fcntlCall=25 ;; *) fcntlCall=72 ;; esac
waitsForLock() {
  local t
  for t in /proc/"$1"/task/*; do
    [ "$(cut -d' ' -f1 "$t/syscall" 2>/dev/null)" = "$fcntlCall" ] && return 0
  done
  return 1
}
# The visible windows of one process with a title.
windowsOf() { xdotool search --onlyvisible --pid "$1" --name "$2" 2>/dev/null; }
windowCount() { [ "$(windowsOf "$1" "$2" | wc -l)" -eq "$3" ]; }
envOf() {
  sed -n 's/^[0-9]* env //p' "$1" | tail -1 |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))'
}
expectEnv() {
  local want
  want=$(python3 -c 'import json,sys; print(json.dumps(dict(a.split("=",1) for a in sys.argv[1:]), sort_keys=True))' "${@:2}")
  [ "$(envOf "$1")" = "$want" ] || fail "environment of $1: $(envOf "$1"), wanted $want"
}

echo "== a runtime that never answers ends in the time-out alert (runs meanwhile)"
mkdir -p "$work/timeout"
echo never-ready >"$work/timeout/pellucar-behaviour"
start "$work/timeout.log" dbus-run-session -- env XDG_CACHE_HOME="$work/timeout-cache" \
  PELLUCAR_DATA_DIR="$work/timeout" "$pellucar"
timeoutPid=$started

echo "== an empty window until the token, while the lock holds Pellucar back"
printf 'wait-for %s\nslow-exit\n' "$work/go" >"$work/mirelot/mirelot-behaviour"
echo '{"version":1,"appearance":"dark"}' >"$work/appearance.json"
start "$work/mirelot.log" env FOO=bar TOLVANE_APPEARANCE_FILE="$work/appearance.json" \
  MIRELOT_DATA_DIR="$work/mirelot" "$mirelot"
mirelotPid=$started
waitFor 60 grep -q " listening$" "$work/mirelot/mirelot-server.log" ||
  fail "Mirelot's runtime did not start: $(cat "$work/mirelot.log")"
waitFor 30 windowCount "$mirelotPid" "^Tolvane Mirelot$" 1 || fail "no Mirelot window"
start "$work/pellucar.log" env PELLUCAR_DATA_DIR="$work/pellucar" "$pellucar"
pellucarPid=$started
waitFor 60 windowCount "$pellucarPid" "^Tolvane Pellucar$" 1 || fail "no Pellucar window"
waitFor 30 waitsForLock "$pellucarPid" || fail "Pellucar does not wait for the lock"
[ -e "$work/pellucar/pellucar-server.log" ] && fail "Pellucar started its runtime under the lock"
grep -q "Page loaded" "$work/mirelot.log" && fail "a page was loaded before the token"
import -window root "$out/shells-waiting.png" || fail "no screenshot"

touch "$work/go"
waitFor 60 grep -qx "Page loaded: http://127.0.0.1:3218/" "$work/mirelot.log" ||
  fail "Mirelot's page did not load: $(cat "$work/mirelot.log")"
grep -qx "[0-9]* request GET /" "$work/mirelot/mirelot-server.log" || fail "no request for the page"
waitFor 60 grep -qx "Page loaded: http://127.0.0.1:3219/" "$work/pellucar.log" ||
  fail "Pellucar's page did not load: $(cat "$work/pellucar.log")"
ready=$(stamp "$work/mirelot/mirelot-server.log" ready)
pellucarStart=$(sed -n 's/^\([0-9]*\) start .*/\1/p' "$work/pellucar/pellucar-server.log")
[ -n "$ready" ] && [ -n "$pellucarStart" ] && [ "$pellucarStart" -ge "$ready" ] ||
  fail "Pellucar's runtime started at $pellucarStart, Mirelot was ready at $ready"
expectEnv "$work/mirelot/mirelot-server.log" PATH=/usr/bin:/bin HOME="$HOME" \
  MIRELOT_NATIVE="$mirelot" MIRELOT_DATA_DIR="$work/mirelot" \
  TOLVANE_APPEARANCE_FILE="$work/appearance.json"
expectEnv "$work/pellucar/pellucar-server.log" PATH=/usr/bin:/bin HOME="$HOME" \
  PELLUCAR_NATIVE="$pellucar" PELLUCAR_DATA_DIR="$work/pellucar"
# The page gets the whole first-start area; the menu bar comes on top of it.
grep -qx "[0-9]* report size 1200x860" "$work/mirelot/mirelot-server.log" ||
  fail "Mirelot's page has $(sed -n 's/^[0-9]* report size //p' "$work/mirelot/mirelot-server.log")"
window=$(windowsOf "$mirelotPid" "^Tolvane Mirelot$" | head -1)
geometry=$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: //p')
[ "${geometry%x*}" = 1200 ] && [ "${geometry#*x}" -gt 860 ] || fail "Mirelot's window is $geometry"
grep -qx "Appearance: dark" "$work/mirelot.log" || fail "the appearance file was not applied"
import -window root "$out/shells-ready.png" || fail "no screenshot"

# A second start hands over to the running program and ends.
"$mirelot" >"$work/second.log" 2>&1 || fail "second start: $(cat "$work/second.log")"
countIs "^Tolvane Mirelot$" 1 || fail "a second start made a second window"
windowCount "$mirelotPid" "^Tolvane Mirelot$" 1 || fail "the first program lost its window"
[ -e "$work/mirelot/mirelot-server.log" ] &&
  [ "$(grep -c ' start pid=' "$work/mirelot/mirelot-server.log")" -eq 1 ] ||
  fail "a second start started a second runtime"

echo "== Quit closes the runtime's input, then signals it once, and it ends by itself"
server=$(serverPid "$work/mirelot/mirelot-server.log")
gdbus call --session --dest com.tolvane.mirelot --object-path /com/tolvane/mirelot \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null || fail "quit action"
waitFor 30 ended "$mirelotPid" || fail "Mirelot did not end after Quit"
wait "$mirelotPid"
status=$?
[ $status -eq 0 ] || fail "exit status $status after Quit"
waitFor 10 ended "$server" || fail "the runtime outlived Quit"
# The runtime takes its time to end and outlives its shell: the shell's end adds no signal.
seen=$(cut -d' ' -f2- "$work/mirelot/mirelot-server.log" | grep -e "^stdin end$" -e "^signal " |
  tr '\n' '|')
[ "$seen" = "stdin end|signal SIGTERM|" ] || fail "runtime saw: $seen"

echo "== a killed shell leaves no runtime behind, signalled once"
server=$(serverPid "$work/pellucar/pellucar-server.log")
kill -9 "$pellucarPid"
waitFor 5 ended "$server" || fail "Pellucar's runtime outlived its killed shell"
listening 3219 && fail "3219 still open after the shell was killed"
seen=$(cut -d' ' -f2- "$work/pellucar/pellucar-server.log" | grep "^signal " | tr '\n' '|')
[ "$seen" = "signal SIGTERM after its shell ended|" ] || fail "Pellucar's runtime saw: $seen"

echo "== closing the window quits"
rm -f "$work/mirelot/mirelot-behaviour"
start "$work/close.log" env MIRELOT_DATA_DIR="$work/mirelot" "$mirelot"
pid=$started
waitFor 60 grep -qx "Page loaded: http://127.0.0.1:3218/" "$work/close.log" ||
  fail "no page: $(cat "$work/close.log")"
"$closer" "$(windowsOf "$pid" "^Tolvane Mirelot$" | head -1)"
waitFor 30 ended "$pid" || fail "closing the window did not quit"

echo "== each failure ends in its alert, and Return ends the program"
alertCase() {  # <name> <expected alert line, as a prefix> <command...>
  local name=$1 line=$2 log=$work/$1.log
  shift 2
  start "$log" "$@"
  local pid=$started
  waitFor 60 grep -qF "Alert: Tolvane Mirelot could not continue | $line" "$log" ||
    { fail "$name: no alert: $(cat "$log")"; return; }
  waitFor 10 countIs "Tolvane Mirelot could not continue" 1 || fail "$name: the alert is not shown"
  [ "$name" = "exit-before-ready" ] && import -window root "$out/shells-alert.png"
  waitFor 20 answerAlert "Tolvane Mirelot could not continue" || fail "$name: could not answer"
  waitFor 30 ended "$pid" || fail "$name: did not end after the alert"
  [ "$(grep -c "^Alert: " "$log")" -eq 1 ] || fail "$name: more than one alert"
}
echo exit-before-ready >"$work/mirelot/mirelot-behaviour"
alertCase exit-before-ready "The local library server could not start. Quit any other copy of Tolvane Mirelot, then try again." \
  env MIRELOT_DATA_DIR="$work/mirelot" "$mirelot"
rm -f "$work/mirelot/mirelot-behaviour"
# The runtime ends after the token.
(waitFor 60 grep -q "Page loaded" "$work/stopped.log" &&
   kill "$(serverPid "$work/mirelot/mirelot-server.log")") &
alertCase stopped "The local library server stopped. Reopen Tolvane Mirelot to continue." \
  env MIRELOT_DATA_DIR="$work/mirelot" "$mirelot"
mkdir -p "$work/bare/bin"
cp "$mirelot" "$work/bare/bin/"
alertCase no-resources "The app’s resources are missing." "$work/bare/bin/tolvane-mirelot"
mkdir -p "$work/noruntime/bin" "$work/noruntime/share"
cp "$mirelot" "$work/noruntime/bin/"
cp -r "$prefix/share/tolvane-mirelot" "$work/noruntime/share/"
rm "$work/noruntime/share/tolvane-mirelot/runtime/node"
alertCase no-runtime "The bundled runtime could not start: " "$work/noruntime/bin/tolvane-mirelot"
mkdir -p "$work/badcache"
touch "$work/badcache/Tolvane"
alertCase no-lock "Local service startup could not be coordinated: The folder “$work/badcache/Tolvane” could not be created: Not a directory" \
  env XDG_CACHE_HOME="$work/badcache" "$mirelot"

echo "== the time-out alert"
waitFor 60 grep -qxF "Alert: Tolvane Pellucar could not continue | The local library server took too long to start. Reopen Tolvane Pellucar to try again." \
  "$work/timeout.log" || fail "no time-out alert: $(cat "$work/timeout.log")"
waitFor 20 answerAlert "Tolvane Pellucar could not continue" || fail "could not answer the time-out"
waitFor 30 ended "$timeoutPid" || fail "did not end after the time-out alert"
server=$(serverPid "$work/timeout/pellucar-server.log")
waitFor 10 ended "$server" || fail "the silent runtime outlived its shell"

if [ $failures -eq 0 ]; then echo "companion shells: passed"; else exit 1; fi
