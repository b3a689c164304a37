#!/usr/bin/env bash
# Phones syncing against "fraymark --serve-only":
#   bench/phone_sync.sh FRAYMARK [DATA-FOLDER]
# The data folder is made in DATA-FOLDER, by default in the build tree (the build's disk; give
# /dev/shm for tmpfs figures). 12 paired phones (one token each) sync 5 characters per request
# on port 8767, with nothing new but their check-ins, while the game master's window asks for
# "/mobile/host" and "/api/appearance"; the "/mobile/info" rate in the same run; write system
# calls on the session file during steady syncs (strace); the syncs with each phone making a
# change of its own every 2 seconds (each written with its data synced), with the fsync calls a
# minute on the session file (strace); the same syncs while the window
# applies 10 hit-point changes a second, with 200 processed operations stored; the sync rate
# again with 5000 processed operations; and resident memory with 100 rolls of about 1 MiB
# queued. Runs in a private network namespace where the machine allows one; all traffic is on
# loopback.
set -euo pipefail
fraymark=$1
if [ -z "${TOLVANE_IN_NETNS:-}" ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVANE_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/data_folder.sh"
duration=${BENCH_SECONDS:-5}
base=$(bench_data_folder "$fraymark" "${2:-}")
work=$(mktemp -d "$base/bench-phone-XXXXXX")
echo "data folder: $work ($(bench_folder_type "$work"))"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY

"$fraymark" --serve-only >"$work/out" 2>"$work/err" &
fpid=$!
pids+=("$fpid")
for _ in $(seq 200); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/out" || { echo "fraymark did not start: $(cat "$work/err")"; exit 1; }

# Pairs the phones, shares their characters and stores `operations` processed operations;
# writes the tokens and the sync bodies as a Lua table for wrk.
python3 - "$work" "$(dirname "$0")" <<'PY'
import json, sys
work = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from bench_http import call
phones = []
for p in range(12):
    code = call(8766, "GET", "/mobile/host")["pairingCode"]
    token = call(8767, "POST", "/mobile/pair", {"code": code, "name": f"Player {p}"})["token"]
    chars = [{"id": f"3f2a9c1e-0000-4000-8000-{p:06d}{c:06d}", "name": f"Character {p}.{c}",
              "hp": {"current": 20, "max": 30, "temp": 0}, "revision": 1000000} for c in range(5)]
    call(8767, "POST", "/mobile/sync", {"characters": chars}, token)
    phones.append((token, chars))
for i in range(200):
    p = i % 12
    call(8766, "POST", f"/mobile/characters/{phones[p][1][i % 5]['id']}/hp",
         {"action": "damage", "amount": 1, "operationId": f"setup-{i:05d}"})
lua = ["local phones = {"]
for token, chars in phones:
    call(8767, "POST", "/mobile/sync", {"characters": chars,
         "acknowledged": [f"setup-{i:05d}" for i in range(200)]}, token)
    body = json.dumps({"characters": chars, "acknowledged": []})
    lua.append("  {%s, %s}," % (json.dumps(token), json.dumps(body)))
lua.append("}")
# Each phone's own change every 2 seconds: its first character's hit points go back and forth
# at one revision above the game master's changes, which a sync stores each time. Each of wrk's
# 2 threads drives its own 6 phones.
own = ["local phones = {"]
for token, chars in phones:
    chars = [dict(c, revision=2000000) for c in chars]
    changed = [dict(c) for c in chars]
    changed[0] = dict(chars[0], hp={"current": 19, "max": 30, "temp": 0})
    own.append("  {token = %s, a = %s, b = %s, flip = 0}," % (
        json.dumps(token), json.dumps(json.dumps({"characters": chars, "acknowledged": []})),
        json.dumps(json.dumps({"characters": changed, "acknowledged": []}))))
own.append("}")
own.append('''local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
-- A thread's requests in its last whole second tell how many a phone gets in 2 s; each
-- phone then changes after that many of its own requests, the phones a part of that apart,
-- so that the changes come spread over time as from phones that keep their own clocks.
local n, second, inSecond, every = 0, os.time(), 0, nil
request = function()
  n = n + 1
  inSecond = inSecond + 1
  local now = os.time()
  if now ~= second then
    if now == second + 1 then every = math.max(1, math.floor(inSecond * 2 / 6)) end
    second, inSecond = now, 0
  end
  local slot = n % 6
  local phone = phones[slot * 2 + id + 1]
  phone.seen = (phone.seen or 0) + 1
  if every and phone.seen >= (phone.next or math.floor(every * (slot * 2 + id + 1) / 12)) then
    phone.seen, phone.next = 0, every
    phone.flip = 1 - phone.flip
  end
  return wrk.format("POST", "/mobile/sync", {
    ["Authorization"] = "Bearer " .. phone.token,
    ["Content-Type"] = "application/json",
    ["Connection"] = "close",
  }, phone.flip == 0 and phone.a or phone.b)
end''')
open(f"{work}/own.lua", "w").write("\n".join(own) + "\n")
lua.append('''local n = 0
request = function()
  n = n + 1
  local phone = phones[(n % #phones) + 1]
  return wrk.format("POST", "/mobile/sync", {
    ["Authorization"] = "Bearer " .. phone[1],
    ["Content-Type"] = "application/json",
    ["Connection"] = "close",
  }, phone[2])
end''')
open(f"{work}/sync.lua", "w").write("\n".join(lua) + "\n")
json.dump([c[0]["id"] for _, c in phones], open(f"{work}/ids.json", "w"))
json.dump([t for t, _ in phones], open(f"{work}/tokens.json", "w"))
json.dump([c for _, c in phones], open(f"{work}/characters.json", "w"))
PY

run() {  # threads connections url [script] -> "rps p50 p99 non2xx"
  local args=(-t"$1" -c"$2" -d"${duration}s" --latency -H 'Connection: close' -H 'Host: 127.0.0.1:8766')
  [ -n "${4:-}" ] && args+=(-s "$4")
  wrk "${args[@]}" "$3" >"$work/wrk.txt"
  awk '/^Requests\/sec/ {r=$2} $1 == "50%" {p50=$2} $1 == "99%" {p99=$2}
       /Non-2xx/ {bad=$NF} END {print r, p50, p99, bad + 0}' "$work/wrk.txt"
}

# The game master's window: 25 requests a second to each of `paths` (enough for a p99), each
# timed from connect to close.
probe() {  # seconds path... -> prints "count p50 p99" for each path
  python3 - "$@" <<'PY'
import socket, sys, time
seconds, paths = float(sys.argv[1]), sys.argv[2:]
times = {p: [] for p in paths}
end = time.monotonic() + seconds
while time.monotonic() < end:
    for path in paths:
        start = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", 8766))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536): reply += chunk
        s.close()
        times[path].append((time.perf_counter() - start) * 1000)
        assert reply.startswith(b"HTTP/1.1 200"), reply[:80]
        time.sleep(max(0.0, 0.04 / len(paths) - (time.perf_counter() - start)))
for path in paths:
    t = sorted(times[path])
    print(f"{len(t)} {t[len(t) // 2]:.2f}ms {t[min(len(t) - 1, int(len(t) * 0.99))]:.2f}ms")
PY
}

# The game master's window: 10 hit-point changes a second, each timed from connect to close.
changes() {  # seconds label -> prints p50 and p99 of the changes
  python3 - "$work" "$1" <<'PY'
import json, socket, sys, time
work, seconds = sys.argv[1], float(sys.argv[2])
ids = json.load(open(f"{work}/ids.json"))
times, n, end = [], 0, time.monotonic() + seconds
while time.monotonic() < end:
    n += 1
    body = json.dumps({"action": "heal" if n % 2 else "damage", "amount": 1,
                       "operationId": f"run-{time.time_ns()}-{n}"}).encode()
    request = (f"POST /mobile/characters/{ids[n % len(ids)]}/hp HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", 8766)); s.sendall(request)
    reply = b""
    while chunk := s.recv(65536): reply += chunk
    s.close()
    times.append((time.perf_counter() - start) * 1000)
    assert reply.startswith(b"HTTP/1.1 200"), reply[:80]
    time.sleep(max(0.0, 0.1 - (time.perf_counter() - start)))
times.sort()
print(f"{len(times)} {times[len(times) // 2]:.2f}ms {times[min(len(times) - 1, int(len(times) * 0.99))]:.2f}ms")
PY
}

