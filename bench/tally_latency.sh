#!/usr/bin/env bash
# Figures of the road from a tally to the API, on loopback, with the built
# program on a pseudo-terminal that is read as a terminal window would:
#   latency  each cut is one TSL 3.1 datagram (SOURCE=tsl, the default) or,
#            with SOURCE=vmix, one write of a vMix TCP API connection that the
#            benchmark serves itself (the activator lines and the TALLY line
#            of the cut); the time until a client sees it, as clients do: one
#            polling /api/stats every 2 ms on a kept-alive connection all
#            along (also between the cuts, so that it meets the answers shared
#            by everyone asking), and one reading /api/events; p50, p99 and
#            the worst over CUTS cuts for each.
#   idle     CPU of the program over SECONDS while it holds a live session with
#            the emulator and nothing changes, as a share of one core, from
#            /proc/PID/stat: SOURCE=atem (the default: tally-sim atem), vmix
#            (tally-sim vmix, subscribed) or tsl-tcp (tally-sim tsl --tcp
#            sending 3.1 and repeating the state every second).
#
# usage: bench/tally_latency.sh latency|idle [build folder]   (default: build)
# env:   CUTS (default 200), SECONDS_IDLE (default 60), BIN (another program
#        to measure, e.g. an older build), SOURCE (see above)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: bench/tally_latency.sh latency|idle [build folder]}
build=${2:-build}
bin=${BIN:-$build/cutledger}
sim=$build/tools/tally-sim
[ -x "$bin" ] || { echo "missing: $bin (cmake --build $build --target cutledger)" >&2; exit 1; }
if [ "$mode" = idle ]; then
  [ -x "$sim" ] || { echo "missing: $sim (cmake --build $build --target tally-sim)" >&2; exit 1; }
fi
tmp=$(mktemp -d /tmp/cutledger-tally-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

if [ "$mode" = latency ]; then source=${SOURCE:-tsl}; else source=${SOURCE:-atem}; fi
case "$mode/$source" in
  latency/tsl | latency/vmix | idle/atem | idle/vmix | idle/tsl-tcp) ;;
  *) echo "SOURCE=$source does not go with $mode" >&2; exit 2 ;;
esac

PYTHONPATH=tests/e2e python3 - "$mode" "$(realpath "$bin")" \
  "$(realpath "$sim" 2>/dev/null || echo "")" "$tmp" "${CUTS:-200}" "${SECONDS_IDLE:-60}" "$source" <<'PY'
import http.client, json, os, signal, socket, subprocess, sys, threading, time
from program_api import free_port, wait_for
import program_api

mode, binary, sim, tmp, cuts, idle_seconds, source = sys.argv[1:8]
cuts, idle_seconds = int(cuts), int(idle_seconds)

# A TSL listener over TCP listens on the same port number for datagrams.
web_port, atem_port, vmix_port = (free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM),
                                  free_port(socket.SOCK_STREAM))
tsl_port = free_port(socket.SOCK_STREAM if source == "tsl-tcp" else socket.SOCK_DGRAM)
settings = {"atem": {"atem_ip": f"127.0.0.1:{atem_port}", "me_block": 1},
            "tsl": {"tsl_port": tsl_port}, "tsl-tcp": {"tsl_port": tsl_port},
            "vmix": {"vmix_host": "127.0.0.1", "vmix_port": vmix_port}}[source]
config = os.path.join(tmp, "config.json")
json.dump({"source": "tsl" if source == "tsl-tcp" else source, **settings,
           "cameras": [{"id": i, "name": f"Cam {i}"} for i in range(1, 9)],
           "reset_time": "", "output_dir": os.path.join(tmp, "stats"), "web_port": web_port},
          open(config, "w"))

children = []
def cleanup():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()

