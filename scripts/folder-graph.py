#!/usr/bin/env python3
"""The dependencies between the source tree's folders, and any circle in them.

Prints one line per folder with the folders its files include, and with
--objects DIR also the folders whose symbols its objects call (read with nm
from the core's objects under DIR, e.g. BUILD/CMakeFiles/core16.dir). A
circle is a group of folders (or of headers) that reach one another; with
--check the exit status is 1 when there is one.

  scripts/folder-graph.py [--source DIR] [--objects DIR] [--check]
"""
import argparse
import os
import re
import subprocess
import sys

SKIPPED = {"tests", "bench", "scripts", "doc", "cmake", "build"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    folder = os.path.dirname(path)
    return folder if folder.startswith("platform/") or folder else "."


def sources(root):
    for top in sorted(os.listdir(root)):
        if top in SKIPPED or top.startswith(".") or top.startswith("build"):
            continue
        if not os.path.isdir(os.path.join(root, top)):
            continue
        for directory, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h", ".c")):
                    yield os.path.relpath(os.path.join(directory, name), root)


def include_graphs(root):
    folders, headers = {}, {}
    for path in sources(root):
        with open(os.path.join(root, path), errors="replace") as text:
            for line in text:
                found = INCLUDE.match(line)
                if not found or not os.path.exists(os.path.join(root, found.group(1))):
                    continue
                target = found.group(1)
                headers.setdefault(path, set()).add(target)
                if folder_of(target) != folder_of(path):
                    folders.setdefault(folder_of(path), set()).add(folder_of(target))
    return folders, headers


def link_graph(root, objects):
    defined, wanted = {}, {}
    for directory, _, names in os.walk(objects):
        for name in names:
            if not name.endswith(".o"):
                continue
            path = os.path.join(directory, name)
            source = os.path.relpath(path, objects)[: -len(".o")]
            if not os.path.exists(os.path.join(root, source)):
                continue  # an object left from a source that has gone
            listing = subprocess.run(["nm", path], capture_output=True, text=True).stdout
            for line in listing.splitlines():
                fields = line.split()
                if len(fields) == 3 and fields[1] in "TDBRW":
                    defined[fields[2]] = folder_of(source)
                elif len(fields) == 2 and fields[0] == "U":
                    wanted.setdefault(folder_of(source), set()).add(fields[1])
    graph = {}
    for folder, symbols in wanted.items():
        for symbol in symbols:
            if symbol in defined and defined[symbol] != folder:
                graph.setdefault(folder, set()).add(defined[symbol])
    return graph


def circles(graph):
    """The strongly connected groups of more than one node (Tarjan)."""
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on.add(node)
        for next_node in sorted(graph.get(node, ())):
            if next_node not in index:
                visit(next_node)
                low[node] = min(low[node], low[next_node])
            elif next_node in on:
                low[node] = min(low[node], index[next_node])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(set(graph) | {n for targets in graph.values() for n in targets}):
        if node not in index:
            visit(node)
    return groups


def show(title, graph):
    print(title)
    for folder in sorted(graph):
        print(f"  {folder} -> {' '.join(sorted(graph[folder]))}")
    found = circles(graph)
    for group in found:
        print(f"  circle: {' <-> '.join(group)}")
    if not found:
        print("  no circles")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--objects", help="the core's objects, for the call graph")
    parser.add_argument("--check", action="store_true", help="exit 1 on a circle")
    arguments = parser.parse_args()
    root = os.path.abspath(arguments.source)
    folders, headers = include_graphs(root)
    found = show("includes by folder:", folders)
    found += circles(headers)
    for group in circles(headers):
        print(f"  header circle: {' <-> '.join(group)}")
    if arguments.objects:
        found += show("calls by folder (the core's objects):", link_graph(root, arguments.objects))
    return 1 if arguments.check and found else 0


if __name__ == "__main__":
    sys.exit(main())
