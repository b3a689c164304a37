#!/usr/bin/env bash
# "cmake --install" into a temporary prefix whose path holds a space and shell specials: the
# programs, their resources where they look for them, and desktop entries that
# desktop-file-validate accepts, each with its icon, that start the installed program by its
# path (GIO takes them with the prefix's bin folder off PATH).
#   install_test.sh <cmake> <build folder> <with desktop programs: ON or OFF>
set -u
cmake=$1 build=$2 desktop=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/a prefix's \$(place)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }

. "$(dirname "$0")/installed_programs.sh"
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
  program=$(sed -n 's/^TryExec=//p' "$entry")
  case $id in com.tolvane.fraymark) name=fraymark ;; *) name=tolvane-${id#com.tolvane.} ;; esac
  [ "$program" = "$prefix/bin/$name" ] || fail "$id tries $program"
  # Exec's first word as GIO reads it: shell-quoted words, in a value whose backslashes are
  # doubled.
  line=$(sed -n 's/^Exec=//p' "$entry" | sed 's/\\\\/\\/g')
  eval "words=($line)"
  [ "${words[0]}" = "$prefix/bin/$name" ] || fail "$id starts ${words[0]}"
done
if [ "$desktop" = ON ] && command -v update-desktop-database >/dev/null; then
  for scheme in tolvane-mirelot tolvane-pellucar; do
    grep -qx "x-scheme-handler/$scheme=com.tolvane.${scheme#tolvane-}.desktop;" \
      "$prefix/share/applications/mimeinfo.cache" || fail "no handler for $scheme links"
    # GIO drops an entry whose program it cannot find.
    handler=$(env -i PATH=/usr/bin:/bin HOME="$work" XDG_DATA_HOME="$work/none" \
      XDG_DATA_DIRS="$prefix/share" XDG_CONFIG_HOME="$work/none" \
      gio mime "x-scheme-handler/$scheme" 2>&1)
    grep -q "x-scheme-handler/$scheme[^:]*: com\.tolvane\.${scheme#tolvane-}\.desktop$" <<<"$handler" ||
      fail "GIO has no handler for $scheme links: $handler"
  done
fi
[ $failures -eq 0 ] && echo "installation: passed"
