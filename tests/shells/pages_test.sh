#!/usr/bin/env bash
# What Tolvane Mirelot and Tolvane Pellucar do with their page and with links, installed into
# a temporary prefix with the fixture resources, on a virtual display with a D-Bus session
# of their own, in a private network namespace where the machine allows one. The page is
# driven through the fixture server's command file; a fake browser and a fake PDF program
# stand in for the desktop's.
#   pages_test.sh <cmake> <build folder> <output folder> <close_window helper>
set -u
. "$(dirname "$0")/../support/display_e2e.sh"
if ! enterPrivateDisplay "$@"; then
  echo "SKIP: no display for the companion shells' pages"
  exit 77
fi

cmake=$1 build=$2 out=$3 closer=$4
work=$(mktemp -d)
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  for log in "$work"/*.log "$work"/[mp]/*.log; do
    cp "$log" "$out/pages-$(basename "$log")" 2>/dev/null
  done
  cp "$work/g/mirelot-server.log" "$out/pages-gio-mirelot-server.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
privateHome "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
export PATH=$prefix/bin:$PATH
mkdir -p "$HOME" "$out" "$work/m" "$work/p" "$work/saved" "$XDG_DATA_HOME/applications" \
         "$XDG_CONFIG_HOME"

# The programs' entries, a browser and a PDF program that write what they were given.
cp "$prefix"/share/applications/com.tolvane.{mirelot,pellucar}.desktop "$XDG_DATA_HOME/applications/"
fake() {  # <id> <mime types> <file it writes>
  cat >"$XDG_DATA_HOME/applications/$1.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=$1
Exec=sh -c 'echo "\$1" >>$3' $1 %u
MimeType=$2
ENTRY
}
fake fake-browser "x-scheme-handler/http;x-scheme-handler/https;" "$work/browser.txt"
fake fake-pdf "application/pdf;" "$work/pdf.txt"
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<ENTRY
[Default Applications]
x-scheme-handler/http=fake-browser.desktop
x-scheme-handler/https=fake-browser.desktop
application/pdf=fake-pdf.desktop
ENTRY
update-desktop-database "$XDG_DATA_HOME/applications" 2>/dev/null

# pageDoes <data folder> <name> <command>: the page runs it.
pageDoes() { echo "$3" >>"$1/$2-commands"; }
serverSaw() { grep -q " $2\$" "$1"; }
serverPid() { sed -n 's/^[0-9]* start pid=\([0-9]*\) .*/\1/p' "$1" | tail -1; }
signalsSeen() { cut -d' ' -f2- "$1" | grep "^signal " | tr '\n' '|'; }
noHiddenFiles() { [ -z "$(find "$work/saved" -name '.mirelot-*')" ]; }
quitAction() {
  gdbus call --session --dest "com.tolvane.$1" --object-path "/com/tolvane/$1" \
    --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null
}

upper=0F8FAD5B-D9CB-469F-A165-70867728950E
mixed=7c9e6679-7425-40DE-944b-e07fc1f90ae7
other=A3BB189E-8BF9-3888-9912-ACE4E6543002

echo "== links before ready: the later one is shown once the server is ready"
# The server saves before it ends, as a real one may: a second signal would cut that short.
printf 'wait-for %s\nslow-exit\n' "$work/go" >"$work/m/mirelot-behaviour"
start "$work/mirelot.log" env MIRELOT_DATA_DIR="$work/m" tolvane-mirelot
mirelot=$started
waitFor 60 grep -q " listening$" "$work/m/mirelot-server.log" || fail "no server: $(cat "$work/mirelot.log")"
gio open "tolvane-mirelot://record/$upper?library=$mixed" 2>"$work/gio.log" || fail "gio open: $(cat "$work/gio.log")"
waitFor 30 grep -qF "Link kept until ready: http://127.0.0.1:3218?library=$mixed#record=$upper" \
  "$work/mirelot.log" || fail "the opened link did not arrive: $(cat "$work/mirelot.log")"
