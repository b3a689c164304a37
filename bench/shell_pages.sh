#!/usr/bin/env bash
# Tolvane Mirelot's page, from the release build installed into a temporary prefix, on a
# virtual display, in a private network namespace where the machine allows one:
#  - a 256 MiB download saved through the page (from the save chooser's answer to the file in
#    place) against curl fetching the same address into the same folder, in the same run,
#    and the shell's resident memory before and after;
#  - 20 openings and closings of the rules window on a 300-page document: the shell's
#    resident memory after the 20th opening against after the 2nd.
#   shell_pages.sh <release fraymark>  (the build folder is found from it)
set -euo pipefail
fraymark=$1
build=$(cd "$(dirname "$fraymark")/../.." && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ -z "${TOLVANE_ON_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "skipped: no Xvfb"; exit 0; }
  export TOLVANE_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
closer=$build/tests/close_window
[ -f "$build/src/shells/tolvane-mirelot" ] && [ -x "$closer" ] ||
  { echo "skipped: no desktop programs built"; exit 0; }
bytes=$((256 * 1024 * 1024))
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
       XDG_CONFIG_HOME=$work/home/config DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$HOME" "$work/data" "$work/saved"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
rules=$work/prefix/share/tolvane-mirelot/suite/docs/rules/dnd-5.1/SRD_CC_v5.1.pdf
python3 "$source_dir/resources/shells/make_pdf.py" "$rules" 300 "SRD 5.1"

MIRELOT_DATA_DIR=$work/data "$work/prefix/bin/tolvane-mirelot" >"$work/shell.log" 2>&1 &
pid=$!
waitFor() {  # <seconds> <command...>
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -lt "$until" ] || return 1; sleep 0.02; done
}
waitFor 60 grep -q "Page loaded" "$work/shell.log" || { echo "no page: $(cat "$work/shell.log")"; exit 1; }
sleep 1  # let the web process settle before the baseline
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
now() { date +%s.%N; }
page() { echo "$1" >>"$work/data/mirelot-commands"; }

before=$(rss)
page "download $bytes"
waitFor 30 xdotool search --onlyvisible --name "^Save$"
dialog=$(xdotool search --onlyvisible --name "^Save$" | head -1)
xdotool windowfocus --sync "$dialog" key ctrl+a type "$work/saved/big.bin"
chooser=$(rss)  # the save chooser itself costs memory the download does not
started=$(now)
xdotool key Return
waitFor 300 grep -q "Download saved" "$work/shell.log" || { echo "the download did not finish"; exit 1; }
through=$(now)
after=$(rss)
started_curl=$(now)
curl -s -o "$work/saved/curl.bin" "http://127.0.0.1:3218/big?bytes=$bytes"
through_curl=$(now)
[ "$(stat -c %s "$work/saved/big.bin")" -eq $bytes ] || { echo "short download"; exit 1; }
awk -v a="$started" -v b="$through" -v c="$started_curl" -v d="$through_curl" -v r0="$before" \
    -v rc="$chooser" -v r1="$after" 'BEGIN {
  shell = b - a; curl = d - c
  printf "256 MiB download: through the shell %.2f s, curl %.2f s, ratio %.2f (the network process of WebKitGTK moves it in small pieces: a property, not a goal)\n", shell, curl, shell / curl
  printf "shell resident memory: %.1f MiB before the save chooser, %.1f MiB with it, %.1f MiB after the download: growth %.2f MiB in all, %.2f MiB during the transfer (goal < 16)\n", r0 / 1024, rc / 1024, r1 / 1024, (r1 - r0) / 1024, (r1 - rc) / 1024
}'

second=0
for i in $(seq 20); do
  page "click rules"
  waitFor 30 xdotool search --onlyvisible --name "^Tolvane Mirelot: SRD 5.1"
  sleep 0.5  # let the first pages render
  [ "$i" -eq 2 ] && second=$(rss)
  [ "$i" -eq 20 ] && twentieth=$(rss)
  "$closer" "$(xdotool search --onlyvisible --name "^Tolvane Mirelot: SRD 5.1" | head -1)"
  waitFor 30 bash -c '! xdotool search --onlyvisible --name "^Tolvane Mirelot: SRD 5.1"'
done
awk -v s="$second" -v t="$twentieth" 'BEGIN {
  printf "rules windows on a 300-page document: %.1f MiB after the 2nd opening, %.1f MiB after the 20th, %+.1f%% (goal within 15%%)\n", s / 1024, t / 1024, (t - s) * 100 / s
}'
