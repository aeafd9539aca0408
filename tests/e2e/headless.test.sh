#!/usr/bin/env bash
# The program as a service: -headless with no terminal at all (standard input
# from /dev/null, output to files). A missing or broken configuration is an
# error (status 78), not a wizard; TSL cuts are counted and served on
# /api/stats; a hang-up saves and goes on; a termination saves and ends with 0;
# a source that cannot connect is retried until it can; a second start on the
# same configuration is refused, and another user who locks the file (they
# may read it) keeps nobody out; no terminal control byte reaches the output.
set -euo pipefail

. "$(dirname "$0")/service_helpers.sh" headless
. "$(dirname "$0")/tsl_helpers.sh"

stats_field() {  # web_port field; fails while the API does not answer
  PYTHONPATH="$(dirname "$0")" python3 - "$1" "$2" <<'PY'
import sys
from program_api import stats
s = stats(int(sys.argv[1]))
sys.exit(1) if s is None else print(s[sys.argv[2]])
PY
}

wait_stats() {  # web_port field value [seconds]
  local deadline=$((SECONDS + ${4:-20}))
  while ((SECONDS < deadline)); do
    [[ $(stats_field "$1" "$2" || true) == "$3" ]] && return 0
    sleep 0.2
  done
  fail "/api/stats $2 never became $3 (last: $(stats_field "$1" "$2" || echo none))"
}

wait_log() {  # name text [seconds]
  local deadline=$((SECONDS + ${3:-20}))
  until grep -qF -- "$2" "$tmp/$1.err" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "$1: the log never said: $2"
    sleep 0.1
  done
}

json_field() {  # file field
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

wait_gone() {  # pid [seconds] -> status
  local deadline=$((SECONDS + ${2:-10}))
  while kill -0 "$1" 2>/dev/null && ! grep -q "^State:.*zombie" "/proc/$1/status" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "process $1 did not end"
    sleep 0.1
  done
  status=0
  wait "$1" || status=$?
}

# 1. No configuration, or one that cannot be used: the error once and status
# 78 (the service's unit does not restart on it), no wizard and no file.
printf '{"source": "tsl", "web_port": 70000' >"$tmp/broken.json"
for name in none broken; do
  start "$name" "$tmp/$name.json"
  wait_gone "$pid"
  [[ $status == 78 ]] || fail "$name configuration: status $status"
  [[ $(grep -c "Error loading config: " "$tmp/$name.err") == 1 ]] ||
    fail "$name configuration: not one error line"
done
[[ ! -e $tmp/none.json ]] || fail "a configuration file was written"

# 2. Counting, hang-up save, termination save.
tsl=$(free_port udp)
web=$(free_port tcp)
write_tsl_config "$tmp/config.json" "$tsl" "$web" "$tmp/stats" Wide Close
start main "$tmp/config.json"
wait_log main "Connected to tsl"
tsl_on_air "$tsl" 0
wait_stats "$web" connected True
wait_stats "$web" total_cuts 0
tsl_on_air "$tsl" 1
wait_stats "$web" total_cuts 1
tsl_on_air "$tsl" 0
wait_stats "$web" total_cuts 2

rm -f "$tmp/stats/current.json"
kill -HUP "$pid"
for _ in $(seq 100); do [[ -s $tmp/stats/current.json ]] && break; sleep 0.1; done
[[ -s $tmp/stats/current.json ]] || fail "SIGHUP did not save current.json"
kill -0 "$pid" 2>/dev/null || fail "SIGHUP ended the program"
[[ $(json_field "$tmp/stats/current.json" total_cuts) == 2 ]] || fail "current.json after SIGHUP"

tsl_on_air "$tsl" 1
wait_stats "$web" total_cuts 3
kill -TERM "$pid"
wait_gone "$pid"
[[ $status == 0 ]] || fail "SIGTERM: status $status"
[[ $(json_field "$tmp/stats/current.json" total_cuts) == 3 ]] || fail "current.json after SIGTERM"
[[ $(grep -c '^[0-9][0-9][0-9]  ' "$tmp/stats/current.edl") == 4 ]] || fail "current.edl after SIGTERM"
grep -qF '<b>3</b><span>Schnitte</span>' "$tmp/stats/current.html" || fail "current.html after SIGTERM"

# 3. A source that cannot connect (its port taken) is retried until it can.
tsl2=$(free_port udp)
web2=$(free_port tcp)
write_tsl_config "$tmp/busy.json" "$tsl2" "$web2" "$tmp/stats" Wide Close
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[2]))' "$tsl2" 7 "$tmp/holding" &
holder=$!
pids+=("$holder")
# A loaded machine may take a while to start Python: the port must be taken
# before the program starts.
for _ in $(seq 200); do [[ -e $tmp/holding ]] && break; sleep 0.1; done
[[ -e $tmp/holding ]] || fail "the port holder did not start"
start busy "$tmp/busy.json"
wait_log busy "Connection failed: tsl listen"
[[ $(stats_field "$web2" connected) == False ]] || fail "connected while the port is taken"
wait "$holder" || true
wait_log busy "Connected to tsl" 20
[[ $(grep -c "Connection failed" "$tmp/busy.err") == 1 ]] || fail "a lasting failure was logged more than once"
tsl_on_air "$tsl2" 0
tsl_on_air "$tsl2" 1
wait_stats "$web2" total_cuts 1
kill -INT "$pid"
wait_gone "$pid"
[[ $status == 0 ]] || fail "SIGINT: status $status"