tolvane-mirelot "TOLVANE-MIRELOT://Record/$mixed?library=$other" "https://example.org/not-a-link" \
  >"$work/second.log" 2>&1 || fail "link as an argument: $(cat "$work/second.log")"
touch "$work/go"
page="/?library=$other"
waitFor 60 serverSaw "$work/m/mirelot-server.log" "request GET $page" ||
  fail "the later link was not shown: $(grep request "$work/m/mirelot-server.log")"
waitFor 30 serverSaw "$work/m/mirelot-server.log" "report loaded ?library=$other #record=$mixed" ||
  fail "the page did not get the record: $(grep report "$work/m/mirelot-server.log")"
[ "$(grep -c ' request GET /?' "$work/m/mirelot-server.log")" -eq 1 ] &&
  ! grep -q " request GET /$" "$work/m/mirelot-server.log" || fail "more than the later link was loaded"
# After ready, an invalid link loads nothing.
tolvane-mirelot "tolvane-mirelot://record/$upper" "tolvane-mirelot://record/x?library=$mixed" \
  >"$work/third.log" 2>&1
pageDoes "$work/m" mirelot "alert"
waitFor 20 grep -qF "Alert: Saved. | " "$work/mirelot.log" || fail "no alert from the page"
waitFor 10 answerAlert "^Saved.$" || fail "could not answer the page's alert"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report alert returned" || fail "alert did not return"
[ "$(grep -c ' request GET /?' "$work/m/mirelot-server.log")" -eq 1 ] || fail "an invalid link loaded a page"

echo "== downloads: new file, existing file, blob, cancelled, broken off"
pageDoes "$work/m" mirelot "click local"
saveAs "$work/saved/creatures.json" || fail "no save chooser"
waitFor 20 test -s "$work/saved/creatures.json" || fail "the download was not saved"
[ "$(cat "$work/saved/creatures.json" 2>/dev/null)" = '{"creatures":["goblin"]}' ] || fail "saved: $(cat "$work/saved/creatures.json")"
pageDoes "$work/m" mirelot "click blob"
saveAs "$work/saved/creatures.json" || fail "no save chooser for the blob"
# The question before replacing has no title to find it by: Return answers "Replace".
replaced() { grep -qx "blob data" "$work/saved/creatures.json"; }
for _ in $(seq 20); do replaced && break; xdotool key Return; sleep 0.5; done
replaced || fail "the blob did not replace the file"
waitFor 20 noChooser || fail "the save chooser stayed"
pageDoes "$work/m" mirelot "click local"
saveAs "" || fail "no save chooser to cancel"
waitFor 20 noChooser || fail "the cancelled save chooser stayed"
pageDoes "$work/m" mirelot "click broken"
saveAs "$work/saved/broken.json" || fail "no save chooser for the broken download"
touch "$work/m/mirelot-break"
waitFor 30 grep -qF "Alert: The file could not be saved | " "$work/mirelot.log" ||
  fail "no alert for a download broken off"
import -window root "$out/pages-download-failed.png"
waitFor 10 answerAlert "could not be saved" || fail "could not answer the save alert"
[ "$(grep -c "^Alert: The file could not be saved" "$work/mirelot.log")" -eq 1 ] ||
  fail "the cancelled save showed an alert"
[ ! -e "$work/saved/broken.json" ] || fail "a broken download was put in place"
noHiddenFiles || fail "hidden download files left: $(ls -a "$work/saved")"
[ "$(ls "$work/saved")" = "creatures.json" ] || fail "saved files: $(ls "$work/saved")"

echo "== downloads the page's script starts through a link outside the document"
mkdir -p "$work/made"
for how in click dispatch; do
  pageDoes "$work/m" mirelot "made $how"
  saveAs "$work/made/made-$how.json" || { fail "no save chooser for a link the script ${how}ed"; continue; }
  waitFor 20 test -s "$work/made/made-$how.json" || fail "the page's bytes ($how) were not saved"
  [ "$(cat "$work/made/made-$how.json" 2>/dev/null)" = "{\"made\":\"$how\"}" ] ||
    fail "saved ($how): $(cat "$work/made/made-$how.json" 2>/dev/null)"
