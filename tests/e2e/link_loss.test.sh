#!/usr/bin/env bash
# A pulled switcher cable, in a private network namespace: the switcher
# emulator listens on an address of its own, and the test takes that
# address away for longer than the silence timeout and puts it back. Opening a
# socket to the switcher then fails ("Network is unreachable"). The program
# must show the link lost while keeping the last picture, reconnect by itself
# once the address is back, and count the cuts after it (and no extra one).
# Needs root for the namespace, as CI runs.
set -euo pipefail

if [ -z "${CUTLEDGER_LINK_NS:-}" ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: a private network namespace needs root (unshare --net)"
    exit 77
  fi
  CUTLEDGER_LINK_NS=1 exec unshare --net bash "$0" "$@"
fi

. "$(dirname "$0")/emulator_helpers.sh" link
switcher=10.99.0.1

# The namespace starts with nothing: loopback for the dashboard, and the
# switcher's address beside it (on loopback, which needs no kernel module for
# another interface). Without that address there is no route to the switcher.
ip link set lo up
ip addr add "$switcher/32" dev lo

api() {  # python code with `s`, the statistics the program answers
  PYTHONPATH="$(dirname "$0")" python3 -c "import sys; from program_api import stats
s = stats($web_port)
if s is None: sys.exit(1)
$1"
}

stats() {  # prints "connected=<bool> live=<ids> counts"
  api "$(cat <<'PY'
live = ",".join(str(c["id"]) for c in s["cameras"] if c["is_live"])
counts = " ".join(["total=%d" % s["total_cuts"]] +
                  ["%d=%d" % (c["id"], c["cut_count"]) for c in s["cameras"] if c["cut_count"]])
print("connected=%s live=%s %s" % (str(s["connected"]).lower(), live, counts))
PY
)"
}

camera2_seconds() { api 'print(s["cameras"][1]["seconds"])'; }

wait_for_stats() {  # pattern seconds
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    got=$(stats 2>/dev/null || true)
    [[ "$got" =~ $1 ]] && return 0
    sleep 0.3
  done
  return 1
}

# The outage falls into the long wait after the first cut; the sync after it
# waits for the program's new session, which then has the unchanged picture
# for a while before the next cut.
cat >"$tmp/show.txt" <<'EOF'
sync 30s
wait 1s
cut 2
sync 30s
wait 20s
sync 60s
wait 6s
cut 3
sync 30s
wait 1s
mix 4 1s
sync 30s
wait 1500ms
quit
EOF

start_emulator --bind "$switcher" --seed 77 --script "$tmp/show.txt"
start_program "$switcher:$atem_port"

wait_for_line "$tmp/sim.out" ' cut program=2 ' 30 || fail "the first cut did not happen"
wait_for_stats '^connected=true live=2 total=1 2=1$' 15 || fail "before the outage: <<$got>>"
up_on_screen() { T capture-pane -p -t main | grep -qE 'Shotrally +Connected'; }
wait_screen 'Shotrally +Connected' 3 || fail "the screen does not show the link up"

# Pull the cable for 12 s, longer than the 5 s silence timeout.
ip addr del "$switcher/32" dev lo
pulled=$SECONDS
wait_for_stats '^connected=false live=2 total=1 2=1$' 10 || fail "during the outage: <<$got>>"
for _ in $(seq 15); do up_on_screen || break; sleep 0.2; done
up_on_screen && fail "the screen still shows the link up"
before=$(camera2_seconds)
left=$((12 - (SECONDS - pulled)))
((left > 0)) && sleep "$left"
ip addr add "$switcher/32" dev lo

# Back by itself: a new session, the link shown up again, the same picture
# and no cut for it; the last camera kept its on-air time through the outage.
wait_for_stats '^connected=true live=2 total=1 2=1$' 20 || fail "after the outage: <<$got>>"
wait_screen 'Shotrally +Connected' 3 || fail "the screen does not show the link up again"
[ "$(grep -c ' session-open ' "$tmp/sim.out")" -ge 2 ] || fail "no second session"
after=$(camera2_seconds)
python3 -c "import sys; sys.exit(0 if $after - $before >= 5 else 1)" ||
  fail "camera 2 was on air for $before s before and $after s after a 12 s outage"

wait_for_line "$tmp/sim.out" ' quit counts ' 60 || fail "the show did not finish"
want=$(sed -n 's/^[0-9.]* quit counts //p' "$tmp/sim.out")
wait_for_stats "^connected=true live=[0-9,]* $want\$" 10 || fail "the program shows <<$got>>, the emulator did <<$want>>"
echo "emulator counts: $want"
echo "program:         $got"

# The log (written once the interface has ended) names the cause once.
stop_program
failures=$(grep -c 'reconnect failed: dial udp: .*unreachable' "$tmp/main.stderr" || true)
[ "$failures" == "1" ] || fail "the failed reconnect was logged $failures times"
echo "PASS"