read -r irps ip50 ip99 ibad < <(run 2 32 http://127.0.0.1:8767/mobile/info)
printf '%-46s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "/mobile/info (32 connections)" "$irps" "$ip50" "$ip99" "$ibad"

# Steady syncs: nothing new but the check-ins, while the window asks for its pages' data.
probe "$((duration + 1))" /mobile/host /api/appearance >"$work/probe.txt" &
pids+=("$!")
read -r srps sp50 sp99 sbad < <(run 2 12 http://127.0.0.1:8767/mobile/sync "$work/sync.lua")
wait "${pids[-1]}"
{ read -r hn hp50 hp99; read -r an ap50 ap99; } <"$work/probe.txt"
printf '%-46s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "steady sync, 12 phones x 5 characters" "$srps" "$sp50" "$sp99" "$sbad"
echo "sync rate / info rate: $(awk -v a="$srps" -v b="$irps" 'BEGIN { printf "%.2f", a / b }') (goal >= 0.5)"
echo "/mobile/host while phones sync: $hn requests, p50 $hp50, p99 $hp99 (goal p99 < 5 ms)"
echo "/api/appearance while phones sync: $an requests, p50 $ap50, p99 $ap99 (goal p99 < 5 ms)"

# The same steady syncs under strace: every write, rename and fsync that names the session
# file (its temporary files included).
if command -v strace >/dev/null; then
  strace -f -qq -y -o "$work/strace.txt" \
    -e trace=write,writev,pwrite64,rename,renameat,renameat2,fsync,fdatasync -p "$fpid" &
  spid=$!
  pids+=("$spid")
  sleep 1
  read -r trps _ _ _ < <(run 1 12 http://127.0.0.1:8767/mobile/sync "$work/sync.lua")
  kill -INT "$spid"
  wait "$spid" || true
  calls=$(grep -c 'mobile-session' "$work/strace.txt" || true)
  echo "steady sync under strace: $(awk -v r="$trps" -v d="$duration" 'BEGIN { printf "%d", r * d }') syncs, $calls write/rename/fsync calls on the session file (goal 0)"
else
  echo "steady sync under strace: strace is missing (scripts/deps installs it)"
fi

# Each phone also makes a change of its own every 2 seconds: written off the server's queue,
# its data synced before the rename.
probe "$((duration + 1))" /api/appearance >"$work/probe.txt" &
pids+=("$!")
read -r orps op50 op99 obad < <(run 2 12 http://127.0.0.1:8767/mobile/sync "$work/own.lua")
wait "${pids[-1]}"
read -r on_ oap50 oap99 <"$work/probe.txt"
printf '%-46s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "sync, each phone a change every 2 s" "$orps" "$op50" "$op99" "$obad"
echo "sync rate / info rate with the phones' changes: $(awk -v a="$orps" -v b="$irps" 'BEGIN { printf "%.2f", a / b }') (goal >= 0.5)"
echo "/api/appearance while phones change: $on_ requests, p50 $oap50, p99 $oap99 (goal p99 < 5 ms)"
if command -v strace >/dev/null; then
  seconds=$((duration < 20 ? 20 : duration))
  strace -f -qq -y -o "$work/fsync.txt" -e trace=fsync,fdatasync -p "$fpid" &
  spid=$!
  pids+=("$spid")
  sleep 1
  duration=$seconds run 2 12 http://127.0.0.1:8767/mobile/sync "$work/own.lua" >/dev/null
  kill -INT "$spid"
  wait "$spid" || true
  data=$(grep -c 'mobile-session\.json\..*\.tmp' "$work/fsync.txt" || true)
  folder=$(grep -c 'Fraymark>' "$work/fsync.txt" || true)
  echo "fsync calls a minute on the session file with the phones' changes: $((data * 60 / seconds)) on its data, $((folder * 60 / seconds)) on its folder ($seconds s under strace)"
fi

changes "$((duration + 1))" >"$work/changes.txt" &
pids+=("$!")
read -r crps cp50s cp99s cbad < <(run 2 12 http://127.0.0.1:8767/mobile/sync "$work/sync.lua")
wait "${pids[-1]}"
read -r cn cp50 cp99 <"$work/changes.txt"
printf '%-46s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "sync with changes, 200 operations" "$crps" "$cp50s" "$cp99s" "$cbad"
echo "hit-point changes while phones sync (each forced to disk): $cn changes, p50 $cp50, p99 $cp99"

# 4800 more changes: 5000 processed operations stored. The phones then acknowledge every
# change, so that what is measured is the stored operations, not long queues.
python3 - "$work" <<'PY'
import json, socket, sys
work = sys.argv[1]
ids = json.load(open(f"{work}/ids.json"))
tokens = json.load(open(f"{work}/tokens.json"))
sheets = json.load(open(f"{work}/characters.json"))
def exchange(port, head, body):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
    reply = b""
    while chunk := s.recv(65536): reply += chunk
    s.close()
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])
for n in range(4800):
    body = json.dumps({"action": "heal", "amount": 1, "operationId": f"fill-{n:05d}"}).encode()
    exchange(8766, f"POST /mobile/characters/{ids[n % len(ids)]}/hp HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n", body)
for token, characters in zip(tokens, sheets):
    head = f"POST /mobile/sync HTTP/1.1\r\nAuthorization: Bearer {token}\r\n"
    queued = exchange(8767, head, json.dumps({"characters": characters}).encode())
    acknowledged = [c["operationId"] for c in queued["changes"]]
    exchange(8767, head, json.dumps({"characters": characters, "acknowledged": acknowledged}).encode())
PY
operations=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["processedOperations"]))' \
  "$XDG_DATA_HOME/Dunmarrow/Fraymark/mobile-session.json")
read -r s2rps s2p50 s2p99 s2bad < <(run 2 12 http://127.0.0.1:8767/mobile/sync "$work/sync.lua")
printf '%-46s %10s req/s p50 %8s p99 %8s | non-2xx %s\n' "sync, $operations operations stored" "$s2rps" "$s2p50" "$s2p99" "$s2bad"

# 100 rolls at the body limit, never collected, then resident memory.
python3 - "$work" "$fpid" <<'PY'
import json, socket, sys
work, pid = sys.argv[1], sys.argv[2]
token = json.load(open(f"{work}/tokens.json"))[0]
character = json.load(open(f"{work}/ids.json"))[0]
def rss():
    return next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS"))
before = rss()
# The largest honest shape: 40 dice of 100 values, an animation near 90000 bytes, long texts
# of combining marks, padded to just under the limit.
dice = [{"sides": 20, "values": [17] * 100, "label": "d20 attack"} for _ in range(40)]
animation = {"v": 1, "dice": [{"sides": 20, "frames": [[0.125, 0.5, 0.25, 1.0]] * 45} for _ in range(40)]}
for n in range(100):
    roll = {"id": f"7b1e0000-0000-4000-8000-{n:012d}", "characterId": character,
            "title": "A" + "\u0301" * 200000, "total": 17, "outcome": "B" + "\u0301" * 200000,
            "dice": dice, "animation": animation, "success": True}
    body = json.dumps({"roll": roll}, ensure_ascii=False).encode()
    body += b" " * (1048576 - len(body))
    s = socket.create_connection(("127.0.0.1", 8767))
    s.sendall((f"POST /mobile/roll HTTP/1.1\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
    reply = b""
    while chunk := s.recv(65536): reply += chunk
    s.close()
    assert b'"received":true' in reply, reply[-200:]
print(f"resident memory: {before / 1024:.1f} MiB before the rolls, {rss() / 1024:.1f} MiB with 100 rolls of 1 MiB queued (goal < 160 MiB)")
PY