done
[ "$(ls -A "$work/made" | tr '\n' ' ')" = "made-click.json made-dispatch.json " ] ||
  fail "files beside the page's downloads: $(ls -A "$work/made")"

echo "== a download link whose click the page cancels leaves nothing for the next navigation"
pageDoes "$work/m" mirelot "click cancelled"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "command click cancelled" || fail "no cancelled click"
sleep 1
pageDoes "$work/m" mirelot "go /?after-cancel"
waitFor 30 serverSaw "$work/m/mirelot-server.log" "report loaded ?after-cancel " ||
  fail "the navigation after a cancelled download click was not loaded"
grep -F "Download: " "$work/mirelot.log" | grep -qF "after-cancel" &&
  fail "the navigation after a cancelled download click was downloaded"
noChooser || { fail "a save chooser after a cancelled download click"; saveAs ""; }

echo "== file inputs: one file of the program's image types, none when cancelled"
# A folder where each program's types pick another first file: text, then GIF, then PNG.
images=$work/images
mkdir -p "$images"
printf 'notes\n' >"$images/a-notes.txt"
base64 -d >"$images/b-map.gif" <<<R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7
base64 -d >"$images/c-token.png" \
  <<<iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==
sizeOf() { stat -c %s "$images/$1"; }
noOpen() { ! visible "^Open$" >/dev/null; }
# openPicture <data folder> <name> <window title>: the page's file input (which asks for
# several files), opened by a click on the page.
openPicture() {
  local log=$1/$2-server.log armed window
  armed=$(grep -c " report picture armed$" "$log")
  pageDoes "$1" "$2" picture
  waitFor 20 linesAtLeast "$log" " report picture armed" $((armed + 1)) || return 1
  window=$(visible "$3" | head -1)
  [ -n "$window" ] && xdotool mousemove --window "$window" 600 430 click 1
}
# pickFirst: in the open chooser, goes to the images and opens the first file it lists, with
# every file asked for first. Keys that come before the chooser takes them are tried again.
pickFirst() {
  local dialog
  waitFor 20 visible "^Open$" || return 1
  dialog=$(visible "^Open$" | head -1)
  for _ in $(seq 5); do
    xdotool windowfocus --sync "$dialog" 2>/dev/null || break
    xdotool key ctrl+l && xdotool type "$images/" && xdotool key Return
    sleep 1  # the folder's listing
    noOpen && break
    xdotool key ctrl+a Return
    waitFor 3 noOpen && break
  done
  noOpen || { import -window root "$out/pages-open-stuck.png"; return 1; }
}
openPicture "$work/m" mirelot "^Tolvane Mirelot$" || fail "Mirelot's file input was not armed"
waitFor 20 visible "^Open$" || fail "no chooser for Mirelot's file input"
import -window root "$out/pages-open.png"
pickFirst || fail "Mirelot's chooser did not take a file"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report picture files 1" ||
  fail "Mirelot's page did not get one file: $(grep -e ' report picture' -e ' upload' "$work/m/mirelot-server.log")"
[ "$(grep ' upload ' "$work/m/mirelot-server.log" | cut -d' ' -f2-)" = "upload c-token.png $(sizeOf c-token.png) bytes" ] ||
  fail "Mirelot's page got: $(grep ' upload ' "$work/m/mirelot-server.log")"
openPicture "$work/m" mirelot "^Tolvane Mirelot$" || fail "Mirelot's file input was not armed again"
waitFor 20 visible "^Open$" && xdotool windowfocus --sync "$(visible "^Open$" | head -1)" &&
  xdotool key Escape || fail "no chooser to cancel"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report picture cancelled files 0" ||
  fail "a cancelled chooser did not leave the input empty: $(grep ' report picture' "$work/m/mirelot-server.log")"
[ "$(grep -c ' upload ' "$work/m/mirelot-server.log")" -eq 1 ] || fail "a cancelled chooser gave a file"

