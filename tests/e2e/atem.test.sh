#!/usr/bin/env bash
# The built program in tmux against the switcher emulator over loopback: cuts,
# mixes, a SuperSource picture, 20 % packet loss and a switcher restart. The
# cut counts on the screen, in the program's /api/stats and in current.json
# must be the ones this show makes (worked out below, and reported by the
# emulator too).
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
BUILD=${CUTLEDGER_BUILD_DIR:?CUTLEDGER_BUILD_DIR must name the build folder}
SIM=$BUILD/tools/tally-sim
[ -x "$SIM" ] || { echo "FAIL: $SIM is not built" >&2; exit 1; }
tmp=$(mktemp -d /tmp/cutledger-atem-e2e.XXXXXX)
sock="cutledger-atem-$$"
T() { tmux -L "$sock" "$@"; }
sim_pid=""

cleanup() {
  T kill-server 2>/dev/null || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
# Every wait below is bounded; CTest's time limit covers the rest.
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- emulator (without link lines) ---" >&2
  grep -v ' link-\| resent ' "$tmp/sim.out" >&2 || true
  echo "--- screen ---" >&2
  T capture-pane -p -t main 2>/dev/null >&2 || true
  echo "--- program stderr ---" >&2
  cat "$tmp/main.stderr" >&2 2>/dev/null || true
  exit 1
}

