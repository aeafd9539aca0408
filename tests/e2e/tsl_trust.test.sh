#!/usr/bin/env bash
# TSL senders on the network are outside parties: the largest datagrams one
# can build never hold the counting or the API up. The program runs headless
# on TSL; a sender makes every display index known (65,535 of them), then
# floods datagrams of nothing but broadcasts (about 10,900 each, the most one
# datagram holds) while /api/stats is asked again and again: every answer
# comes (within a generous 10 s), and cuts sent after the flood are counted.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/service_helpers.sh" tsl-trust
. "$here/tsl_helpers.sh"
tsl=$(free_port udp)
web=$(free_port tcp)
write_tsl_config "$tmp/config.json" "$tsl" "$web" "$tmp/stats" Wide Close
start program "$tmp/config.json"

PYTHONPATH=$here python3 - "$tsl" "$web" <<'PY' || fail "see above"
import socket, struct, sys, threading, time
from program_api import stats, wait_for

tsl, web = int(sys.argv[1]), int(sys.argv[2])
if not wait_for(lambda: stats(web) is not None, 20):
    sys.exit("the API never answered")
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)

def standard50(messages):
    """A 5.0 datagram as mixers send it: messages of (index, control), no text."""
    body = bytes([0, 0, 0, 0]) + b"".join(struct.pack("<HHH", i, c, 0) for i, c in messages)
    return struct.pack("<H", len(body)) + body

per_datagram = (65507 - 6) // 6
for first in range(0, 65535, per_datagram):
    out.sendto(standard50((i, 0) for i in range(first, min(first + per_datagram, 65535))),
               ("127.0.0.1", tsl))
    time.sleep(0.1)  # one at a time, so that none is dropped

def cut(camera):
    out.sendto(standard50([(camera - 1, 1), (2 - camera, 0)]), ("127.0.0.1", tsl))

flood = standard50((0xFFFF, 1 if i % 2 == 0 else 0) for i in range(per_datagram))
answers, silent = [], []
stop = threading.Event()

def ask():
    while not stop.is_set():
        start = time.monotonic()
        s = stats(web)  # gives up after 5 s
        (answers if s is not None else silent).append(time.monotonic() - start)

asker = threading.Thread(target=ask)
asker.start()
deadline = time.monotonic() + 3
sent = 0
while time.monotonic() < deadline:
    out.sendto(flood, ("127.0.0.1", tsl))
    sent += 1
    time.sleep(0.002)
stop.set()
asker.join()
print(f"flood: {sent} datagrams of {per_datagram} broadcasts; {len(answers)} answers, "
      f"slowest {max(answers, default=0):.3f} s; {len(silent)} unanswered")
if silent or not answers:
    sys.exit("/api/stats did not answer while the flood was applied")

cut(1)
if not wait_for(lambda: (stats(web) or {}).get("cameras", [{}])[0].get("is_live"), 10):
    sys.exit("camera 1 never went on air after the flood")
before = stats(web)["total_cuts"]
cut(2)
if not wait_for(lambda: stats(web)["total_cuts"] == before + 1, 10):
    sys.exit(f"the cut after the flood was not counted: {stats(web)}")
PY

kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=""
echo "PASS"
