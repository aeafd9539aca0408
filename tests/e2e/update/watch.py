#!/usr/bin/env python3
"""Watches the executable's path while an update replaces it.

usage: watch.py PATH READY_FILE STOP_FILE COMPLETE_FILE...

Opens PATH over and over until STOP_FILE exists. Every time PATH names a file
not seen before, that file must be executable and hold exactly the content of
one of the COMPLETE_FILEs; and PATH must never name nothing. Writes READY_FILE
once watching, and at the end prints how often it looked and every fault; the
exit status is 1 when there was a fault.
"""
import os
import stat
import sys

path, ready, stop = sys.argv[1:4]
complete = set()
for name in sys.argv[4:]:
    with open(name, "rb") as f:
        complete.add(f.read())

looks = missing = 0
faults = []
seen = set()
open(ready, "w").close()
while not os.path.exists(stop):
    for _ in range(1000):  # many looks between two checks of the stop file
        looks += 1
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            missing += 1
            continue
        try:
            st = os.fstat(fd)
            key = (st.st_ino, st.st_size, st.st_mtime_ns)
            if key in seen:
                continue
            seen.add(key)
            content = b""
            while chunk := os.read(fd, 1 << 20):
                content += chunk
            if content not in complete:
                faults.append(f"{path} named {len(content)} bytes that are no complete release")
            if not st.st_mode & stat.S_IXUSR:
                faults.append(f"{path} named a file without execute permission")
        finally:
            os.close(fd)

if missing:
    faults.append(f"{path} named nothing in {missing} of {looks} looks")
print(f"{looks} looks, {len(seen)} files seen")
for fault in faults:
    print("FAULT:", fault)
sys.exit(1 if faults else 0)