echo "== the page's confirm, links out, rules documents"
pageDoes "$work/m" mirelot "confirm"
waitFor 20 grep -qF "Alert: Delete this entry? | " "$work/mirelot.log" || fail "no confirm"
waitFor 10 visible "^Delete this entry" && xdotool key Escape
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report confirm false" || fail "Escape did not answer false"
pageDoes "$work/m" mirelot "click external"
waitFor 20 grep -qx "https://example.org/outside" "$work/browser.txt" || fail "the browser did not get the link"
rules="^Tolvane Mirelot: SRD 5.1 \(D&D 5E\)$"
pageDoes "$work/m" mirelot "click rules"
waitFor 30 visible "$rules" || fail "no rules window"
waitFor 20 grep -qx "Rules window at page 2" "$work/mirelot.log" || fail "the rules window is not at page 2"
sleep 1
import -window root "$out/pages-rules.png"
grep -q "request GET /api/srd" "$work/m/mirelot-server.log" && fail "the rules route reached the server"

echo "== rules documents: each opening a new window, a closed one kept hidden until the next"
# X windows of the rules title, shown or not; a destroyed window has none.
rulesWindows() { xdotool search --name "$rules" 2>/dev/null | sort; }
holds() { grep -qx "$2" <<<"$1"; }
first=$(visible "$rules")
pageDoes "$work/m" mirelot "click rules"
waitFor 30 countIs "$rules" 2 || fail "the second opening did not give a second window"
waitFor 20 linesAtLeast "$work/mirelot.log" "Rules window at page 2" 2 || fail "the second window is not at page 2"
second=$(visible "$rules" | grep -vx "$first")
"$closer" "$first"
waitFor 20 countIs "$rules" 1 || fail "closing a rules window did not hide it"
[ "$(visible "$rules")" = "$second" ] || fail "closing one rules window hid the other"
holds "$(rulesWindows)" "$first" || fail "the closed rules window was destroyed before the next opening"
pageDoes "$work/m" mirelot "click rules"
waitFor 30 countIs "$rules" 2 || fail "the third opening did not give a window"
third=$(visible "$rules" | grep -vx "$second")
[ -n "$third" ] && [ "$third" != "$first" ] || fail "the closed rules window was shown again"
waitFor 10 eval '! holds "$(rulesWindows)" "$first"' || fail "the next opening kept the closed rules window"
[ "$(rulesWindows)" = "$(printf '%s\n' "$second" "$third" | sort)" ] ||
  fail "rules windows after the third opening: $(rulesWindows | tr '\n' ' ')"

echo "== unsaved changes: Keep editing keeps it, Quit without saving ends it"
pageDoes "$work/m" mirelot "unsaved"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report unsaved" || fail "page not marked unsaved"
quitAction mirelot
waitFor 20 visible "^Your library has unsaved changes$" || fail "no unsaved-changes alert"
import -window root "$out/pages-unsaved.png"
answerAlert "^Your library has unsaved changes$"  # Return: Keep editing
sleep 1
ended "$mirelot" && fail "Keep editing ended the program"

echo "== a second quit request 0.1 s after the first still asks a page that takes 0.8 s"
pageDoes "$work/m" mirelot "slow"
waitFor 20 serverSaw "$work/m/mirelot-server.log" "report slow" || fail "the page did not take slow"
quitAction mirelot
sleep 0.1
quitAction mirelot
waitFor 20 visible "^Your library has unsaved changes$" ||
  fail "no unsaved-changes alert after two quick quit requests"
ended "$mirelot" && fail "two quick quit requests ended the program"
answerAlert "^Your library has unsaved changes$"  # Return: Keep editing
sleep 1
ended "$mirelot" && fail "Keep editing ended the program after two quick requests"

echo "== Quit without saving ends the program, whose runtime is signalled once"
server=$(serverPid "$work/m/mirelot-server.log")
quitAction mirelot
waitFor 20 visible "^Your library has unsaved changes$" || fail "no second unsaved-changes alert"
xdotool windowfocus --sync "$(visible "^Your library has unsaved changes$" | head -1)" &&
  xdotool key Tab Return  # Quit without saving
