#!/usr/bin/env python3
"""Lists include cycles between units under a source folder.

A unit is a header and its source file of the same name (x.hpp with x.cpp);
unit A depends on unit B when a file of A includes B's header with a quoted
include relative to src/. Prints each cycle (a strongly connected set of two or
more units, or a unit that includes itself through another's header) and exits
1 when there is one, 0 otherwise.

Usage: tools/include_cycles.py [folder ...]   (default: src)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units(root, folders):
    deps = {}
    for folder in folders:
        for dirpath, _, files in os.walk(folder):
            for name in files:
                stem, ext = os.path.splitext(name)
                if ext not in (".hpp", ".cpp", ".h"):
                    continue
                path = os.path.join(dirpath, name)
                unit = os.path.relpath(os.path.join(dirpath, stem), root)
                targets = deps.setdefault(unit, set())
                with open(path, encoding="utf-8", errors="replace") as f:
                    for inc in INCLUDE.findall(f.read()):
                        target = os.path.splitext(inc)[0]
                        if target != unit:
                            targets.add(target)
    return {u: {t for t in ts if t in deps} for u, ts in deps.items()}


def cycles(graph):
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    folders = sys.argv[1:] or [root]
    found = cycles(units(root, folders))
    for component in found:
        print("cycle: " + ", ".join(component))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
