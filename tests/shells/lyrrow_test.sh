#!/usr/bin/env bash
# Tolvane Lyrrow end to end, installed into a temporary prefix with the fixture resources:
# its voice server started without the lock and shown once, the key read by the server
# through "$MURMUREL_NATIVE --keychain-read" from a keyring on the user's bus at
# /run/user/<uid>/bus (in a mount namespace of its own), the microphone asked for only by its
# own page's main frame (a PulseAudio null source gives WebKit a microphone), the page's file
# inputs cancelled, audio saved under its own name with its own failure alert, and closing
# the window ending the program.
#   lyrrow_test.sh <cmake> <build folder> <output folder> <close_window helper>
set -u
if [ -z "${TOLVANE_IN_MOUNTNS:-}" ] && command -v unshare >/dev/null &&
   unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private env TOLVANE_IN_MOUNTNS=1 "$0" "$@"
fi
. "$(dirname "$0")/../support/display_e2e.sh"
if ! enterPrivateDisplay "$@"; then
  echo "SKIP: no display for Tolvane Lyrrow"
  exit 77
fi

cmake=$1 build=$2 out=$3 closer=$4
work=$(mktemp -d)
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  for log in "$work"/*.log "$HOME"/*.log; do cp "$log" "$out/lyrrow-$(basename "$log")" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
privateHome "$work"
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$out" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
server=$HOME/lyrrow-server.log
serverSaw() { grep -q " $1\$" "$server"; }
pageDoes() { echo "$1" >>"$HOME/lyrrow-commands"; }
echo token-twice >"$HOME/lyrrow-behaviour"

# The user's bus with an unlocked keyring holding the key, where the key reader looks.
keyed=false
if [ -n "${TOLVANE_IN_MOUNTNS:-}" ] && command -v gnome-keyring-daemon >/dev/null &&
   command -v secret-tool >/dev/null && mount -t tmpfs tmpfs /run 2>/dev/null; then
  bus=/run/user/$(id -u)
  mkdir -p "$bus" && chmod 700 "$bus"
  start "$work/bus.log" dbus-daemon --session --nofork --address="unix:path=$bus/bus"
  waitFor 20 test -S "$bus/bus" || fail "no user bus"
  (
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$bus/bus XDG_RUNTIME_DIR=$bus
    eval "$(echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
    owned() {
      gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
    }
    waitFor 20 owned
    printf 'sk-voice-key\n' | secret-tool store --label="OpenAI API key" \
      service com.tolvane.settings.openai account "OpenAI API key"
  ) >"$work/keyring.log" 2>&1 || fail "could not store the key: $(cat "$work/keyring.log")"
  echo read-key >>"$HOME/lyrrow-behaviour"
  keyed=true
else
  echo "SKIP: no mount namespace for the user's bus; the key is not read"
fi

# A microphone for WebKit: a PulseAudio null source.
microphone=false
if command -v pulseaudio >/dev/null; then
  start "$work/pulse.log" pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no \
    -L module-native-protocol-unix -L "module-null-source source_name=microphone"
  waitFor 20 test -S "$XDG_RUNTIME_DIR/pulse/native" && microphone=true
fi
$microphone || echo "SKIP: no PulseAudio here; the microphone prompt is not checked"

echo "== the voice server, without the lock, shown once"
start "$work/lyrrow.log" "$prefix/bin/tolvane-lyrrow"
lyrrow=$started
waitFor 60 grep -qx "Page loaded: http://127.0.0.1:3211/" "$work/lyrrow.log" ||
  fail "no page: $(cat "$work/lyrrow.log")"
grep -qx "Activity begun: Lyrrow reads aloud for Ostrel in the background" "$work/lyrrow.log" ||
  fail "no background activity"
[ "$(grep -c " request GET /$" "$server")" -eq 1 ] || fail "the token printed twice loaded twice"
[ -e "$XDG_CACHE_HOME/Tolvane/local-service-startup.lock" ] && fail "the voice shell took the lock"
expected=$(python3 -c 'import json,sys; print(json.dumps({"PATH":"/usr/bin:/bin","HOME":sys.argv[1],"MURMUREL_NATIVE":sys.argv[2]}, sort_keys=True))' \
  "$HOME" "$prefix/bin/tolvane-lyrrow")
actual=$(sed -n 's/^[0-9]* env //p' "$server" | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))')
[ "$actual" = "$expected" ] || fail "environment $actual"
if $keyed; then
  waitFor 20 serverSaw 'key "sk-voice-key\\n" status=0' ||
    fail "the server did not get the key: $(grep ' key ' "$server")"
fi

echo "== the microphone: asked for the own page, refused for the rest"
if $microphone; then
  pageDoes microphone
  waitFor 30 grep -qF "Alert: Allow Tolvane Lyrrow to use the microphone? | " "$work/lyrrow.log" ||
    fail "no microphone prompt"
  waitFor 10 visible "use the microphone" || fail "the prompt is not shown"
  import -window root "$out/lyrrow-microphone.png"
  answerAlert "use the microphone"  # Return: Allow
  waitFor 20 serverSaw "report microphone allowed" ||
    fail "the microphone was not given: $(grep report "$server")"
fi
pageDoes camera
waitFor 20 grep -q " report camera " "$server" || fail "no answer to the camera request"
pageDoes frame
waitFor 20 serverSaw "report frame microphone NotAllowedError" ||
  fail "the embedded frame was not refused: $(grep report "$server")"
pageDoes confirm
waitFor 20 serverSaw "report confirm false" || fail "the page's confirm did not answer false"
[ "$(grep -c "^Alert: " "$work/lyrrow.log")" -le 1 ] || fail "more than the microphone was asked"
serverSaw "report camera allowed" && fail "the camera was given"

echo "== a file input of the page is cancelled: no chooser, no file"
pageDoes picture
waitFor 20 serverSaw "report picture armed" || fail "the page's file input was not armed"
xdotool mousemove --window "$(xdotool search --onlyvisible --pid "$lyrrow" --name "^Tolvane Lyrrow$" | head -1)" \
  600 430 click 1
waitFor 20 serverSaw "report picture cancelled files 0" ||
  fail "the file input was not cancelled: $(grep ' report picture' "$server")"
visible "^Open$" >/dev/null && fail "a chooser opened for the file input"
grep -q " upload " "$server" && fail "the page got a file"

echo "== audio is saved under the proposed name; a failed save has its own alert"
# The server's export is offered as "export.json": the chooser proposes its own name instead,
# which Return keeps.
pageDoes "click local"
waitFor 20 visible "^Save$" || fail "no save chooser"
for _ in $(seq 5); do
  xdotool windowfocus --sync "$(visible "^Save$" | head -1)" 2>/dev/null && xdotool key Return
  waitFor 3 noChooser && break
done
# In the chooser's first folder, wherever the desktop has it.
savedAudio() { find "$HOME" -name murmurel.wav | grep .; }
waitFor 20 savedAudio || fail "nothing saved as murmurel.wav: $(ls -A "$HOME")"
[ "$(cat "$(savedAudio | head -1)" 2>/dev/null)" = '{"creatures":["goblin"]}' ] ||
  fail "murmurel.wav holds something else"
mkdir -p "$work/saved"
pageDoes "click broken"
saveAs "$work/saved/broken.wav" || fail "no save chooser for the broken download"
# Written to a hidden file beside the destination, named with a new upper-case UUID.
hidden() {
  ls -A "$work/saved" | grep -Eqx '\.murmurel-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.wav'
}
waitFor 20 hidden || fail "no hidden file while saving: $(ls -a "$work/saved")"
touch "$HOME/lyrrow-break"
waitFor 30 grep -qF "Alert: The audio could not be saved | " "$work/lyrrow.log" ||
  fail "no alert for audio broken off"
waitFor 10 visible "^The audio could not be saved$" || fail "the save alert is not shown"
import -window root "$out/lyrrow-save-failed.png"
answerAlert "^The audio could not be saved$" || fail "could not answer the save alert"
[ -z "$(ls -A "$work/saved")" ] || fail "files left after a failed save: $(ls -A "$work/saved")"

echo "== closing the window ends the program"
"$closer" "$(xdotool search --onlyvisible --pid "$lyrrow" --name "^Tolvane Lyrrow$" | head -1)"
waitFor 30 ended "$lyrrow" || fail "closing the window did not end Lyrrow"
waitFor 10 serverSaw "signal SIGTERM" || fail "the voice server was not ended"

if [ $failures -eq 0 ]; then echo "Tolvane Lyrrow: passed"; else exit 1; fi