# 4. One program per configuration: a second start is refused and names the
# first. A user who may only read the configuration can lock that file
# (flock -x config.json) but keeps nobody out, and cannot open the program's
# lock file beside it.
mkdir "$tmp/shared"
cfg=$tmp/shared/config.json
write_tsl_config "$cfg" "$(free_port udp)" "$(free_port tcp)" "$tmp/stats" Wide Close
chmod 644 "$cfg"
other=()
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$tmp" "$tmp/shared"
  # -o: the lock goes with flock itself, not with the command it waits for.
  "${other[@]}" flock -o -x "$cfg" sleep 60 &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 100); do flock -n -x "$cfg" true || break; sleep 0.1; done
  ! flock -n -x "$cfg" true || fail "the other user did not lock the configuration"
else
  echo "SKIP: a lock by another user needs root"
fi
start first "$cfg"
first=$pid
wait_log first "Connected to tsl"
status=0
"$BIN" -headless -no-update -config "$cfg" </dev/null >"$tmp/second.out" 2>"$tmp/second.err" || status=$?
[[ $status == 1 ]] || fail "second start: status $status"
[[ $(cat "$tmp/second.err") == "Error: cutledger is already running with $cfg (pid $first)" ]] ||
  fail "second start: $(cat "$tmp/second.err")"
if ((${#other[@]})); then
  [[ $(stat -c %a "$cfg.lock") == 640 ]] || fail "lock file mode $(stat -c %a "$cfg.lock")"
  lock_status=0
  "${other[@]}" flock -n -x "$cfg.lock" true 2>/dev/null || lock_status=$?
  [[ $lock_status != 0 ]] || fail "another user could take the lock file"
  kill "$holder"
fi
kill -TERM "$first"
wait_gone "$first"
[[ $status == 0 ]] || fail "SIGTERM with a locked configuration: status $status"
rm "$tmp/second.err"

# Log lines only: a timestamp on each, no escape or other control byte.
for f in "$tmp"/*.out "$tmp"/*.err; do
  if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]' "$f"; then fail "control byte in $f"; fi
done
while IFS= read -r line; do
  [[ $line =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\  ]] || fail "log line without timestamp: $line"
done < <(cat "$tmp"/main.err "$tmp"/busy.err)
echo "headless: ok"
