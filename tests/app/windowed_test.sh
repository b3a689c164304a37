#!/usr/bin/env bash
# The windowed program end to end on a virtual display with its own D-Bus session, in a
# private network namespace where the machine allows one (entered first: the display's and
# the bus's abstract sockets belong to it).
#   windowed_test.sh <fraymark> <fixture folder> <output folder> <close_window helper>
set -u
. "$(dirname "$0")/../support/display_e2e.sh"
if ! enterPrivateDisplay "$@"; then
  echo "SKIP: no display for the windowed program"
  exit 77
fi

program=$1 fixtures=$2 out=$3 closer=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # The programs' logs stay beside the screenshot.
  cp "$work"/*.log "$out"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
       XDG_CONFIG_HOME=$work/home/config
# No system bus: nothing is announced on a real network and no sleep inhibitor is taken.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
mkdir -p "$HOME" "$out"
unset TOLVANE_APPEARANCE_FILE

# A copy of the program beside a web folder of its own: $1 the copy's folder, $2 the files.
install() {
  mkdir -p "$1/dist"
  cp "$program" "$1/fraymark"
  cp "$(dirname "$program")/fraymark-windowed" "$1/fraymark-windowed"
  cp -r "$2"/. "$1/dist/"
}

echo "== the game master's and player windows"
install "$work/main" "$fixtures/dist"
cp "$fixtures/tolvane-dravell" "$work/main/"
echo '{"version":1,"appearance":"dark"}' >"$work/appearance.json"
log=$work/main.log
TOLVANE_APPEARANCE_FILE=$work/appearance.json "$work/main/fraymark" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
waitFor 90 grep -qx "Page loaded: http://127.0.0.1:8766/" "$log" ||
  fail "the game master's page never loaded: $(cat "$log")"
gm=$(visible "Game Master" | head -1)
[ -n "$gm" ] || fail "no game master's window"
name=$(xdotool getwindowname "$gm" 2>/dev/null)
[ "$name" = "Tolvane Fraymark — Game Master" ] || fail "title: $name"
# The page gets the whole area of the window's table at first start; the menu bar comes on
# top of it.
innerSize() {
  sed -n "s|^Window not opened for http://localhost:8766/?inner=\([0-9x]*\)&view=$1\$|\1|p" "$log"
}
sizesReported() { [ "$(innerSize "$1" | wc -l)" -ge "$2" ]; }
waitFor 30 sizesReported gm 1 || fail "the game master's page reported no size"
[ "$(innerSize gm)" = "1400x850" ] || fail "the game master's page is $(innerSize gm)"
geometry=$(xdotool getwindowgeometry "$gm" 2>/dev/null | sed -n 's/.*Geometry: //p')
[ "${geometry%x*}" = 1400 ] && [ "${geometry#*x}" -gt 850 ] ||
  fail "game master's window is $geometry"
# The page begins the activity only after its embedded frame has sent its messages.
waitFor 30 grep -qF "Activity begun: Fraymark is following a fight and rolls from Dravell and players' phones" \
  "$log" || fail "gmActivity true did not begin the activity"
grep -qx "Appearance: dark" "$log" || fail "the appearance file was not applied"
waitFor 10 test -e "$work/main/dravell-started" || fail "openDravell did not start Dravell"
grep -qF "Alert: Open Tolvane Dravell" "$log" && fail "Dravell alert although it started"
sleep 1.5
countIs "Player Display" 0 || fail "a message from the embedded frame opened the player window"
waitFor 10 grep -qF "Window not opened for http://localhost:8766/?view=player" "$log" ||
  fail "window.open to another host was not refused"

waitFor 30 countIs "Player Display" 1 || fail "openPlayer opened no player window"
# window.open replaces the player window with one whose page WebKit loads.
loadedAfterOpen() {
  sed -n '/^Player window opened for http:\/\/127.0.0.1:8766\/?view=player$/,$p' "$log" |
    grep -qx "Page loaded: http://127.0.0.1:8766/?view=player"
}
waitFor 30 loadedAfterOpen || fail "window.open did not load the player page"
# The player window window.open made (the one the message opened may have gone before its
# page loaded).
waitFor 10 sizesReported player 1 || fail "the player's page reported no size"
[ "$(innerSize player | sort -u)" = "1100x850" ] ||
  fail "the player pages are $(innerSize player | tr '\n' ' ')"
sleep 1
countIs "Player Display" 1 || fail "$(count "Player Display") player windows"
grep -qx "Activity ended" "$log" || fail "gmActivity false did not end the activity"
import -window root "$out/windowed-program.png" || fail "no screenshot"

# Closing only hides the game master's window; starting the program again shows it with
# the page as it was (its counter ran on, and it was not loaded again).
"$closer" "$gm"
waitFor 10 countIs "Game Master" 0 || fail "closing did not hide the game master's window"
sleep 1
"$work/main/fraymark" >"$work/second.log" 2>&1 || fail "second start: $(cat "$work/second.log")"
waitFor 10 countIs "Game Master" 1 || fail "reopening did not show the game master's window"
[ "$(visible "Game Master" | head -1)" = "$gm" ] || fail "reopening made a new window"
waitFor 10 linesAtLeast "$log" "Activity begun" 2 || fail "the page was not kept running"
[ "$(grep -cx "Page loaded: http://127.0.0.1:8766/" "$log")" -eq 1 ] ||
  fail "the game master's page was loaded again"

listening 8766 || fail "8766 not open while running"
# The LAN listener may be absent from this build; when it runs, Quit must close it too.
listening 8767 || echo "note: no LAN listener on 8767 in this build"
gdbus call --session --dest com.tolvane.fraymark --object-path /com/tolvane/fraymark \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null || fail "quit action"
waitFor 30 bash -c "! kill -0 $pid" || fail "the program did not end after Quit"
wait "$pid"
status=$?
[ $status -eq 0 ] || fail "exit status $status after Quit"
listening 8766 && fail "8766 still open after Quit"
listening 8767 && fail "8767 still open after Quit"
tail -n 3 "$log" | tr '\n' '|' | grep -qF "Activity ended|Tolvane Fraymark ended|" ||
  fail "termination did not end the held activity first: $(tail -n 3 "$log")"

echo "== SIGTERM ends the program through the same steps"
log=$work/signal.log
"$work/main/fraymark" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
waitFor 60 grep -qx "Page loaded: http://127.0.0.1:8766/" "$log" || fail "no page: $(cat "$log")"
waitFor 30 grep -q "Activity begun" "$log" || fail "no activity to end"
kill -TERM "$pid"
waitFor 30 bash -c "! kill -0 $pid" || fail "SIGTERM did not end the program"
wait "$pid"
status=$?
[ $status -eq 0 ] || fail "exit status $status after SIGTERM"
tail -n 3 "$log" | tr '\n' '|' | grep -qF "Activity ended|Tolvane Fraymark ended|" ||
  fail "SIGTERM skipped the termination steps: $(tail -n 3 "$log")"
listening 8766 && fail "8766 still open after SIGTERM"

echo "== port 8766 already taken"
"$work/main/fraymark" --serve-only >"$work/holder.log" 2>&1 &
holder=$!
pids+=("$holder")
waitFor 30 listening 8766 || fail "the holder did not start"
log=$work/taken.log
"$work/main/fraymark" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
alert='Alert: Tolvane Fraymark could not launch | Could not start the local server. Another app may be using port 8766. Quit any existing Tolvane Fraymark launcher and try again.\n\n'
waitFor 60 grep -qF "$alert" "$log" || fail "no server alert: $(cat "$log")"
waitFor 10 countIs "could not launch" 1 || fail "the alert is not shown"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "ended before the alert was answered"
countIs "Game Master" 0 || fail "a window opened although the server failed"
waitFor 20 answerAlert "could not launch" || fail "could not answer the alert"
waitFor 30 bash -c "! kill -0 $pid" || fail "did not end after the alert"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

echo "== web folder without its index page"
mkdir -p "$work/bare"
cp "$fixtures/dist/header-mark.png" "$work/bare/"
install "$work/broken" "$work/bare"
log=$work/broken.log
"$work/broken/fraymark" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
waitFor 60 grep -qxF "Alert: Tolvane Fraymark could not launch | The app's files are missing. Rebuild the launcher." \
  "$log" || fail "no launch alert: $(cat "$log")"
waitFor 10 countIs "could not launch" 1 || fail "the launch alert is not shown"
listening 8766 && fail "8766 opened without the web interface"
grep -q "Local server" "$log" && fail "the server was started"
waitFor 20 answerAlert "could not launch" || fail "could not answer the launch alert"
waitFor 30 bash -c "! kill -0 $pid" || fail "did not end after the launch alert"

# A signal ends the program even while an alert waits for an answer.
"$work/broken/fraymark" >"$work/broken-signal.log" 2>&1 &
pid=$!
pids+=("$pid")
waitFor 60 countIs "could not launch" 1 || fail "the launch alert is not shown again"
kill -TERM "$pid"
waitFor 30 bash -c "! kill -0 $pid" || fail "SIGTERM did not end the program during an alert"

if [ $failures -eq 0 ]; then echo "windowed program: passed"; else exit 1; fi
