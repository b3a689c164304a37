#!/usr/bin/env bash
# Runs a test program under a virtual X display with a D-Bus session of its own. Where the
# machine cannot start Xvfb, it says so and exits 77, which CTest reports as skipped.
set -u
# GTK, fontconfig and WebKit keep caches for the life of the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
screen=(-s "-screen 0 1600x1000x24 -nolisten tcp")
if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null &&
   xvfb-run -a "${screen[@]}" true >/dev/null 2>&1; then
  exec xvfb-run -a "${screen[@]}" dbus-run-session -- "$@"
fi
echo "SKIP: Xvfb cannot start on this machine; the display tests are skipped"
exit 77
