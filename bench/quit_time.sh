#!/usr/bin/env bash
# Figures of the program's end, on loopback: the built program on a
# pseudo-terminal (or, with HEADLESS=1, as a service) holds a live session
# with the switcher emulator (tally-sim atem) and one dashboard reading
# /api/events; once it is idle, its threads are counted (/proc/PID/task, as
# `ps -L` does) and it is sent SIGTERM; the time until it has exited is taken.
# RUNS times; the thread count, and the median and the worst time to exit.
#
# usage: bench/quit_time.sh [build folder]   (default: build)
# env:   RUNS (default 10), BIN (another program to measure, e.g. an older
#        build), HEADLESS (1: as a service)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=${BIN:-$build/cutledger}
sim=$build/tools/tally-sim
[ -x "$bin" ] || { echo "missing: $bin (cmake --build $build --target cutledger)" >&2; exit 1; }
[ -x "$sim" ] || { echo "missing: $sim (cmake --build $build --target tally-sim)" >&2; exit 1; }
tmp=$(mktemp -d /tmp/cutledger-quit-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH=tests/e2e python3 - "$(realpath "$bin")" "$(realpath "$sim")" "$tmp" "${RUNS:-10}" \
  "${HEADLESS:-0}" <<'PY'
import json, os, signal, socket, statistics, subprocess, sys, time
from program_api import free_port, start_in_terminal, stats, wait_for

binary, sim, tmp, runs, headless = sys.argv[1:6]
runs, headless = int(runs), headless == "1"

def one(run):
    folder = os.path.join(tmp, str(run))
    os.makedirs(folder)
    web_port, atem_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    config = os.path.join(folder, "config.json")
    json.dump({"source": "atem", "atem_ip": f"127.0.0.1:{atem_port}", "me_block": 1,
               "cameras": [{"id": i, "name": f"Cam {i}"} for i in range(1, 9)],
               "reset_time": "", "output_dir": os.path.join(folder, "stats"),
               "web_port": web_port}, open(config, "w"))
    emulator = subprocess.Popen([sim, "atem", "--port", str(atem_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    args = [binary, "-no-update", "-config", config]
    master = None
    if headless:
        program = subprocess.Popen(args + ["-headless"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        program, master = start_in_terminal(args, cwd=folder)
    try:
        if not wait_for(lambda: any(c.get("is_live") for c in (stats(web_port) or {})
                                    .get("cameras", [])), 30):
            sys.exit("no tally of the emulator reached the program")
        dashboard = socket.create_connection(("127.0.0.1", web_port), timeout=10)
        dashboard.sendall(b"GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n")
        data = b""
        while b"data: " not in data:
            data += dashboard.recv(65536)
        time.sleep(2)  # idle
        threads = len(os.listdir(f"/proc/{program.pid}/task"))
        sent = time.monotonic()
        program.send_signal(signal.SIGTERM)
        status = program.wait(60)
        took = (time.monotonic() - sent) * 1000
        if status != 0:
            sys.exit(f"exit status {status}")
        return threads, took
    finally:
        for p in (program, emulator):
            if p.poll() is None:
                p.kill()
                p.wait()
        if master is not None:
            os.close(master)

results = [one(run) for run in range(runs)]
counts = sorted({threads for threads, _ in results})
times = sorted(took for _, took in results)
print(f"{'service' if headless else 'interface'} with a switcher session and a dashboard: "
      f"threads {'/'.join(map(str, counts))}; SIGTERM to exit over {runs} runs: "
      f"median {statistics.median(times):.0f} ms, max {times[-1]:.0f} ms")
PY
