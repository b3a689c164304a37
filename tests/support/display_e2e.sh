# Shared by the end-to-end scripts of the desktop programs; sourced, not run.
#
# enterPrivateDisplay "$@": re-runs the calling script in a private network namespace where
# the machine allows one (entered first: the display's and the bus's abstract sockets belong
# to it), then on a virtual display with a D-Bus session of its own. Returns false when no
# display could be had, after saying so.
enterPrivateDisplay() {
  if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
     unshare -n true 2>/dev/null; then
    exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  if [ -z "${TOLVANE_ON_DISPLAY:-}" ]; then
    export TOLVANE_ON_DISPLAY=1
    exec "$(dirname "${BASH_SOURCE[0]}")/../desktop/with_display.sh" "$0" "$@"
  fi
  [ -n "${DISPLAY:-}" ]
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# waitFor <seconds> <command...>: true once the command succeeds.
waitFor() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null; }
count() { visible "$1" | wc -l; }
countIs() { [ "$(count "$1")" -eq "$2" ]; }
linesAtLeast() { [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]; }
listening() { ss -ltnH "sport = :$1" | grep -q .; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# Focuses the alert titled $1 and presses Return on it.
answerAlert() {
  local dialog
  dialog=$(visible "$1" | head -1)
  [ -n "$dialog" ] || return 1
  xdotool windowfocus --sync "$dialog" && xdotool key Return
}
# The save chooser of a download. saveAs <path>: answers it with a full path; saveAs "":
# cancels it.
noChooser() { ! visible "^Save$" >/dev/null; }
saveAs() {
  local dialog
  waitFor 20 visible "^Save$" || return 1
  dialog=$(visible "^Save$" | head -1)
  xdotool windowfocus --sync "$dialog" || return 1
  if [ -z "$1" ]; then
    xdotool key Escape
  else
    xdotool key ctrl+a && xdotool type "$1" && xdotool key Return
  fi
}

# privateHome <folder>: HOME and the XDG folders inside <folder>, no system bus, and none of
# the caller's appearance or data-folder settings.
privateHome() {
  export HOME=$1/home XDG_DATA_HOME=$1/home/data XDG_CACHE_HOME=$1/home/cache \
         XDG_CONFIG_HOME=$1/home/config DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/no-system-bus
  unset TOLVANE_APPEARANCE_FILE MIRELOT_DATA_DIR PELLUCAR_DATA_DIR
  mkdir -p "$HOME"
}
# start <log> <command...>: runs a program in the background, its output in <log>; its pid is
# in $started and is added to $pids, which the caller's cleanup ends.
pids=()
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}
