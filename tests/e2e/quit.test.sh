#!/usr/bin/env bash
# The end of the program while a switcher that never answers is being
# connected to and dashboards hold connections open (a kept-alive one and an
# event stream): a service's termination, the interface's termination and
# its quit key each end the program with status 0, the figures saved to
# current.json (and, from the interface, the configuration written), the
# dashboards' connections closed by the program, and nothing reported by a
# sanitizer on the way out.
# labels: race
set -euo pipefail

BIN=${CUTLEDGER_BIN:?CUTLEDGER_BIN must name the built program}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cutledger-quit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(dirname "$0")" python3 - "$BIN" "$tmp" <<'PY'
import json, os, signal, socket, subprocess, sys, time
from program_api import free_port, start_in_terminal, stats, wait_for

binary, tmp = sys.argv[1:3]

def fail(case, why, err=""):
    sys.exit(f"FAIL ({case}): {why}\n--- stderr\n{err}")

def received(conn, marker):
    """Reads until `marker` came (True) or the connection ended."""
    data = b""
    while marker not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    return True

def run(case, how):
    folder = os.path.join(tmp, case)
    os.makedirs(folder)
    # A switcher address that takes the hello and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(30)
    web_port = free_port(socket.SOCK_STREAM)
    config = os.path.join(folder, "config.json")
    json.dump({"source": "atem", "atem_ip": f"127.0.0.1:{silent.getsockname()[1]}",
               "me_block": 1, "cameras": [{"id": 1, "name": "Wide"}, {"id": 2, "name": "Close"}],
               "reset_time": "", "output_dir": os.path.join(folder, "stats"),
               "web_port": web_port}, open(config, "w"), indent=2)
    err_path = os.path.join(folder, "stderr")
    args = [binary, "-no-update", "-config", config]
    master = None
    with open(err_path, "w") as err:
        if how == "service":
            program = subprocess.Popen(args + ["-headless"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, cwd=folder)
        else:
            program, master = start_in_terminal(args, stderr=err, cwd=folder)
    errors = lambda: open(err_path).read()
    try:
        try:
            silent.recvfrom(2048)
        except socket.timeout:
            fail(case, "the program never tried the switcher", errors())
        if not wait_for(lambda: stats(web_port) is not None, 30):
            fail(case, "the API never answered", errors())
        if stats(web_port)["connected"]:
            fail(case, "connected to a switcher that never answered", errors())
        kept = socket.create_connection(("127.0.0.1", web_port), timeout=30)
        kept.sendall(b"GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n")
        if not received(kept, b"\r\n\r\n{"):
            fail(case, "no answer on the kept-alive connection", errors())
        stream = socket.create_connection(("127.0.0.1", web_port), timeout=30)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        if not received(stream, b"data: "):
            fail(case, "no event on the stream", errors())

        if how == "quit key":
            os.write(master, b"q")
        else:
            program.send_signal(signal.SIGTERM)
        try:
            status = program.wait(30)
        except subprocess.TimeoutExpired:
            fail(case, "still running 30 s after it was asked to end", errors())
        if status != 0:
            fail(case, f"exit status {status}", errors())
        for conn, name in ((kept, "kept-alive connection"), (stream, "event stream")):
            try:
                while conn.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            except socket.timeout:
                fail(case, f"the {name} was left open", errors())
        current = json.load(open(os.path.join(folder, "stats", "current.json")))
        names = [c["name"] for c in current["cameras"]]
        if names != ["Wide", "Close"]:
            fail(case, f"current.json holds cameras {names}", errors())
        if how != "service" and json.load(open(config)).get("atem_ip") is None:
            fail(case, "the configuration was not written back", errors())
        for bad in ("Sanitizer", "runtime error", "Error"):
            if bad in errors():
                fail(case, f"{bad!r} on standard error", errors())
        print(f"ok: {case}")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        if master is not None:
            os.close(master)
        silent.close()

for case, how in (("service-term", "service"), ("interface-term", "term"),
                  ("interface-quit", "quit key")):
    run(case, how)
PY
