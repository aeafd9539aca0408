#!/usr/bin/env python3
"""The include graph between the program's modules (a name.h / name.cpp pair
at the top of src/, or one folder of src/; tests left out): how many modules and includes,
its levels (the longest chain of includes), the includes that run back up
(those inside a circle of modules) and the circles."""
import os, re, sys
from collections import defaultdict

root = sys.argv[1] if len(sys.argv) > 1 else "src"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
files = {}
for folder, _, names in os.walk(root):
    for n in names:
        if n.endswith((".h", ".cpp")) and not n.endswith(("_test.cpp", "_test.h")):
            path = os.path.relpath(os.path.join(folder, n), root)
            files[path] = open(os.path.join(folder, n), encoding="utf-8", errors="replace").read()
# A folder of src/ is one module (its files are its inside); a file at the
# top is a module with its header.
module = lambda p: p.split("/")[0] if "/" in p else os.path.splitext(p)[0]
modules = {module(p) for p in files}
edges = set()
for path, text in files.items():
    for inc in include.findall(text):
        target = module(inc)
        if target in modules and target != module(path):
            edges.add((module(path), target))
out = defaultdict(set)
for a, b in edges:
    out[a].add(b)
# Tarjan's strongly connected components
index, low, stack, on, comps = {}, {}, [], set(), []
def visit(v, counter=[0]):
    index[v] = low[v] = counter[0]; counter[0] += 1
    stack.append(v); on.add(v)
    for w in out[v]:
        if w not in index:
            visit(w); low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = set()
        while True:
            w = stack.pop(); on.discard(w); comp.add(w)
            if w == v: break
        comps.append(comp)
sys.setrecursionlimit(10000)
for v in sorted(modules):
    if v not in index: visit(v)
comp_of = {v: i for i, c in enumerate(comps) for v in c}
circles = [sorted(c) for c in comps if len(c) > 1]
back = sorted((a, b) for a, b in edges if comp_of[a] == comp_of[b])
# levels: longest path over the components (a module that includes nothing is level 1)
level = {}
def lev(c):
    if c in level: return level[c]
    level[c] = 1 + max((lev(comp_of[w]) for v in comps[c] for w in out[v] if comp_of[w] != c), default=0)
    return level[c]
top = max(lev(i) for i in range(len(comps)))
print(f"modules {len(modules)}, includes {len(edges)}, levels {top}, "
      f"includes back up {len(back)}, circles {len(circles)}")
for a, b in back:
    print(f"  back up: {a} -> {b}")
for c in circles:
    print(f"  circle: {' '.join(c)}")