if mode == "idle":
    emulator = {"atem": ["atem", "--port", str(atem_port)],
                "vmix": ["vmix", "--port", str(vmix_port)],
                "tsl-tcp": ["tsl", "--tcp", "--version", "3.1", "--to", f"127.0.0.1:{tsl_port}"]}
    children.append(subprocess.Popen([sim, *emulator[source]],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(0.5)

class VmixPeer:
    """A vMix TCP API server for one client: greets, answers the
    subscriptions and the tally probe, and sends each cut as vMix does."""
    def __init__(self, port):
        self.server = socket.create_server(("127.0.0.1", port))
        self.lock = threading.Lock()
        self.camera = 1
        self.conn = None
    def digits(self):
        return "".join("1" if i == self.camera else "0" for i in range(1, 9))
    def send(self, text):
        with self.lock:
            self.conn.sendall(text.encode())
    def serve(self):
        self.server.settimeout(30)
        self.conn, _ = self.server.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.send("VERSION OK 27.0.0.49\r\n")
        data = b""
        while True:
            chunk = self.conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                if line == b"SUBSCRIBE TALLY":
                    self.send(f"SUBSCRIBE OK TALLY\r\nTALLY OK {self.digits()}\r\n")
                elif line == b"SUBSCRIBE ACTS":
                    self.send(f"SUBSCRIBE OK ACTS\r\nACTS OK Input {self.camera} 1\r\n")
                elif line == b"TALLY":
                    self.send(f"TALLY OK {self.digits()}\r\n")
    def cut(self, camera):
        with self.lock:
            old, self.camera = self.camera, camera
            self.conn.sendall(f"ACTS OK Input {old} 0\r\nACTS OK Input {camera} 1\r\n"
                              f"TALLY OK {self.digits()}\r\n".encode())

if mode == "latency" and source == "vmix":
    vmix = VmixPeer(vmix_port)
    threading.Thread(target=vmix.serve, daemon=True).start()

program, _ = program_api.start_in_terminal([binary, "-no-update", "-config", config], cwd=tmp)
children.append(program)

def stats():
    return program_api.stats(web_port)

try:
    if not wait_for(lambda: (stats() or {}).get("connected"), 30) and mode == "idle":
        sys.exit("the program never connected to the emulator")
    if mode == "idle" and not wait_for(
            lambda: any(c.get("is_live") for c in (stats() or {}).get("cameras", [])), 30):
        sys.exit("no tally of the emulator reached the program")
    if mode == "latency":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        def tally(on):
            if source == "vmix":
                return vmix.cut(on)
            data = b""
            for address in range(2):
                data += bytes([0x80 + address, 1 if address == on - 1 else 0]) + b"CAM".ljust(16, b" ")
            sock.sendto(data, ("127.0.0.1", tsl_port))
        if source == "tsl":
            tally(1)
        if not wait_for(lambda: (stats() or {}).get("connected"), 10):
            sys.exit("no tally reached the program")
        # When each total was first seen by each client (monotonic seconds).
        # The clients are threads of this one interpreter: with its default
        # 5-ms switch interval, one thread parsing an answer could hold back
        # another's reading of the socket and add the wait to the figures.
        sys.setswitchinterval(0.0001)
        seen = {"poll": {}, "event": {}}
        arrived = threading.Condition()
        def saw(client, total, when):
            with arrived:
                seen[client].setdefault(total, when)
                arrived.notify_all()
        stop = threading.Event()
        def poller():
            conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=10)
            while not stop.is_set():
                asked = time.monotonic()
                conn.request("GET", "/api/stats")
                body = conn.getresponse().read()
                now = time.monotonic()
                saw("poll", json.loads(body)["total_cuts"], now)
                time.sleep(max(0.0, asked + 0.002 - time.monotonic()))
        def listener():
            s = socket.create_connection(("127.0.0.1", web_port), timeout=10)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n")
            data = b""
            while not stop.is_set():
                chunk = s.recv(65536)
                now = time.monotonic()
                if not chunk:
                    return
                data += chunk
                while b"\n\n" in data:
                    part, data = data.split(b"\n\n", 1)
                    if part.startswith(b"data: "):
                        saw("event", json.loads(part[6:])["total_cuts"], now)
        threads = [threading.Thread(target=f, daemon=True) for f in (poller, listener)]
        for t in threads:
            t.start()
        total = stats()["total_cuts"]
        if not wait_for(lambda: total in seen["poll"] and total in seen["event"], 10):
            sys.exit("the clients never saw the figures")
        latencies, camera = {"poll": [], "event": []}, 1
        for i in range(cuts):
            time.sleep(0.1 + (i % 7) * 0.013)  # not in step with any timer
            camera = 3 - camera
            total += 1
            sent = time.monotonic()
            tally(camera)
            with arrived:
                if not arrived.wait_for(lambda: all(total in times for times in seen.values()), 10):
                    sys.exit(f"cut {i + 1} never reached the clients")
            for client, times in seen.items():
                latencies[client].append((times[total] - sent) * 1000)
        stop.set()
        sent_as = "vMix TCP API write" if source == "vmix" else "datagram"
        for client, what in (("poll", "/api/stats polled every 2 ms"), ("event", "an event on /api/events")):
            values = sorted(latencies[client])
            pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
            print(f"{sent_as} to {what}, over {cuts} cuts: p50 {pick(0.5):.1f} ms, "
                  f"p99 {pick(0.99):.1f} ms, max {values[-1]:.1f} ms")
    else:
        time.sleep(2)
        hz = os.sysconf("SC_CLK_TCK")
        def ticks():
            fields = open(f"/proc/{program.pid}/stat").read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime
        t0, c0 = time.monotonic(), ticks()
        time.sleep(idle_seconds)
        t1, c1 = time.monotonic(), ticks()
        print(f"idle CPU over {t1 - t0:.0f} s with a live {source} session: "
              f"{(c1 - c0) / hz / (t1 - t0) * 100:.2f} % of one core")
finally:
    cleanup()
PY
