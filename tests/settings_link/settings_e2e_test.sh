#!/usr/bin/env bash
# The Settings link of the real program on its fixed port, driven as Settings and as the game
# master's page. Where the machine allows it, in a private network namespace.
set -u
program=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/settings_e2e.py" "$program" "$work"
