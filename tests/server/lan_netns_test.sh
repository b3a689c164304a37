#!/usr/bin/env bash
# The LAN port with real peer addresses: the real program in a private network namespace whose
# loopback also carries a public IPv4 address and a global IPv6 /64, so that the kernel's own
# peer addresses and interface list meet the peer rule. Nothing leaves the namespace.
set -u
program=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "lan-netns: skipped (no private network namespace)"
    exit 77
  fi
  exec unshare -n env TOLVANE_IN_NETNS=1 bash "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
ip link set lo up
ip addr add 203.0.113.5/32 dev lo
ip addr add 10.9.8.7/32 dev lo
ip addr add 2001:db8::1/64 dev lo nodad

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
unset DISPLAY WAYLAND_DISPLAY
"$program" --serve-only >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || fail "start: $(cat "$work/err")"
for _ in $(seq 100); do curl -s -o /dev/null http://10.9.8.7:8767/ && break; sleep 0.05; done

# status of a LAN request from `source` to `target` ("000" when closed without an answer)
lan() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 --interface "$1" "http://$2:8767/x"; }
check() {
  local got
  got=$(lan "$1" "$2")
  [ "$got" = "$3" ] || fail "from $1 to $2: $got, expected $3"
}
check 10.9.8.7 10.9.8.7 404            # private IPv4: the LAN leftover answer
check 203.0.113.5 203.0.113.5 000      # public IPv4: closed without a byte
check 203.0.113.5 10.9.8.7 000
check 2001:db8::1 '[2001:db8::1]' 404   # on the host's own /64
check ::1 '[::1]' 404
check 127.0.0.1 127.0.0.1 404
origin=$(curl -s -o /dev/null -w '%{http_code}' --interface 10.9.8.7 -H 'Origin: http://x' \
  http://10.9.8.7:8767/x)
[ "$origin" = "403" ] || fail "browser request: $origin"

# A peer on the LAN that declares a ten-megabyte body and never sends it: whatever the head
# decides is answered at once, before any body byte ("000": no answer before the deadline).
head_only() {
  local status
  exec 3<>/dev/tcp/10.9.8.7/8767 || { echo "000"; return; }
  printf 'POST %s HTTP/1.1\r\nHost: 10.9.8.7:8767\r\n%sContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n' \
    "$1" "${2:-}" >&3
  status=$(timeout 8 head -n 1 <&3 | cut -d ' ' -f 2)
  exec 3<&-
  echo "${status:-000}"
}
unknown='Authorization: Bearer 00000000-0000-4000-8000-000000000000\r\n'
while read -r path headers expected; do
  [ "$headers" = - ] && headers=
  [ "$headers" = unknown ] && headers=$unknown
  got=$(head_only "$path" "$headers")
  [ "$got" = "$expected" ] || fail "head of a large $path: $got, expected $expected"
done <<'CASES'
/mobile/sync - 401
/mobile/sync unknown 401
/mobile/roll unknown 403
/mobile/unpair unknown 401
/mobile/generation/start - 401
/mobile/generation/start unknown 401
/mobile/pair - 413
/mobile/info - 404
/api/settings/status - 404
/api/local-state - 404
/api/ai/tactics - 404
/api/ostrel/fights - 404
/api/adventure/party - 404
/api/adventure/encounters - 404
/api/lyrrow/speak - 404
/nothing - 404
CASES
echo "lan-netns: 2 passed, 0 failed"
