#!/usr/bin/env bash
# The program as a service against the OBS emulator (tally-sim obs) with a
# password: the cuts and the on-air time are the show's (a mix is one cut, a
# scene without a configured camera counts in the total only), OBS going away
# and coming back adds no cut, the password never reaches the log, and a wrong
# password ends in one clear error instead of a storm of attempts.
set -euo pipefail

BUILD=${CUTLEDGER_BUILD_DIR:?CUTLEDGER_BUILD_DIR must name the build folder}
. "$(dirname "$0")/service_helpers.sh" obs
SIM=$BUILD/tools/tally-sim
password='s3cret pass'

wait_line() {  # file text seconds
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

start_sim() {  # name script [options...] -> sim_port
  local name=$1 script=$2
  shift 2
  "$SIM" obs --port 0 --password "$password" --inputs 6 --cameras 4 --script "$script" "$@" \
    >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=("$!")
  wait_line "$tmp/$name.out" " obs listening " 10 || fail "the emulator did not start"
  sim_port=$(sed -n 's/^[0-9.]* obs listening port=\([0-9]*\) .*/\1/p' "$tmp/$name.out")
}

write_config() {  # path obs_port password web_port
  python3 - "$@" "$1.stats" <<'PY'
import json, sys
path, port, password, web, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
json.dump({"source": "obs", "obs_host": "127.0.0.1", "obs_port": port, "obs_password": password,
           "cameras": [{"id": i, "name": "Camera %d" % i} for i in range(1, 5)],
           "reset_time": "", "output_dir": out, "web_port": web}, open(path, "w"), indent=2)
PY
}

stats() {  # prints "connected=<bool> live=<ids> total=<n> <id>=<cuts>..."
  PYTHONPATH="$(dirname "$0")" python3 - "$1" <<'PY'
import sys
from program_api import stats
s = stats(int(sys.argv[1]))
if s is None: sys.exit(1)
live = ",".join(str(c["id"]) for c in s["cameras"] if c["is_live"]) or "-"
print(" ".join(["connected=%s" % str(s["connected"]).lower(), "live=" + live,
                "total=%d" % s["total_cuts"]] +
               ["%d=%d" % (c["id"], c["cut_count"]) for c in s["cameras"] if c["cut_count"]]))
PY
}

seconds_of() {  # web_port camera_id
  PYTHONPATH="$(dirname "$0")" python3 - "$1" "$2" <<'PY'
import sys
from program_api import stats
print(next(c["seconds"] for c in stats(int(sys.argv[1]))["cameras"] if c["id"] == int(sys.argv[2])))
PY
}

wait_stats() {  # web_port pattern seconds
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    got=$(stats "$1" 2>/dev/null || true)
    [[ "$got" =~ $2 ]] && return 0
    sleep 0.2
  done
  return 1
}

# --- A show with a password: cuts, mixes, a scene without a camera, and OBS
# going away for 3 s with the picture unchanged.
cat >"$tmp/show.txt" <<'EOF'
sync 30s
wait 1s
cut 2
sync 30s
wait 1s
mix 3 1s
sync 30s
wait 1s
cut 5
sync 30s
wait 1s
cut 4
sync 30s
wait 2s
restart 3s
sync 30s
wait 2s
mix 1 500ms
sync 30s
wait 1s
cut 2
sync 30s
wait 1s
quit
EOF
start_sim sim "$tmp/show.txt" --order alternate
web=$(free_port tcp)
write_config "$tmp/config.json" "$sim_port" "$password" "$web"
start main "$tmp/config.json"

wait_line "$tmp/sim.out" " cut program=4 " 60 || fail "the show did not reach camera 4"
wait_stats "$web" '^connected=true live=4 total=4 ' 10 || fail "before the outage: <<$got>>"
wait_line "$tmp/sim.out" " restart " 30 || fail "no restart"
wait_stats "$web" '^connected=false live=4 total=4 ' 10 || fail "during the outage: <<$got>>"
wait_stats "$web" '^connected=true live=4 total=4 ' 20 || fail "after the outage: <<$got>>"

# The cuts are the emulator's; once it has ended the link is down and the
# last picture stays.
wait_line "$tmp/sim.out" " quit counts " 60 || fail "the show did not finish"
want=$(sed -n 's/^[0-9.]* quit counts //p' "$tmp/sim.out")
wait_stats "$web" "^connected=(true|false) live=2 $want\$" 10 ||
  fail "the program shows <<$got>>, the emulator did <<$want>>"
echo "emulator counts: $want"
echo "program:         $got"

# The on-air time of each camera is the emulator's, from the show's first cut
# (time before it is not counted) to its end, the outage included (the
# picture did not change): every camera within 0.75 s, the one still on air
# at least as long.
PYTHONPATH="$(dirname "$0")" python3 - "$web" "$tmp/sim.out" <<'PY' || fail "on-air times differ"
import re, sys
from program_api import stats
web, log = int(sys.argv[1]), open(sys.argv[2]).read().splitlines()
end = next(float(l.split()[0]) for l in log if " quit counts " in l)
want, live, since = {}, set(), 0.0
for line in log:
    m = re.match(r"([0-9.]+) (cut|mix-start|mix-end) .* live=([0-9,]+) ", line)
    if not m:
        continue
    at = float(m.group(1))
    for cam in live:
        want[cam] = want.get(cam, 0) + at - since
    live, since = {int(n) for n in m.group(3).split(",")}, at
for cam in live:
    want[cam] = want.get(cam, 0) + end - since
bad = []
for cam in stats(web)["cameras"]:
    expected, got = want.get(cam["id"], 0), cam["seconds"]
    ok = got >= expected - 0.75 if cam["id"] in live else abs(got - expected) <= 0.75
    print(f"camera {cam['id']}: emulator {expected:.2f} s, program {got:.2f} s")
    if not ok:
        bad.append(cam["id"])
sys.exit(1 if bad else 0)
PY
grep -qF "Connected to obs" "$tmp/main.err" || fail "no \"Connected to obs\" in the log"
grep -qF -- "$password" "$tmp/main.err" "$tmp/main.out" && fail "the password is in the log"

# --- A wrong password: the clear error, never connected, and OBS asked again
# only at the service's slow retry (every 5 s), not in a storm.
start_sim wrong /dev/null
wrong_web=$(free_port tcp)
write_config "$tmp/wrong.json" "$sim_port" "not the password" "$wrong_web"
start wrong "$tmp/wrong.json"
wait_line "$tmp/wrong.err" "Connection failed: obs: authentication failed" 20 ||
  fail "no clear error for a wrong password"
wait_stats "$wrong_web" '^connected=false live=- total=0$' 10 || fail "with a wrong password: <<$got>>"
wait_line "$tmp/wrong.out" "auth-failed" 10 || fail "the emulator saw no refused attempt"
# The second attempt, whenever a loaded machine makes it: at least 4 s after
# the first by the emulator's clock.
deadline=$((SECONDS + 40))
until (($(grep -c ' auth-failed' "$tmp/wrong.out") >= 2)); do
  ((SECONDS < deadline)) || fail "the service never tried again"
  sleep 0.2
done
gap=$(awk '/ auth-failed/ { t[n++] = $1 } END { printf "%.3f", t[1] - t[0] }' "$tmp/wrong.out")
python3 -c "import sys; sys.exit(0 if $gap >= 4 else 1)" ||
  fail "a wrong password was offered again after $gap s"
(($(grep -c "authentication failed" "$tmp/wrong.err") == 1)) || fail "the refusal is logged more than once"
grep -q "Connected to obs" "$tmp/wrong.err" && fail "connected with a wrong password"
grep -qF -- "not the password" "$tmp/wrong.err" "$tmp/wrong.out" && fail "the password is in the log"
echo "PASS"
