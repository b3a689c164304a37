#!/usr/bin/env bash
# "cmake --install" into a temporary prefix: the programs, their resources where they look
# for them, and desktop entries that desktop-file-validate accepts, each with its icon.
#   install_test.sh <cmake> <build folder> <with desktop programs: ON or OFF>
set -u
cmake=$1 build=$2 desktop=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }

programs=(fraymark tolvane-lyrrow)
[ "$desktop" = ON ] && programs+=(fraymark-windowed tolvane-mirelot tolvane-pellucar
                                   tolvane-lyrrow-windowed)
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p missing"
done
[ -f "$prefix/share/tolvane-fraymark/dist/index.html" ] || fail "no web folder"
[ -f "$prefix/share/tolvane-fraymark/help/guide.md" ] || fail "no guide"
scripts=(tolvane-lyrrow/app/macos/server.mjs)
[ "$desktop" = ON ] && scripts+=(tolvane-mirelot/suite/apps/mirelot/server.mjs
                                 tolvane-pellucar/suite/apps/pellucar/server.mjs)
for s in "${scripts[@]}"; do
  [ -f "$prefix/share/$s" ] || fail "share/$s missing"
  shell=${s%%/*}
  [ -x "$prefix/share/$shell/runtime/node" ] || fail "$shell has no runtime/node"
done

entries=("$prefix"/share/applications/*.desktop)
# Fraymark and Lyrrow always; Mirelot and Pellucar with the desktop programs.
expected=2
[ "$desktop" = ON ] && expected=4
[ ${#entries[@]} -eq $expected ] || fail "${#entries[@]} desktop entries, expected $expected"
for entry in "${entries[@]}"; do
  id=$(basename "$entry" .desktop)
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "$id does not validate"
  fi
  [ "$(sed -n 's/^Icon=//p' "$entry")" = "$id" ] || fail "$id names another icon"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no icon for $id"
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -f "$prefix/bin/$program" ] || [ "$desktop" != ON ] || fail "$id starts $program, not installed"
done
if [ "$desktop" = ON ] && command -v update-desktop-database >/dev/null; then
  for scheme in tolvane-mirelot tolvane-pellucar; do
    grep -qx "x-scheme-handler/$scheme=com.tolvane.${scheme#tolvane-}.desktop;" \
      "$prefix/share/applications/mimeinfo.cache" || fail "no handler for $scheme links"
  done
fi
[ $failures -eq 0 ] && echo "installation: passed"
