#!/usr/bin/env bash
# The real program with --serve-only against a fake Settings program on 127.0.0.1:3220: the
# announcement at ready, a link, the access route and a tactics request relayed to the broker.
# Runs in a private network namespace where the machine allows one.
set -u
program=$1
fake=$2
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

fail() { echo "FAIL: $*"; echo "--- fake Settings"; cat "$work/settings"; exit 1; }
work=$(mktemp -d)
pid= fakepid=
trap 'kill $pid $fakepid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work
unset DISPLAY WAYLAND_DISPLAY http_proxy HTTP_PROXY ALL_PROXY all_proxy
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
# A proxy in the environment must not divert the program's requests.
export http_proxy=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9

"$fake" 3220 >"$work/settings" 2>&1 &
fakepid=$!
for _ in $(seq 100); do grep -q listening "$work/settings" 2>/dev/null && break; sleep 0.05; done
grep -q "listening 3220" "$work/settings" || fail "fake Settings did not start"

"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q "POST /api/connections/announce" "$work/settings" && break; sleep 0.05; done
grep -q "POST /api/connections/announce" "$work/settings" || fail "no announcement at ready"

base=http://127.0.0.1:8766
token=tsa1.$(printf 'k%.0s' $(seq 43))
settings=(-H 'X-Tolvane-Settings-Protocol: 1' -H 'X-Tolvane-Settings-Installation: ci')
page=(-H 'X-Tolvane-Fraymark: 1' -H 'Origin: http://127.0.0.1:8766' -H 'Content-Type: application/json')

access=$(curl -s --noproxy '*' -H 'X-Tolvane-Fraymark: 1' $base/api/ai/access)
case "$access" in *'"state":"not-connected"'*) ;; *) fail "access before a link: $access" ;; esac

linked=$(curl -s --noproxy '*' "${settings[@]}" -d "{\"appId\":\"fraymark\",\"token\":\"$token\"}" \
  $base/api/settings/ai/link)
[ "$linked" = '{"appId":"fraymark","linked":true}' ] || fail "link: $linked"

access=$(curl -s --noproxy '*' -H 'X-Tolvane-Fraymark: 1' $base/api/ai/access)
case "$access" in *'"state":"active"'*) ;; *) fail "access after a link: $access" ;; esac

tactics=$(curl -s --noproxy '*' -w ' %{http_code}' "${page[@]}" -d '{"input":"{\"round\":1}"}' \
  $base/api/ai/tactics)
case "$tactics" in *'"thisTurn":"Hold the door."'*' 200') ;; *) fail "tactics: $tactics" ;; esac
grep -q "POST /api/ai/broker Bearer $token" "$work/settings" || fail "broker request"
grep -q "GET /api/ai/status $" "$work/settings" || fail "status request carried a token"
grep -q "$token" "$work/out" "$work/err" && fail "the token was logged"
echo "serve-only AI link: 1 passed, 0 failed"
