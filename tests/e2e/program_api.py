"""Shared by the Python parts of the end-to-end tests and the benchmarks that
run the built program: free loopback ports, the program in a terminal, a
configuration for a TSL source and the tallies to send it, the program's
statistics API and bounded waits."""
import json
import os
import pty
import random
import socket
import subprocess
import threading
import time
import urllib.request


def free_port(kind=None):
    """A port free right now for TCP and UDP on every address. It is taken
    below the range the kernel hands out to outgoing connections: a port from
    that range can go to some other test's connection before the program
    binds it (a TSL listener binds both kinds). `kind` (socket.SOCK_STREAM or
    SOCK_DGRAM) only says what the caller needs."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            outgoing = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        outgoing = 32768
    first = 20000 if outgoing > 21000 else 1024
    pick = random.SystemRandom()
    for _ in range(1000):
        port = pick.randrange(first, outgoing)
        if all(_bindable(port, k) for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM)):
            return port
    raise RuntimeError("no free port found")


def _bindable(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def start_in_terminal(args, stderr=subprocess.DEVNULL, cwd=None):
    """Starts `args` on a pseudo-terminal of its own, in a new session, and
    reads away whatever it draws so that it never blocks on a full terminal.
    Returns the process and the terminal's end to type keys into (its owner
    closes it)."""
    master, slave = pty.openpty()
    program = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=stderr, cwd=cwd,
                               start_new_session=True)
    os.close(slave)

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
    return program, master


def write_tsl_config(path, tsl_port, web_port, output_dir, names=("Wide", "Close")):
    """Writes a configuration for a TSL source on `tsl_port`: a camera for each
    of `names`, numbered from 1 (display address 0), the dashboard on
    `web_port` and the statistics in `output_dir`."""
    config = {"source": "tsl", "atem_ip": "", "me_block": 1, "tsl_port": tsl_port,
              "cameras": [{"id": i + 1, "name": n} for i, n in enumerate(names)],
              "reset_time": "", "output_dir": output_dir, "web_port": web_port}
    with open(path, "w") as f:
        json.dump(config, f, indent=2)


def send_tsl31(tsl_port, tallies):
    """Sends TSL 3.1 display messages, one per (address, tally byte) of
    `tallies`, in one datagram to `tsl_port` on loopback."""
    data = b"".join(bytes([0x80 + address, state]) + b"CAM".ljust(16, b" ")
                    for address, state in tallies)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, ("127.0.0.1", tsl_port))


def stats(web_port):
    """The program's /api/stats as a dict, or None while it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/api/stats", timeout=5) as r:
            return json.load(r)
    except OSError:
        return None


def wait_for(condition, seconds):
    """Asks `condition` every 50 ms until it holds or `seconds` have passed;
    returns its last answer."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
