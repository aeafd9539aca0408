#!/usr/bin/env bash
# A disk that fills during a show: the program goes on counting, and the
# failure is seen at once and for as long as it lasts. With the output
# folder on a tmpfs of a few pages, filled up while cuts arrive, the cut
# log's writes and the hang-up's save of current.json fail: /api/health
# answers 503 naming both, the terminal's status line shows them in the
# interface, and the headless log says each once when it begins. When space
# returns, the cut log catches up by itself, a hang-up saves again, health is
# 200, and the log says each cleared once. Needs root for the mount (else 77).
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
tmp=$(mktemp -d "/tmp/cutledger-full-e2e.XXXXXX")
mnt="$tmp/disk"
sock="cutledger-full-$$"
pid=""
cleanup() {
  [[ -n $pid ]] && kill -9 "$pid" 2>/dev/null
  tmux -L "$sock" kill-server 2>/dev/null || true
  # A program ending on the hang-up still saves onto the mount for a while.
  for _ in $(seq 100); do
    umount "$mnt" 2>/dev/null && break
    mountpoint -q "$mnt" || break
    sleep 0.1
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$mnt"
# Room for one session's files once the filler is gone: the cut log, the
# statistics and what is saved beside them (EDL, timelines, the report).
mount -t tmpfs -o size=256k tmpfs "$mnt" 2>/dev/null || { echo "SKIP: cannot mount a tmpfs"; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  cat "$tmp"/*.err >&2 2>/dev/null || true
  tmux -L "$sock" capture-pane -p -t main >&2 2>/dev/null || true
  exit 1
}

. "$(dirname "$0")/ports.sh"
. "$(dirname "$0")/tsl_helpers.sh"

# Long names make long cut log lines, so a few lines fill a page.
write_config() {  # path output_dir tsl_port web_port
  write_tsl_config "$1" "$3" "$4" "$2" "$(printf 'Wide %.0s' {1..60})" "$(printf 'Close %.0s' {1..60})"
}

health() {  # web_port: "<status> <body>"
  curl -s -o "$tmp/health.json" -w '%{http_code}' "http://127.0.0.1:$1/api/health" || true
  echo " $(cat "$tmp/health.json" 2>/dev/null)"
}

wait_until() {  # description command...
  local what=$1 deadline=$((SECONDS + 30))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || fail "never: $what"
    sleep 0.2
  done
}

health_is() { [[ $(health "$1") == "$2"* ]]; }
health_has() { [[ $(health "$1") == *"$2"* ]]; }
logged() { grep -qF -- "$2" "$tmp/$1.err"; }
count_logged() { grep -cF -- "$2" "$tmp/$1.err" || true; }
has_cut_log() { compgen -G "$mnt/$1/cuts_*.jsonl" >/dev/null; }
screen_has() { tmux -L "$sock" capture-pane -p -t main | grep -qF -- "$1"; }

# Cuts until the disk turns one away (a line lands in the page the file has
# while there is room in it).
cut_until_failing() {  # tsl_port web_port
  for i in $(seq 1 60); do
    tsl_on_air "$1" $((i % 2))
    sleep 0.05
    health_has "$2" '"what":"writing cut log"' && return 0
  done
  # On a loaded machine the log's writer may come to the lines later.
  wait_until "a failed cut log write on a full disk" health_has "$2" '"what":"writing cut log"'
}

fill() { dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null || true; }
free() { rm -f "$mnt/filler"; }

# ---- headless: the log and /api/health ----
tsl=$(free_port udp)
web=$(free_port tcp)
write_config "$tmp/headless.json" "$mnt/headless" "$tsl" "$web"
"$BIN" -headless -no-update -config "$tmp/headless.json" </dev/null >/dev/null 2>"$tmp/headless.err" &
pid=$!
wait_until "the API answers" health_is "$web" 200
tsl_on_air "$tsl" 0
tsl_on_air "$tsl" 1
wait_until "the first lines on disk" has_cut_log headless
[[ $(health "$web") == '200 {"ok":true,"problems":[]}' ]] || fail "health: $(health "$web")"

fill
cut_until_failing "$tsl" "$web"
health_has "$web" '"what":"writing cut log","error":"writing cut log: ' || fail "health: $(health "$web")"
kill -HUP "$pid"
wait_until "a failed save in health" health_has "$web" '"what":"saving current.json"'
health_has "$web" 'No space left on device' || fail "health: $(health "$web")"
wait_until "the log names the cut log" logged headless "Problem: writing cut log: writing cut log: "
wait_until "the log names the save" logged headless "Problem: saving current.json: "
wait_until "the failed hang-up save logged" logged headless "Error saving statistics: "
tsl_on_air "$tsl" 0  # more failures: still one line each
sleep 1.5
[[ $(count_logged headless "Problem: writing cut log") == 1 ]] || fail "logged more than once"

free
wait_until "the cut log catches up" logged headless "Problem cleared: writing cut log"
kill -HUP "$pid"
wait_until "health ok again" health_is "$web" 200
wait_until "the save cleared in the log" logged headless "Problem cleared: saving current.json"
lines=$(python3 -c 'import glob,sys; print(sum(1 for _ in open(glob.glob(sys.argv[1])[0])))' \
  "$mnt/headless/cuts_*.jsonl")
events=$(curl -sS "http://127.0.0.1:$web/api/cuts" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))')
[[ $lines == "$events" ]] || fail "$lines lines in the cut log, $events events"
kill -TERM "$pid"
wait "$pid" || fail "headless exit status $?"
pid=""
rm -rf "$mnt/headless"

# ---- the interface: the status line ----
tsl=$(free_port udp)
web=$(free_port tcp)
write_config "$tmp/tui.json" "$mnt/tui" "$tsl" "$web"
tmux -L "$sock" -f /dev/null new-session -d -s main -x 200 -y 50 \
  "'$BIN' -no-update -config '$tmp/tui.json' 2>'$tmp/tui.err'; sleep 600"
wait_until "the API answers" health_is "$web" 200
tsl_on_air "$tsl" 0
tsl_on_air "$tsl" 1
wait_until "the first lines on disk" has_cut_log tui
fill
cut_until_failing "$tsl" "$web"
wait_until "the problem on screen" screen_has "Problem: writing cut log: writing cut log: "
free
wait_until "health ok again" health_is "$web" 200
wait_until "the problem gone from the screen" eval '! screen_has "Problem: "'
tmux -L "$sock" send-keys -t main q
echo "ok"
