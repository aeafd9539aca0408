#!/usr/bin/env bash
# Figures of the OBS source on loopback, with the built program on a
# pseudo-terminal that is read as a terminal window would, against the OBS
# emulator (tally-sim obs, with a password):
#   latency  the emulator cuts between two scenes CUTS times; from the moment
#            it prints a cut (right after sending the cut's events) until
#            /api/stats first shows it (the API is asked again at once until it
#            does): p50, p99 and the worst. The settling of a scene change's
#            events is part of it.
#   idle     CPU of the program over SECONDS_IDLE while it holds an identified
#            session with the emulator and nothing changes, as a share of one
#            core, from /proc/PID/stat.
#
# usage: bench/obs_latency.sh latency|idle [build folder]   (default: build)
# env:   CUTS (default 100), SECONDS_IDLE (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: bench/obs_latency.sh latency|idle [build folder]}
build=${2:-build}
bin=$build/cutledger
sim=$build/tools/tally-sim
for f in "$bin" "$sim"; do
  [ -x "$f" ] || { echo "missing: $f (cmake --build $build --target cutledger tally-sim)" >&2; exit 1; }
done
tmp=$(mktemp -d /tmp/cutledger-obs-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH=tests/e2e python3 - "$mode" "$(realpath "$bin")" "$(realpath "$sim")" "$tmp" \
  "${CUTS:-100}" "${SECONDS_IDLE:-60}" <<'PY'
import json, os, re, socket, subprocess, sys, threading, time
from program_api import free_port, wait_for
import program_api

mode, binary, sim, tmp, cuts, idle_seconds = sys.argv[1:7]
cuts, idle_seconds = int(cuts), int(idle_seconds)
password = "bench password"

# The show: a client first, then cuts between scenes 1 and 2 at uneven
# intervals (not in step with any timer of the program).
script = ["sync 30s", "wait 1s"]
if mode == "latency":
    for i in range(cuts):
        script += [f"cut {2 if i % 2 == 0 else 1}", "sync 10s", f"wait {400 + (i % 7) * 13}ms"]
script.append("quit" if mode == "latency" else "")
show = os.path.join(tmp, "show.txt")
open(show, "w").write("\n".join(script) + "\n")

obs_port, web_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM)
config = os.path.join(tmp, "config.json")
json.dump({"source": "obs", "obs_host": "127.0.0.1", "obs_port": obs_port, "obs_password": password,
           "cameras": [{"id": i, "name": f"Camera {i}"} for i in range(1, 9)],
           "reset_time": "", "output_dir": os.path.join(tmp, "stats"), "web_port": web_port},
          open(config, "w"))

emulator = subprocess.Popen([sim, "obs", "--port", str(obs_port), "--password", password,
                             "--script", show], stdout=subprocess.PIPE, text=True, bufsize=1)
children = [emulator]
program, _ = program_api.start_in_terminal([binary, "-no-update", "-config", config], cwd=tmp)
children.append(program)

def stats():
    return program_api.stats(web_port)

try:
    if not wait_for(lambda: (stats() or {}).get("connected"), 30):
        sys.exit("the program never connected to the emulator")
    if mode == "latency":
        latencies, total = [], stats()["total_cuts"]
        for line in emulator.stdout:
            if " quit " in line:
                break
            if not re.search(r" cut program=\d ", line):
                continue
            seen = time.monotonic()
            while True:
                s = stats()
                if s and s["total_cuts"] > total:
                    break
                if time.monotonic() - seen > 10:
                    sys.exit(f"cut {len(latencies) + 1} never showed")
            latencies.append((time.monotonic() - seen) * 1000)
            total = s["total_cuts"]
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print(f"OBS scene change to /api/stats over {len(latencies)} cuts: p50 {pick(0.5):.1f} ms, "
              f"p99 {pick(0.99):.1f} ms, max {latencies[-1]:.1f} ms")
    else:
        threading.Thread(target=lambda: [None for _ in emulator.stdout], daemon=True).start()
        time.sleep(2)
        hz = os.sysconf("SC_CLK_TCK")
        def ticks():
            fields = open(f"/proc/{program.pid}/stat").read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime
        t0, c0 = time.monotonic(), ticks()
        time.sleep(idle_seconds)
        t1, c1 = time.monotonic(), ticks()
        print(f"idle CPU over {t1 - t0:.0f} s with an identified OBS session: "
              f"{(c1 - c0) / hz / (t1 - t0) * 100:.2f} % of one core")
finally:
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()
PY
