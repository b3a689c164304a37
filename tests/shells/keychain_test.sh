#!/usr/bin/env bash
# "tolvane-lyrrow --keychain-read" against a real Secret Service: gnome-keyring in a D-Bus
# session of its own, the item stored with secret-tool, the mode run with the bare
# environment the voice server gives it. Then the session bus found at /run/user/<uid>/bus,
# in a mount namespace of its own.
#   keychain_test.sh <tolvane-lyrrow>
set -u
lyrrow=$1
for tool in dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing"
    exit 77
  fi
done
key=$'sk-test-\xc3\xa9-key\n'  # stored with its line end, which must come back

# The part that runs inside a session: $1 names the checks to run.
if [ "${TOLVANE_KEYCHAIN_PART:-}" != "" ]; then
  export HOME=$work/$TOLVANE_KEYCHAIN_PART XDG_RUNTIME_DIR=$work/$TOLVANE_KEYCHAIN_PART/run
  export XDG_DATA_HOME=$HOME/data
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  failures=0
  fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
  eval "$(echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
  # Until the daemon owns its name, a request would have the bus start a second, locked one.
  owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true
  }
  for _ in $(seq 100); do owned && break; sleep 0.1; done
  owned || fail "the keyring daemon did not appear on the bus"
  store() {
    printf '%s' "$key" | secret-tool store --label="OpenAI API key" \
      service com.tolvane.settings.openai account "OpenAI API key"
  }
  # bare [args...]: the mode with only what the voice server passes, and the bus.
  bare() {
    env -i PATH=/usr/bin:/bin HOME="$HOME" MURMUREL_NATIVE="$lyrrow" ASAN_OPTIONS="$ASAN_OPTIONS" \
      ${bus:+DBUS_SESSION_BUS_ADDRESS=$bus} "$lyrrow" "$@"
  }
  # expect <name> <status> <stdout file> <stderr text> -- <command...>
  expect() {
    local name=$1 status=$2 out=$3 err=$4
    shift 5
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ $got -eq "$status" ] || fail "$name: status $got"
    cmp -s "$work/out" "$out" || fail "$name: standard output $(od -c "$work/out" | head -3)"
    [ "$(cat "$work/err")" = "$err" ] || fail "$name: standard error $(cat "$work/err")"
  }
  : >"$work/empty"
  case $TOLVANE_KEYCHAIN_PART in
    session)
      bus=$DBUS_SESSION_BUS_ADDRESS
      store || fail "secret-tool could not store the key"
      expect "key" 0 "$work/expected" "" -- bare --keychain-read
      expect "later arguments" 0 "$work/expected" "" -- bare --keychain-read --verbose x
      expect "switch elsewhere" 1 "$work/empty" "" -- bash -c '"$0" x --keychain-read 2>/dev/null' "$lyrrow"
      "$lyrrow" --keychain-read >&- 2>/dev/null
      [ $? -eq 1 ] || fail "closed standard output: not status 1"
      bus=unix:path=$work/no-such-bus
      expect "no service" 1 "$work/empty" "Keychain operation failed." -- bare --keychain-read
      bus=$DBUS_SESSION_BUS_ADDRESS
      gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.Lock '["/org/freedesktop/secrets/collection/login"]' \
        >/dev/null || fail "could not lock the keyring"
      # Unlocking needs a prompt that no one can answer here: the item stays locked.
      expect "locked" 1 "$work/empty" "Keychain operation failed." -- bare --keychain-read
      ;;
    no-item)
      bus=$DBUS_SESSION_BUS_ADDRESS
      expect "no item" 0 "$work/empty" "" -- bare --keychain-read
      ;;
    user-bus)
      store || fail "secret-tool could not store the key"
      bus=
      expect "user bus" 0 "$work/expected" "" -- bare --keychain-read
      ;;
  esac
  [ $failures -eq 0 ]
  exit
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
work=$(mktemp -d)
export work
trap 'rm -rf "$work"' EXIT
printf '%s' "$key" >"$work/expected"
# The daemons' chatter stays out of the way.
quiet() { grep -v '^dbus-daemon\|gcr-prompter\|cannot open display\|^\*\* Message\|^discover_other\|^$'; }

status=0
for part in session no-item; do
  echo "== $part, in a session of its own"
  TOLVANE_KEYCHAIN_PART=$part dbus-run-session -- "$0" "$@" 2>&1 | quiet
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done

echo "== the user's bus at /run/user/$(id -u)/bus"
if unshare -m --propagation private true 2>/dev/null; then
  unshare -m --propagation private bash -c '
    mount -t tmpfs tmpfs /run || exit 1
    folder=/run/user/$(id -u)
    mkdir -p "$folder" && chmod 700 "$folder"
    dbus-daemon --session --address="unix:path=$folder/bus" --fork --print-pid >"'"$work"'/bus.pid" ||
      exit 1
    DBUS_SESSION_BUS_ADDRESS=unix:path=$folder/bus TOLVANE_KEYCHAIN_PART=user-bus "$0" "$@"
    result=$?
    kill "$(cat "'"$work"'/bus.pid")"
    exit $result' "$0" "$@" 2>&1 | quiet
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
else
  echo "SKIP: no mount namespace here for the user's bus"
fi
[ $status -eq 0 ] && echo "keychain-read mode: passed"
exit $status
