# Shared by the end-to-end tests that run the program headless, as a service
# does. Sourcing it with a name finds the built program (BIN), makes a scratch
# folder (tmp) and, when the script exits, kills what was started (pids) and
# removes the folder.

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-$1.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Fails the test with the logs of every program and emulator it started.
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err "$tmp"/sim*.out; do [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

. "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

# Starts the program headless on a configuration, with standard input from
# /dev/null and its output in $tmp/<name>.out and .err; sets pid.
start() {  # name config
  "$BIN" -headless -no-update -config "$2" </dev/null >"$tmp/$1.out" 2>"$tmp/$1.err" &
  pid=$!
  pids+=("$pid")
}