waitFor 30 ended "$mirelot" || fail "Quit without saving did not end the program"
waitFor 10 ended "$server" || fail "the runtime outlived Quit without saving"
[ "$(signalsSeen "$work/m/mirelot-server.log")" = "signal SIGTERM|" ] ||
  fail "after Quit without saving the runtime saw: $(signalsSeen "$work/m/mirelot-server.log")"

echo "== Pellucar: an item link that starts it, its rules document in the PDF program, any image"
start "$work/pellucar.log" env PELLUCAR_DATA_DIR="$work/p" tolvane-pellucar \
  "tolvane-pellucar://ITEM/$upper?library=x#y" "tolvane-pellucar://record/$mixed"
pellucar=$started
lower=$(echo "$upper" | tr 'A-F' 'a-f')
waitFor 60 serverSaw "$work/p/pellucar-server.log" "request GET /?item=$lower" ||
  fail "the item was not shown in lower case: $(grep request "$work/p/pellucar-server.log")"
pageDoes "$work/p" pellucar "click rules"
# GIO hands a local file over as its path.
waitFor 20 grep -qx "$prefix/share/tolvane-pellucar/suite/docs/rules/dnd-5.5e/SRD_CC_v5.2.1.pdf" \
  "$work/pdf.txt" || fail "the PDF program did not get the document: $(cat "$work/pdf.txt" 2>/dev/null)"
openPicture "$work/p" pellucar "^Tolvane Pellucar$" || fail "Pellucar's file input was not armed"
pickFirst || fail "Pellucar's chooser did not take a file"
waitFor 20 serverSaw "$work/p/pellucar-server.log" "report picture files 1" ||
  fail "Pellucar's page did not get one file: $(grep -e ' report picture' -e ' upload' "$work/p/pellucar-server.log")"
[ "$(grep ' upload ' "$work/p/pellucar-server.log" | cut -d' ' -f2-)" = "upload b-map.gif $(sizeOf b-map.gif) bytes" ] ||
  fail "Pellucar's page got: $(grep ' upload ' "$work/p/pellucar-server.log")"
quitAction pellucar
waitFor 30 ended "$pellucar" || fail "Pellucar did not quit"

echo "== a link through GIO starts the installed program, whose folder is not on PATH"
mkdir -p "$work/g"
# A program GIO started is no child of ours: its pid comes from the bus, and its end may
# leave a zombie to whoever reaps orphans.
busPid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/.*uint32 \([0-9]*\).*/\1/p'
}
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
env PATH=/usr/bin:/bin MIRELOT_DATA_DIR="$work/g" \
  gio open "tolvane-mirelot://record/$upper?library=$mixed" >"$work/gio-start.log" 2>&1 ||
  fail "gio open without the programs on PATH: $(cat "$work/gio-start.log")"
waitFor 60 serverSaw "$work/g/mirelot-server.log" "report loaded ?library=$mixed #record=$upper" ||
  fail "the started program did not show the record: $(cat "$work/gio-start.log")"
started=$(busPid com.tolvane.mirelot)
[ -n "$started" ] && pids+=("$started")
[ "$(readlink "/proc/$started/exe")" = "$prefix/bin/tolvane-mirelot" ] ||
  fail "GIO started $(readlink "/proc/$started/exe")"

echo "== a page that never answers before quitting: a quit request after 3 s ends the program"
pageDoes "$work/g" mirelot "hang"
waitFor 20 serverSaw "$work/g/mirelot-server.log" "report hangs" || fail "the page did not take hang"
quitAction mirelot
sleep 1
quitAction mirelot
sleep 1
gone "$started" && fail "a quit request 1 s after the first ended the program"
sleep 1.5
quitAction mirelot
waitFor 30 gone "$started" || fail "a quit request after 3 s did not end the program"
waitFor 10 serverSaw "$work/g/mirelot-server.log" "signal SIGTERM" || fail "the runtime was not ended"

if [ $failures -eq 0 ]; then echo "companion shells' pages: passed"; else exit 1; fi
