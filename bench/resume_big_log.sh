#!/usr/bin/env bash
# Figures of a start that resumes a long show's cut log: an unclosed log of
# LINES changes (default 2,000,000, about 200 MB; bench/cutlog_gen.py long)
# lies in the output folder, and the built program starts headless on it.
# Printed: the seconds from the start until /api/stats first answers, until
# the log says the session was resumed (or why not), the cuts /api/stats then
# counts, and the peak resident memory of the whole run (/usr/bin/time -v).
# LOG=path uses that log instead of generating one (copied in first).
#
# usage: bench/resume_big_log.sh [build folder or program]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-build}
bin=$target
[ -d "$target" ] && bin=$target/cutledger
[ -x "$bin" ] || { echo "missing: $bin (cmake --build build --target cutledger)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt-get install time)" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-resume-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/stats"
log=$tmp/stats/cuts_bench.jsonl
if [ -n "${LOG:-}" ]; then
  cp "$LOG" "$log"
else
  python3 bench/cutlog_gen.py long "$log" --lines "${LINES:-2000000}"
fi
echo "log: $(wc -l <"$log") lines, $(($(stat -c %s "$log") / 1000000)) MB"

PYTHONPATH=tests/e2e python3 - "$(realpath "$bin")" "$tmp" <<'PY'
import json, os, re, signal, socket, subprocess, sys, time
from program_api import free_port, stats

binary, tmp = sys.argv[1:3]
web, tsl = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
config = os.path.join(tmp, "config.json")
json.dump({"source": "tsl", "atem_ip": "", "me_block": 1, "tsl_port": tsl,
           "cameras": [{"id": i, "name": f"Camera {i}"} for i in range(1, 5)],
           "reset_time": "", "output_dir": os.path.join(tmp, "stats"), "web_port": web},
          open(config, "w"))
err, timing = os.path.join(tmp, "err.txt"), os.path.join(tmp, "time.txt")
began = time.monotonic()
proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", timing, binary, "-headless", "-no-update",
                         "-config", config],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=open(err, "w"))
first_answer = resumed = None
while time.monotonic() - began < 300 and proc.poll() is None:
    now = time.monotonic() - began
    if first_answer is None and stats(web) is not None:
        first_answer = now
    if resumed is None and re.search(r"(Resumed session|Session not resumed)", open(err).read()):
        resumed = now
    if first_answer is not None and resumed is not None:
        break
    time.sleep(0.05)
figures = stats(web)
# The program is /usr/bin/time's child: the signal goes to it, so that time
# outlives it and writes its figures.
with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
    program = int(f.read().split()[0])
# The peak so far (the start and the resume), before the end's saves.
status = open(f"/proc/{program}/status").read()
before_end = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
os.kill(program, signal.SIGTERM)
proc.wait(timeout=120)
said = re.search(r"(Resumed session[^\n]*|Session not resumed[^\n]*)", open(err).read())
rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(timing).read())
fmt = lambda t: "never" if t is None else f"{t:.2f} s"
print(f"first web answer after {fmt(first_answer)}; resume said after {fmt(resumed)}: "
      f"{said.group(1) if said else '-'}")
print(f"cuts counted: {figures['total_cuts'] if figures else '-'}")
print(f"peak RSS until resumed: {before_end / 1024:.0f} MB")
print(f"peak RSS of the whole run (with the end's saves): {int(rss.group(1)) / 1024:.0f} MB"
      if rss else open(timing).read())
PY
