#!/usr/bin/env bash
# The built program in tmux with a TSL source: tallies sent over loopback
# reach the screen, "q" saves and ends, camera and settings edits survive a
# restart, the interrupt, termination and hang-up signals each lead to
# exactly one final save, a second start on the same configuration is refused,
# failed final saves are reported once the terminal is restored, and a
# writable configuration in a folder the user cannot write is still saved.
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
FIXTURES=${CUTLEDGER_FIXTURES_DIR:?CUTLEDGER_FIXTURES_DIR must name tests/fixtures}
mixer_datagram=$FIXTURES/tsl/uhs500-message.umd
[[ -f $mixer_datagram ]] || { echo "missing fixture: $mixer_datagram" >&2; exit 1; }
tmp=$(mktemp -d /tmp/cutledger-tui-e2e.XXXXXX)
sock="cutledger-tui-$$"
T() { tmux -L "$sock" "$@"; }

cleanup() {
  # A hang-up saves and keeps the program running: end it first.
  pkill -f -- "$tmp/" 2>/dev/null || true
  T kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
# Every wait below is bounded; CTest's time limit covers the rest.
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

. "$(dirname "$0")/ports.sh"
. "$(dirname "$0")/tsl_helpers.sh"

web_port=$(free_port tcp)
tsl_port=$(free_port udp)

write_config() {  # path
  write_tsl_config "$1" "$tsl_port" "$web_port" "$tmp/stats" Wide Close Crane
}
tally() { tsl_tally "$tsl_port" "$@"; }

send_file() {
  python3 - "$tsl_port" "$1" <<'PY'
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(open(sys.argv[2], "rb").read(), ("127.0.0.1", int(sys.argv[1])))
PY
}

# A server that outlives the test's sessions.
T -f /dev/null new-session -d -s keep -x 80 -y 10 "sleep 600"

# Starts the program in session $1 with config $2 under a shell that records
# its exit status; extra words before the program (a tracer) come from $3.
start() {
  rm -f "$tmp/$1.exit"
  T new-session -d -s "$1" -x 130 -y 50 -c "$tmp" \
    "${3:-} '$BIN' -no-update -config '$2' 2>'$tmp/$1.stderr'; echo \$? >'$tmp/$1.exit'; sleep 600"
}
screen() { T capture-pane -p -t "$1"; }
wait_for() {  # session text [seconds]
  local deadline=$((SECONDS + ${3:-30}))
  while ((SECONDS < deadline)); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  screen "$1" >&2 || true
  fail "session $1: no \"$2\" on screen"
}
wait_exit() {  # session [seconds] -> prints the exit status
  local deadline=$((SECONDS + ${2:-30}))
  until [[ -s $tmp/$1.exit ]]; do
    ((SECONDS < deadline)) || fail "session $1 did not end"
    sleep 0.2
  done
  cat "$tmp/$1.exit"
}
running() { [[ ! -e $tmp/$1.exit ]]; }
# The row of a camera on air, without its marker: " ID   Name...   LIVE ".
live_row() { printf ' %-4s %-20s  LIVE ' "$1" "$2"; }
wait_live() {  # session id name
  wait_for "$1" "$(live_row "$2" "$3")"
}
keys() { T send-keys -t "$1" "${@:2}"; }
text() { T send-keys -t "$1" -l "$2"; }
# The program's process: the pane's shell runs it, under the tracer if any.
program_pid() {  # session traced
  local pid
  pid=$(pgrep -P "$(T display-message -p -t "$1" '#{pane_pid}')")
  [[ -n $2 ]] && pid=$(pgrep -P "$pid")
  echo "$pid"
}
json() {  # file python-expression-on-d
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

# --- Tallies reach the screen; "q" saves current.json and ends with 0 ---
cfg="$tmp/config.json"
write_config "$cfg"
start main "$cfg"
wait_for main "Shotrally"
wait_for main "Connected to tsl"
wait_for main "Waiting for data..."
tally 0:1
wait_for main "Shotrally  Connected"
wait_live main 1 Wide
tally 0:0 1:1
wait_for main "Total cuts: 1 "
wait_live main 2 Close
# A recorded mixer datagram: its program source is tally index 1, camera 2.
tally 1:0 2:1
wait_for main "Total cuts: 2 "
send_file "$mixer_datagram"
wait_for main "Total cuts: 3 "
wait_live main 2 Close
cuts=3
screen main | grep -qF "Dashboard: http://localhost:$web_port" || fail "dashboard link"
screen main | grep -qF "[q] quit" || fail "help line"
keys main q
status=$(wait_exit main)
[[ $status == 0 ]] || fail "quit exit status $status"
[[ $(json "$tmp/stats/current.json" 'd["total_cuts"]') == "$cuts" ]] || fail "current.json total_cuts"
[[ $(json "$cfg" '[c["name"] for c in d["cameras"]]') == "['Wide', 'Close', 'Crane']" ]] || fail "config rewritten badly"
T kill-session -t main

# --- Camera and settings edits are in the file and survive a restart ---
row() { printf ' %-4s %-20s' "$1" "$2"; }
cfg="$tmp/edit.json"
write_config "$cfg"
start edit "$cfg"
wait_for edit "Connected to tsl"
keys edit a
text edit "Jib"
keys edit Enter
text edit "7"
keys edit Enter
wait_for edit 'Added camera "Jib" (ID 7)'
wait_for edit "$(row 7 Jib)"
keys edit k k k e BSpace BSpace BSpace BSpace
text edit "Steadicam"
keys edit Enter
wait_for edit "Camera name updated"
keys edit j i BSpace
text edit "5"
keys edit Enter
wait_for edit "Camera ID changed: 2 -> 5"
wait_for edit "$(row 5 Close)"
keys edit j d
wait_for edit 'Delete camera "Crane" (ID 3)? [y] confirm  [n/esc] cancel'
keys edit y
wait_for edit 'Deleted camera "Crane" (ID 3)'
# Settings: Source, TSL Port, TSL Bind, TSL Senders, Web Port, Web Bind,
# Output Dir, Reset Time.
keys edit S j j j j j j j Enter
text edit "6:30"
keys edit Enter
wait_for edit "> Reset Time: 06:30"
keys edit s
wait_for edit "Settings saved"
wait_for edit "Auto-reset at: 06:30"
keys edit q
status=$(wait_exit edit)
[[ $status == 0 ]] || fail "edit session exit status $status"
got=$(json "$cfg" '[(c["id"], c["name"]) for c in d["cameras"]], d["reset_time"]')
[[ $got == "([(1, 'Steadicam'), (5, 'Close'), (7, 'Jib')], '06:30')" ]] || fail "config after edits: $got"
T kill-session -t edit

start again "$cfg"
wait_for again "Auto-reset at: 06:30"
wait_for again "$(row 1 Steadicam)"
wait_for again "$(row 5 Close)"
wait_for again "$(row 7 Jib)"
! screen again | grep -qF "Crane" || fail "deleted camera is back"
keys again q
status=$(wait_exit again)
[[ $status == 0 ]] || fail "restart exit status $status"
T kill-session -t again

# --- Signals: each leads to exactly one final save ---
# Every save replaces its file by a rename, so a trace of renames counts the
# writes. The periodic save adds one write of current.json every 30 s; the
# cases take a few seconds, and the exact count is checked only then.
# strace comes with the test packages (scripts/install-deps.sh --test); where
# it cannot trace (no ptrace allowed), the counts cannot be checked and the
# test fails rather than pass unchecked.
strace -f -qq -o /dev/null true 2>/dev/null || fail "strace cannot trace here: save counts unchecked"
# The new name is the call's last path, whole or relative to a folder handle.
saves() { grep -cE "rename.*[\"/]$2\"[,)]" "$1" || true; }
expect_saves() {  # name file count
  local got
  got=$(saves "$tmp/$1.trace" "$2")
  if ((SECONDS - case_start < 25)); then
    [[ $got == "$3" ]] || { cat "$tmp/$1.trace" >&2; fail "$1: $2 written $got times, want $3"; }
  else
    ((got >= $3)) || fail "$1: $2 written $got times, want at least $3"
  fi
}
run_signal_case() {  # name signal
  local name=$1 sig=$2 c="$tmp/$1.json"
  case_start=$SECONDS
  write_config "$c"
  rm -rf "$tmp/stats"
  start "$name" "$c" "strace -f -qq -e trace=rename,renameat,renameat2 -o '$tmp/$name.trace'"
  wait_for "$name" "Connected to tsl"
  kill -"$sig" "$(program_pid "$name" traced)"
}

run_signal_case term TERM
status=$(wait_exit term)
[[ $status == 0 ]] || fail "SIGTERM exit status $status"
[[ -f $tmp/stats/current.json ]] || fail "SIGTERM: no current.json"
expect_saves term current.json 1
expect_saves term term.json 1
T kill-session -t term

run_signal_case int INT
status=$(wait_exit int)
[[ $status == 1 ]] || fail "SIGINT exit status $status"
grep -qx "Error running UI: program was interrupted" "$tmp/int.stderr" || { cat "$tmp/int.stderr" >&2; fail "SIGINT message"; }
[[ -f $tmp/stats/current.json ]] || fail "SIGINT: no current.json"
expect_saves int current.json 1
expect_saves int int.json 1
T kill-session -t int

run_signal_case hup HUP
# Saved at once, and the program keeps running and drawing.
deadline=$((SECONDS + 30))
until [[ -f $tmp/stats/current.json ]]; do
  ((SECONDS < deadline)) || fail "SIGHUP: no save"
  sleep 0.2
done
sleep 1
running hup || fail "SIGHUP ended the program"
tally 2:1
wait_for hup "Shotrally  Connected"
keys hup q
status=$(wait_exit hup)
[[ $status == 0 ]] || fail "SIGHUP then q: exit status $status"
# The quit key writes current.json once more; the final save does not run again.
expect_saves hup current.json 2
expect_saves hup hup.json 1
T kill-session -t hup

# --- One instance per configuration; what cannot be done is said, not hidden ---
# The web port is beyond the range, the output folder cannot be made (a file
# stands in its way) and the configuration's folder vanishes while running.
mkdir "$tmp/cfgdir"
c="$tmp/cfgdir/guards.json"
write_config "$c"
: >"$tmp/blocker"
python3 - "$c" "$tmp/blocker/stats" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["web_port"], d["output_dir"] = 70000, sys.argv[2]
json.dump(d, open(sys.argv[1], "w"), indent=2)
PY
start guards "$c"
wait_for guards "Connected to tsl"
wait_for guards "Dashboard: http://localhost:70000"
before=$(cat "$c")
set +e
second_err=$("$BIN" -no-update -config "$c" 2>&1 </dev/null)
second_status=$?
set -e
[[ $second_status == 1 ]] || fail "second start: exit status $second_status"
[[ $second_err == "Error: cutledger is already running with $c (pid $(program_pid guards ""))" ]] ||
  fail "second start: $second_err"
[[ $(cat "$c") == "$before" ]] || fail "the second start wrote the configuration"
running guards || fail "the second start ended the first"
rm -rf "$tmp/cfgdir"
keys guards q
status=$(wait_exit guards)
[[ $status == 0 ]] || fail "guards: exit status $status"
want="Web server error: listen tcp :70000: invalid port
Error saving statistics: creating output dir: mkdir $tmp/blocker: Not a directory
Error saving config: open $c: No such file or directory"
[[ $(cat "$tmp/guards.stderr") == "$want" ]] || { cat "$tmp/guards.stderr" >&2; fail "guards: messages"; }
T kill-session -t guards

# --- A writable configuration in a folder the user cannot write ---
# (an admin-managed folder). Root ignores permissions: run this as nobody,
# with a copy of the program, since the checkout may be in a folder only its
# owner can enter.
as_user=""
if [[ $(id -u) == 0 ]]; then
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
  chmod 755 "$tmp"
  cp "$BIN" "$tmp/cutledger"
  BIN=$tmp/cutledger
fi
mkdir "$tmp/etc" "$tmp/user-stats"
chmod 777 "$tmp/user-stats"
c="$tmp/etc/config.json"
write_config "$c"
python3 - "$c" "$tmp/user-stats" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["output_dir"] = sys.argv[2]
json.dump(d, open(sys.argv[1], "w"), indent=2)
PY
chmod 666 "$c"
chmod 555 "$tmp/etc"
start locked "$c" "$as_user"
wait_for locked "Connected to tsl"
keys locked e BSpace BSpace BSpace BSpace
text locked "Booth"
keys locked Enter
wait_for locked "Camera name updated"
[[ $(json "$c" 'd["cameras"][0]["name"]') == Booth ]] || fail "locked folder: the edit was not saved"
keys locked q
status=$(wait_exit locked)
[[ $status == 0 ]] || fail "locked folder: exit status $status"
[[ ! -s $tmp/locked.stderr ]] || { cat "$tmp/locked.stderr" >&2; fail "locked folder: messages"; }
[[ $(ls -A "$tmp/etc") == config.json ]] || fail "locked folder: other files appeared: $(ls -A "$tmp/etc")"
[[ -f $tmp/user-stats/current.json ]] || fail "locked folder: no current.json"
chmod 755 "$tmp/etc"
T kill-session -t locked

echo "tui.test.sh: all passed (save counts traced)"
