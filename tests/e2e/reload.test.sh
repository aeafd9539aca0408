#!/usr/bin/env bash
# A service reload as systemd runs it: the unit's ExecReload
# (`cutledger -reload PID`) returns once the running program has read its
# configuration again and applied it: a renamed camera, a new TSL port and a
# new web port take effect without a restart, current.json and current.edl
# are written; a broken file is refused (ExecReload fails, the log says why)
# and the running configuration stays. The service manager, a datagram socket
# here, hears READY=1 at the start and RELOADING=1 with MONOTONIC_USEC, then
# READY=1, around each reload, and STOPPING=1 at the end.
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-reload.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(dirname "$0")" python3 - "$BIN" "$tmp" <<'PY'
import json, os, signal, socket, subprocess, sys, time
from program_api import free_port, send_tsl31, stats, wait_for, write_tsl_config

binary, tmp = sys.argv[1], sys.argv[2]
procs = []


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    log = os.path.join(tmp, "service.err")
    if os.path.exists(log):
        sys.stderr.write("--- log\n" + open(log).read())
    for p in procs:
        p.kill()
    sys.exit(1)


def write_config(tsl, web, names):
    write_tsl_config(config, tsl, web, os.path.join(tmp, "stats"), names)


def on_air(tsl, address):
    # Display <address> in program, the other two off, in one datagram.
    send_tsl31(tsl, [(a, 1 if a == address else 0) for a in range(3)])


def field(web, name):
    s = stats(web)
    return None if s is None else s[name]


def notifications():
    out = []
    while True:
        try:
            out.append(manager.recv(4096).decode())
        except BlockingIOError:
            return out


def wait_notification(want, seconds=20):
    got = []
    if not wait_for(lambda: got.extend(notifications()) or any(want in n for n in got), seconds):
        fail(f"the manager never heard {want!r}: {got}")
    return got


def reload():
    return subprocess.run([binary, "-reload", str(service.pid)], capture_output=True, text=True,
                          timeout=120)


config = os.path.join(tmp, "config.json")
tsl, web = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
write_config(tsl, web, ["Wide", "Close", "Crane"])
manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
manager.bind(os.path.join(tmp, "notify"))
manager.setblocking(False)
env = dict(os.environ, NOTIFY_SOCKET=os.path.join(tmp, "notify"))
service = subprocess.Popen([binary, "-headless", "-no-update", "-config", config],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(tmp, "service.err"), "w"), env=env)
procs.append(service)
wait_notification("READY=1")
if not wait_for(lambda: (on_air(tsl, 0), field(web, "connected"))[1] is True, 20):
    fail("not counting on the first TSL port")
on_air(tsl, 1)
if not wait_for(lambda: field(web, "total_cuts") == 1, 20):
    fail("the first cut was not counted")

# Camera 2 renamed, another TSL port, another web port: applied when -reload returns.
tsl2, web2 = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
write_config(tsl2, web2, ["Wide", "Jib", "Crane"])
done = reload()
if done.returncode != 0:
    fail(f"reload: status {done.returncode}: {done.stderr}")
s = stats(web2)
if s is None:
    fail("the new web port does not answer after the reload")
if [c["name"] for c in s["cameras"]] != ["Wide", "Jib", "Crane"] or s["total_cuts"] != 1:
    fail(f"after the reload: {s}")
if not wait_for(lambda: stats(web) is None, 30):
    fail("the old web port still answers")
saved = json.load(open(os.path.join(tmp, "stats", "current.json")))
if [c["name"] for c in saved["cameras"]] != ["Wide", "Jib", "Crane"]:
    fail(f"current.json after the reload: {saved}")
if not os.path.exists(os.path.join(tmp, "stats", "current.edl")):
    fail("no current.edl after the reload")
heard = wait_notification("READY=1")
if [n.split("\n")[0] for n in heard] != ["RELOADING=1", "READY=1"] or \
        not heard[0].split("\n")[1].startswith("MONOTONIC_USEC="):
    fail(f"the manager heard {heard} during the reload")
# The new source's first picture counts from then on, as at a start; the old
# port is closed.
on_air(tsl, 0)
on_air(tsl2, 1)
if not wait_for(lambda: field(web2, "connected") is True, 20):
    fail("the new TSL port is not heard")
on_air(tsl2, 2)
if not wait_for(lambda: field(web2, "total_cuts") == 2, 20):
    fail(f"the new TSL port is not counted: {stats(web2)}")
if [c["cut_count"] for c in stats(web2)["cameras"]] != [0, 1, 1]:
    fail(f"cuts after the reload: {stats(web2)}")

# A broken file: refused, the running configuration stays.
open(config, "w").write('{"source": "tsl", "cameras": [')
done = reload()
if done.returncode != 1 or "kept its configuration" not in done.stderr:
    fail(f"broken file: status {done.returncode}: {done.stderr}")
log = open(os.path.join(tmp, "service.err")).read()
if "Reload refused, the running configuration stays: " not in log:
    fail("the log does not say why the reload was refused")
heard = wait_notification("READY=1")
if not any(n.startswith("RELOADING=1") for n in heard):
    fail(f"the refused reload was not announced: {heard}")
on_air(tsl2, 1)
if not wait_for(lambda: field(web2, "total_cuts") == 3, 20):
    fail(f"counting stopped after the refused reload: {stats(web2)}")
if [c["name"] for c in stats(web2)["cameras"]] != ["Wide", "Jib", "Crane"]:
    fail("the refused reload changed the cameras")

service.send_signal(signal.SIGTERM)
if service.wait(timeout=30) != 0:
    fail("SIGTERM: status not 0")
wait_notification("STOPPING=1")
print("reload.test.sh: all passed")
PY
