#!/usr/bin/env python3
"""Writes cut logs that the program must read back without harm, for the resume
and report figures (bench/resume_big_log.sh runs the program on them).

  long     LINES changes of an unclosed log (a long show's crash), one every
           INTERVAL seconds from START, cycling through four cameras; about
           100 bytes a line (2,000,000 lines: about 200 MB)
  brackets one line of SIZE bytes of '[' after one good line (a damaged line
           that a parser must not build)
  late     a short show dated START (e.g. 2262-04-11T20:00:00Z, where 64-bit
           nanoseconds since 1970 end)

usage: bench/cutlog_gen.py long|brackets|late OUT [--lines N] [--interval S]
       [--start 2024-03-09T10:00:00Z] [--size BYTES] [--closed]
"""
import argparse
import datetime as dt
import json
import sys


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def line(t, cam):
    return json.dumps({"time": stamp(t), "live": [cam], "program": cam,
                       "cameras": [f"Camera {cam}"], "transition": "cut"},
                      separators=(",", ":")) + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["long", "brackets", "late"])
    p.add_argument("out")
    p.add_argument("--lines", type=int, default=2_000_000)
    p.add_argument("--interval", type=float, default=2.0)
    p.add_argument("--start", default="")
    p.add_argument("--size", type=int, default=20 * 1024 * 1024)
    p.add_argument("--closed", action="store_true")
    a = p.parse_args()

    start = a.start
    if not start:
        # A long show that ends about now (the newest line a minute ago), so
        # that a start resumes it rather than finding its day over.
        now = dt.datetime.now(dt.timezone.utc)
        span = dt.timedelta(seconds=a.interval * a.lines) if a.mode == "long" else dt.timedelta()
        start = stamp(now - span - dt.timedelta(minutes=1))
    t0 = dt.datetime.fromisoformat(start.replace("Z", "+00:00"))

    with open(a.out, "w", buffering=1 << 20) as f:
        if a.mode == "long":
            step = dt.timedelta(seconds=a.interval)
            t = t0
            for i in range(a.lines):
                f.write(line(t, 1 + i % 4))
                t += step
        elif a.mode == "brackets":
            f.write(line(t0, 1))
            f.write("[" * a.size + "\n")
        else:  # late: written by hand, as datetime ends in the year 9999
            for i, cam in enumerate([1, 2, 3, 1]):
                f.write(line(t0 + dt.timedelta(seconds=30 * i), cam))
        if a.closed:
            f.write(json.dumps({"closed": stamp(t0 + dt.timedelta(hours=1))},
                               separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
