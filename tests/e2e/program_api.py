"""Shared by the Python parts of the end-to-end tests and the benchmarks that
run the built program: free loopback ports, the program's statistics API and
bounded waits."""
import json
import socket
import time
import urllib.request


def free_port(kind):
    """A loopback port of `kind` (socket.SOCK_STREAM or SOCK_DGRAM) free right now."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
