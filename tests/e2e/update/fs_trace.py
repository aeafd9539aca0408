#!/usr/bin/env python3
"""Lists what a traced update did to the names in one folder.

usage: fs_trace.py TRACE DIR

TRACE is the output of `strace -f -y -e trace=execve,link,linkat,rename,
renameat,renameat2,unlink,unlinkat,fsync`. Prints one line per call that names
something in DIR, in order: the call, the names relative to DIR ("." for DIR
itself, the random part of temp names as "*"), and the result when it failed,
e.g. "link cutledger cutledger.old" or "execve cutledger = -1 ENOENT".
"""
import os
import re
import sys

trace, folder = sys.argv[1], os.path.realpath(sys.argv[2])
call = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)(?:\s+(E\w+))?")
CALLS = {"execve", "link", "linkat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "fsync"}
name = re.compile(r'"([^"]*)"|\d+<([^>]*)>')


def relative(path):
    if path == folder:
        return "."
    if not path.startswith(folder + "/"):
        return None
    rest = path[len(folder) + 1 :]
    return re.sub(r"^cutledger-update-.{6}$", "cutledger-update-*", rest)


for line in open(trace):
    m = call.match(line)
    if not m or m.group(1) not in CALLS:
        continue
    args = m.group(2)
    if m.group(1) == "execve":
        args = args.split(", [", 1)[0]  # the path only, not the arguments
    names = [relative(a or b) for a, b in name.findall(args)]
    names = [n for n in names if n is not None]
    if not names:
        continue
    op = m.group(1).removesuffix("at").removesuffix("at2")
    result = "" if m.group(3) == "0" else f" = {m.group(3)} {m.group(4) or ''}".rstrip()
    print(op, *names, end=result + "\n")
