#!/usr/bin/env bash
# The program as a service against a broken or hostile OBS (tally-sim obs
# --fault), for SECONDS each: whether it is still running at the end, its
# peak resident memory (sampled every 0.2 s from /proc), how often the
# emulator saw it connect and go, and what its log said (each distinct line
# once, with its count).
#
# usage: bench/obs_faults.sh [build folder] [fault...]   (default: build, all faults)
# env:   SECONDS_EACH (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
faults=("$@")
((${#faults[@]})) || faults=(no-hello deep-answer flood)
bin=$build/cutledger
sim=$build/tools/tally-sim
for f in "$bin" "$sim"; do
  [ -x "$f" ] || { echo "missing: $f (cmake --build $build --target cutledger tally-sim)" >&2; exit 1; }
done
tmp=$(mktemp -d /tmp/cutledger-obs-faults.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH=tests/e2e python3 - "$(realpath "$bin")" "$(realpath "$sim")" "$tmp" \
  "${SECONDS_EACH:-20}" "${faults[@]}" <<'PY'
import collections, json, re, subprocess, sys, time
from program_api import free_port, wait_for

binary, sim, tmp, seconds, faults = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]

def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return 0

for fault in faults:
    sim_out = open(f"{tmp}/{fault}.sim", "w+")
    emulator = subprocess.Popen([sim, "obs", "--port", "0", "--fault", fault, "--script", "-"],
                                stdin=subprocess.PIPE, stdout=sim_out, stderr=subprocess.STDOUT, text=True)
    emulator.stdin.write("wait 3600s\n")
    emulator.stdin.close()
    port = None
    def listening():
        global port
        sim_out.seek(0)
        m = re.search(r"obs listening port=(\d+)", sim_out.read())
        port = m and int(m.group(1))
        return port
    wait_for(listening, 10)
    config = f"{tmp}/{fault}.json"
    json.dump({"source": "obs", "obs_host": "127.0.0.1", "obs_port": port,
               "cameras": [{"id": 1, "name": "Camera 1"}], "output_dir": f"{tmp}/{fault}-stats",
               "web_port": free_port()}, open(config, "w"))
    log = open(f"{tmp}/{fault}.log", "w+")
    program = subprocess.Popen([binary, "-headless", "-no-update", "-config", config],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    peak, end = 0, time.monotonic() + seconds
    while time.monotonic() < end and program.poll() is None:
        peak = max(peak, rss_kb(program.pid) or 0)
        time.sleep(0.2)
    alive = program.poll() is None
    status = "running" if alive else f"ended with {program.returncode}"
    program.terminate()
    try:
        program.wait(10)
    except subprocess.TimeoutExpired:
        program.kill()
    emulator.terminate()
    emulator.wait(10)
    sim_out.seek(0)
    seen = collections.Counter(l.split(" ", 1)[1].strip() for l in sim_out if " client-" in l)
    log.seek(0)
    lines = collections.Counter(re.sub(r"^\S+ \S+ ", "", l.strip()) for l in log if l.strip())
    print(f"{fault}: {status} after {seconds} s, peak RSS {peak / 1024:.1f} MB, "
          f"emulator saw {dict(seen)}")
    for line, n in lines.most_common(6):
        print(f"  {n} x {line[:160]}")
PY
