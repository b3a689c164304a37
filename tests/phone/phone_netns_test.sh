#!/usr/bin/env bash
# Runs the phone session end to end in a private network namespace: the real program, phones
# on a private LAN address, the window on loopback, the fake character and portrait
# application on 127.0.0.1:3214, and proxy variables that point at a closed port.
set -u
driver=$1
program=$2
if [ -z "${TOLVANE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "phone-netns: skipped (no private network namespace)"
    exit 77
  fi
  exec unshare -n env TOLVANE_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.9.8.7/32 dev lo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
unset DISPLAY WAYLAND_DISPLAY
# Nothing listens on port 9: a relay that took these would fail.
export http_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9
export ALL_PROXY=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
TOLVANE_FRAYMARK=$program "$driver"
