#!/usr/bin/env bash
# The README's installation commands, taken from its Installation section and run as they
# stand, in a checkout of their own (the source tree's entries linked beside a build folder
# that does not exist yet) and a home of their own, so that "~/.local" is a temporary folder:
# they build what they install.
#   readme_install_test.sh <source folder> <with desktop programs: ON or OFF>
set -u
source=$1 desktop=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

commands=$(awk '/^### / { section = ($0 == "### Installation") }
                section && /^```sh$/ { block = 1; next }
                block && /^```$/ { exit }
                block { print }' "$source/README.md")
[ -n "$commands" ] || { echo "FAIL: no commands in the README's Installation section"; exit 1; }
printf '%s\n' "$commands"

checkout=$work/checkout
mkdir -p "$checkout" "$work/home"
for entry in "$source"/*; do
  [ "$(basename "$entry")" = build ] || ln -s "$entry" "$checkout/"
done
started=$(date +%s)
(cd "$checkout" && HOME=$work/home bash -euo pipefail -c "$commands") >"$work/commands.log" 2>&1 || {
  tail -n 40 "$work/commands.log"
  echo "FAIL: the README's installation commands failed"
  exit 1
}
echo "the commands took $(($(date +%s) - started)) s"

prefix=$work/home/.local
. "$(dirname "$0")/installed_programs.sh"
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p was not installed"
done
[ -f "$prefix/share/tolvane-fraymark/dist/index.html" ] || fail "no web folder"
# An installed program runs: the keychain-read mode, without a Secret Service to read.
env -i PATH=/usr/bin:/bin HOME="$work/home" DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus \
  "$prefix/bin/tolvane-lyrrow" --keychain-read >"$work/key.out" 2>"$work/key.err"
[ $? -eq 1 ] && [ "$(cat "$work/key.err")" = "Keychain operation failed." ] ||
  fail "the installed tolvane-lyrrow did not run: $(cat "$work/key.err")"
[ $failures -eq 0 ] && echo "the README's installation: passed"
