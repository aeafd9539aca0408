#!/usr/bin/env bash
# The built program on a pseudo-terminal whose other end is never read (a
# frozen remote session): TSL cuts for 30 s are all counted in /api/stats,
# current.json is written on its 30-second schedule, and a termination
# signal still saves and ends the program with status 0. Then, with its error
# output on that terminal too, an interrupt ends it with status 1 although
# its last message cannot be written.
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
tmp=$(mktemp -d /tmp/cutledger-stalled-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(dirname "$0")" python3 - "$BIN" "$tmp" <<'PY'
import json, os, pty, signal, socket, subprocess, sys, time
from program_api import free_port, wait_for
import program_api

binary, tmp = os.path.abspath(sys.argv[1]), sys.argv[2]

def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)

web_port, tsl_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
out = os.path.join(tmp, "stats")
config = os.path.join(tmp, "config.json")
program_api.write_tsl_config(config, tsl_port, web_port, out)

# The terminal: its master end stays open and is never read.
master, slave = pty.openpty()
started = time.monotonic()
proc = subprocess.Popen([binary, "-no-update", "-config", config], stdin=slave, stdout=slave,
                        stderr=open(os.path.join(tmp, "stderr"), "w"), cwd=tmp, start_new_session=True)
os.close(slave)

def stats():
    return program_api.stats(web_port)

def end_with(sig, want_status):  # the program `proc` runs now
    proc.send_signal(sig)
    name = signal.Signals(sig).name
    try:
        status = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail(f"the program did not end after {name} with the terminal stuck")
    if status != want_status:
        fail(f"exit status {status} after {name}")

if not wait_for(lambda: stats() is not None, 20):
    fail("the API never answered")

def tally(on):  # TSL 3.1: address on-1 lit, the other one off
    program_api.send_tsl31(tsl_port, [(a, 1 if a == on - 1 else 0) for a in (0, 1)])

def cut_between_two(seconds, gap, what):
    """Cuts from camera 1 to 2 and back every `gap` s for `seconds` s; checks
    the API counts every one and returns how many there were."""
    cuts, camera, end = 0, 1, time.monotonic() + seconds
    while time.monotonic() < end:
        camera = 3 - camera
        tally(camera)
        cuts += 1
        time.sleep(gap)
    if not wait_for(lambda: stats()["total_cuts"] == cuts, 10):
        fail(f"the API counted {stats()['total_cuts']} of {cuts} {what}")
    return cuts

# The TSL listener may be bound after the API answers: the tally is sent
# again until it is heard.
if not wait_for(lambda: tally(1) or (stats()["connected"] and stats()["cameras"][0]["is_live"]), 10):
    fail("camera 1 never went live")
cuts = cut_between_two(30, 0.2, "cuts")
counts = {c["id"]: c["cut_count"] for c in stats()["cameras"]}
if counts != {1: cuts // 2, 2: cuts - cuts // 2}:
    fail(f"per-camera counts {counts} for {cuts} cuts")

current = os.path.join(out, "current.json")
if not wait_for(lambda: os.path.exists(current), max(0, started + 45 - time.monotonic())):
    fail("current.json was not written within 45 s")
first_save = os.stat(current).st_mtime - (time.time() - (time.monotonic() - started))
if not 25 <= first_save <= 45:
    fail(f"current.json first written {first_save:.1f} s after start")

end_with(signal.SIGTERM, 0)
saved = json.load(open(current))
if saved["total_cuts"] != cuts:
    fail(f"current.json holds {saved['total_cuts']} of {cuts} cuts after SIGTERM")
print(f"ok: {cuts} cuts counted, first save after {first_save:.1f} s, exit 0")

# The interrupt: 10 s of quick cuts fill the terminal, then SIGINT.
os.remove(current)
master, slave = pty.openpty()
proc = subprocess.Popen([binary, "-no-update", "-config", config], stdin=slave, stdout=slave,
                        stderr=slave, cwd=tmp, start_new_session=True)
os.close(slave)
if not wait_for(lambda: stats() is not None, 20):
    fail("the API never answered the second time")
if not wait_for(lambda: tally(1) or stats()["connected"], 10):
    fail("no tally reached the second program")
cuts = cut_between_two(10, 0.03, "quick cuts")
end_with(signal.SIGINT, 1)
if json.load(open(current))["total_cuts"] != cuts:
    fail("current.json does not hold the quick cuts after SIGINT")
print(f"ok: {cuts} quick cuts counted, exit 1 after SIGINT")
PY