wait_for_line() {  # file pattern seconds
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

free_tcp_port() {
  python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Each change waits until the program has it, then leaves it on air for a
# second so the interface (polling every 150 ms) sees every step. A mix
# cannot wait for the program halfway, so it lasts seconds: its start may
# reach the program several resends late. The loss starts once the first
# dump is in: a dump trickling in over a lossy link shows the first mix
# effect block on input 0 before its program arrives.
cat >"$tmp/show.txt" <<'EOF'
sync 30s
wait 1s
loss 20
cut 2
sync 30s
wait 1s
cut 3
sync 30s
wait 1s
mix 4 3s
sync 30s
wait 1s
ssbox 0 1 on
ssbox 1 2 on
ssbox 2 0 off
ssbox 3 0 off
sync 30s
wait 1s
cut 6000
sync 30s
wait 1s
ssbox 2 5 on
sync 30s
wait 1s
restart 3s
sync 30s
wait 1s
cut 2
sync 30s
wait 1s
mix 1 3s
sync 30s
wait 1500ms
quit
EOF

# The emulator picks a free port and names it in its first line.
"$SIM" atem --port 0 --seed 4242 --script "$tmp/show.txt" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
wait_for_line "$tmp/sim.out" '^[0-9.]* listening ' 10 || fail "the emulator did not start: $(cat "$tmp/sim.err")"
atem_port=$(sed -n 's/^[0-9.]* listening 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/sim.out")
[ -n "$atem_port" ] || fail "no port in the emulator's first line"

web_port=$(free_tcp_port)
python3 - "$tmp/config.json" "$tmp/stats" "$atem_port" "$web_port" <<'PY'
import json, sys
path, out, atem, web = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
json.dump({"source": "atem", "atem_ip": "127.0.0.1:" + atem, "me_block": 1, "tsl_port": 40001,
           "cameras": [{"id": i, "name": "Cam %d" % i} for i in range(1, 9)],
           "reset_time": "", "output_dir": out, "web_port": web}, open(path, "w"), indent=2)
PY

T -f /dev/null new-session -d -s main -x 130 -y 40 -c "$tmp" \
  "'$BIN' -no-update -config '$tmp/config.json' 2>'$tmp/main.stderr'; echo \$? >'$tmp/main.exit'; sleep 600"

# From program 1: cut 2, cut 3 (2 cuts); the mix to 4 brings 4 on air with 3
# (a cut, 4 counted) and ends on 4 (a cut); the SuperSource with boxes 1 and
# 2 (a cut, 1 and 2 counted), box 5 added (a cut, 5 counted); after the
# restart cut 2 (a cut, 2 was on air already); the mix to 1 (a cut, 1
# counted) ends on 1 (a cut).
want="total=9 1=2 2=2 3=1 4=1 5=1"
wait_for_line "$tmp/sim.out" ' quit counts ' 150 || fail "the show did not finish"
emulated=$(sed -n 's/^[0-9.]* quit counts //p' "$tmp/sim.out")
[ "$emulated" == "$want" ] || fail "the emulator counted <<$emulated>>, the show makes <<$want>>"
echo "show counts:     $want"

# What the emulator did: loss on the link, a restart and a second session.
grep -q ' link-drop ' "$tmp/sim.out" || fail "no datagram was lost"
grep -q ' session-closed .* reason=restart' "$tmp/sim.out" || fail "no restart"
[ "$(grep -c ' session-open ' "$tmp/sim.out")" -ge 2 ] || fail "the program did not come back after the restart"
grep -q ' cut program=6000 .* live=1,2 ' "$tmp/sim.out" || fail "no SuperSource picture"
grep -q ' sync-timeout' "$tmp/sim.out" && fail "a change did not reach the program in time"

# The screen: "Total cuts: N" and, per camera row, the cuts column.
screen_counts() {
  T capture-pane -p -t main | python3 -c '
import re, sys
text = sys.stdin.read()
total = re.search(r"Total cuts:\s*(\d+)", text)
rows = re.findall(r"^\s*>?\s*(\d+)\s+Cam \d+\s+(?:LIVE|off)\s+\S+\s+(\d+)\s", text, re.M)
if not total:
    sys.exit(1)
print(" ".join(["total=" + total.group(1)] + ["%s=%s" % r for r in rows if r[1] != "0"]))'
}
deadline=$((SECONDS + 10))
got=""
while ((SECONDS < deadline)); do
  got=$(screen_counts || true)
  [ "$got" == "$want" ] && break
  sleep 0.3
done
[ "$got" == "$want" ] || fail "screen shows <<$got>>, the emulator did <<$want>>"
echo "screen counts:   $got"

# The program's own web server on its web_port: the same figures as the
# screen, camera by camera: cuts, on air or not, and the on-air time of every
# camera that is off the air (a live camera's time moves on between reads).
screen_rows() {
  T capture-pane -p -t main | python3 -c '
import re, sys
text = sys.stdin.read()
total = re.search(r"Total cuts:\s*(\d+)", text).group(1)
rows = re.findall(r"^\s*>?\s*(\d+)\s+Cam \d+\s+(LIVE|off)\s+(\S+)\s+(\d+)\s", text, re.M)
print("total=" + total, " ".join("%s:%s:%s:%s" % (i, s, t if s == "off" else "-", c) for i, s, t, c in rows))'
}
api_rows() {
  curl -sf --max-time 10 "http://127.0.0.1:$web_port/api/stats" | python3 -c '
import json, sys
d = json.load(sys.stdin)
rows = ["%d:%s:%s:%d" % (c["id"], "LIVE" if c["is_live"] else "off",
                         c["duration"] if not c["is_live"] else "-", c["cut_count"])
        for c in d["cameras"]]
print("total=%d" % d["total_cuts"], " ".join(rows))'
}
on_screen=$(screen_rows) || fail "the screen has no camera table"
from_api=$(api_rows) || fail "no /api/stats answer on port $web_port"
[ "$from_api" == "$on_screen" ] || fail "/api/stats says <<$from_api>>, the screen <<$on_screen>>"
echo "/api/stats:      $from_api"

# A termination signal ends the interface and saves current.json.
pid=$(T list-panes -t main -F '#{pane_pid}')
main_pid=$(pgrep -P "$pid" -f "$BIN" | head -n 1)
[ -n "$main_pid" ] || fail "the program is not running"
kill -TERM "$main_pid"
wait_for_line "$tmp/main.exit" '.' 15 || fail "the program did not end on SIGTERM"
[ "$(cat "$tmp/main.exit")" == "0" ] || fail "exit status $(cat "$tmp/main.exit")"
saved=$(python3 - "$tmp/stats/current.json" <<'PY'
import json, sys
stats = json.load(open(sys.argv[1]))
parts = ["total=%d" % stats["total_cuts"]]
parts += ["%d=%d" % (c["id"], c["cut_count"]) for c in stats["cameras"] if c["cut_count"]]
print(" ".join(parts))
PY
) || fail "current.json is not readable"
[ "$saved" == "$want" ] || fail "current.json holds <<$saved>>, the emulator did <<$want>>"
echo "current.json:    $saved"
echo "PASS"
