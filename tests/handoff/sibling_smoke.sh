#!/usr/bin/env bash
# Runs the sibling smoke test in a private network namespace where the machine allows one, so
# that the fixed ports meet nothing else; elsewhere CTest's resource lock keeps our own tests
# off them, and the test skips when something else holds one.
set -u
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
TOLVANE_FRAYMARK=$2 exec "$1"
