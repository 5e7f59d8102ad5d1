#!/usr/bin/env python3
"""The C++ tree's layers, checked: every #include "..." of a product source must point to its own
module or to one the table below lets it use. A failure names each edge that goes the wrong way.

    python3 scripts/check_layers.py            check (exit 1 on a forbidden edge)
    python3 scripts/check_layers.py --graph    print the module graph as it is

docs/architecture.md draws the same table; change both together.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Where a quoted include is looked for, after the including file's own folder (the include
# folders the CMake targets give).
INCLUDE_ROOTS = [
    "base/src",
    "content-verify/src",
    "keeper/src",
    "desktop/src",
]

# Module of a file: the longest matching path prefix. A prefix ending in "/" is a folder; one
# without it names the files whose path starts with it (a module group in a shared folder).
MODULES = [
    ("base/src/base/", "base"),
    ("content-verify/src/content_verify/", "content_verify"),
    ("tools/content-sign/", "content_sign"),
    ("keeper/src/host_proc/", "host_proc"),
    ("keeper/src/keeper/build_source", "records"),
    ("keeper/src/keeper/host_status", "records"),
    ("keeper/src/keeper/keeper_view", "records"),
    ("keeper/src/keeper/args", "builds"),
    ("keeper/src/keeper/source", "builds"),
    ("keeper/src/keeper/host_copies", "builds"),
    ("keeper/src/keeper/wire", "builds"),
    ("keeper/src/keeper/client", "builds"),
    ("keeper/src/keeper/front_door", "front_door"),
    ("keeper/src/keeper/children/", "children"),
    ("keeper/src/keeper/handoff/channel", "handoff_channel"),
    ("keeper/src/keeper/handoff/timing", "handoff_channel"),
    ("keeper/src/keeper/server/", "server"),
    ("keeper/src/keeper/swap", "swap"),
    ("keeper/src/keeper/handoff/", "handoff"),
    ("keeper/src/keeper/adopt_signed", "adopt"),
    ("keeper/src/keeper/carried", "carried"),
    ("keeper/src/keeper/service/", "keeper_service"),
    ("keeper-program/", "keeper_program"),
    ("desktop/src/webview/", "webview"),
    ("desktop/tools/", "webview_tools"),
    ("desktop/src/context/", "app_context"),
    ("desktop/src/plugin_ops/", "plugin_ops"),
    ("desktop/src/lib/", "window_program"),
    ("desktop/src/main.cpp", "window_main"),
]

# The layers, lowest first: each module with the modules it may include. A module names only
# modules above it in this table, so the direction is one way by construction.
LAYERS = [
    ("base", []),
    ("content_verify", ["base"]),
    ("content_sign", ["content_verify", "base"]),
    ("host_proc", ["base"]),
    ("records", ["host_proc", "base"]),
    ("builds", ["records", "base"]),
    ("front_door", ["base"]),
    ("children", ["builds", "records", "base"]),
    ("handoff_channel", ["base"]),
    ("server", ["children", "front_door", "builds", "records", "host_proc", "handoff_channel",
                "base"]),
    ("swap", ["server", "front_door", "builds", "records", "host_proc", "base"]),
    ("handoff", ["swap", "server", "children", "front_door", "builds", "records", "host_proc",
                 "handoff_channel", "base"]),
    ("adopt", ["server", "builds", "records", "host_proc", "content_verify", "base"]),
    ("carried", ["adopt", "server", "builds", "records", "content_verify", "base"]),
    ("keeper_service", ["carried", "adopt", "handoff", "swap", "server", "children", "front_door",
                        "builds", "records", "host_proc", "base"]),
    ("keeper_program", ["keeper_service", "base"]),
    ("webview", ["base"]),
    ("webview_tools", ["webview", "base"]),
    ("app_context", ["webview", "base"]),
    ("plugin_ops", ["app_context", "webview", "base"]),
    ("window_program", ["plugin_ops", "app_context", "webview", "keeper_service", "carried",
                        "builds", "records", "host_proc", "base"]),
    ("window_main", ["window_program", "base"]),
]

# Includes against the map that are still to be removed, as "file -> included file". The check
# fails when one of them is gone too, so the list only shrinks.
KNOWN = set("""
""".split("\n")) - {""}

SOURCE_DIRS = ["base/src", "content-verify/src", "keeper/src", "keeper-program", "desktop/src",
               "desktop/tools", "tools/content-sign"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


# Files are grouped in units (a header with its source file); units that include each other in a
# ring are one piece that cannot be understood or built in parts. Rings kept on purpose, as
# "unit unit ...": the children service's one loop and its handlers, the front door with its
# relays, build identities with the host copies they name.
ACCEPTED_RINGS = {
    "keeper/src/keeper/children/attach keeper/src/keeper/children/commands "
    "keeper/src/keeper/children/loop keeper/src/keeper/children/protocol "
    "keeper/src/keeper/children/reactor keeper/src/keeper/children/reap "
    "keeper/src/keeper/children/service keeper/src/keeper/children/spawn",
    "keeper/src/keeper/front_door keeper/src/keeper/front_door_relay",
    "keeper/src/keeper/host_copies keeper/src/keeper/source",
}

# Rings still to be broken; the check fails when one is gone too.
KNOWN_RINGS: set[str] = set()


def rings(found):
    """The rings of units (strongly connected parts of more than one unit), each sorted."""
    graph = {}
    for path, target in found:
        a, b = os.path.splitext(path)[0], os.path.splitext(target)[0]
        if a != b:
            graph.setdefault(a, set()).add(b)
            graph.setdefault(b, set())
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                ring = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    ring.append(w)
                    if w == node:
                        break
                if len(ring) > 1:
                    out.append(" ".join(sorted(ring)))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def module_of(path):
    best = None
    for prefix, module in MODULES:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, module)
    return best[1] if best else None


def table_problems():
    """The table's own faults: a module that names one not above it, or is listed twice."""
    problems = []
    seen = set()
    for module, allowed in LAYERS:
        if module in seen:
            problems.append(f"the table lists {module} twice")
        for d in allowed:
            if d not in seen:
                problems.append(f"the table lets {module} use {d}, which is not below it")
        seen.add(module)
    for _, module in MODULES:
        if module not in seen:
            problems.append(f"module {module} has no line in the table")
    return problems


def sources():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "--"] + SOURCE_DIRS,
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return sorted(p for p in out.split("\n")
                  if p.endswith((".h", ".cpp")) and os.path.exists(os.path.join(ROOT, p)))


def resolve(including, name):
    here = os.path.dirname(including)
    for base in [here] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.exists(os.path.join(ROOT, candidate)):
            return candidate
    return None


def edges():
    found = []
    for path in sources():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for name in sorted(set(INCLUDE.findall(text))):
            target = resolve(path, name)
            if target is None:
                continue  # a generated or system header
            found.append((path, target))
    return found


def render_table():
    """The table as docs/architecture.md draws it: highest layer first."""
    width = max(len(m) for m, _ in LAYERS) + 2
    lines = []
    for module, deps in reversed(LAYERS):
        lines.append((module.ljust(width) + (", ".join(deps) or "-")).rstrip())
    return "\n".join(lines) + "\n"


def doc_problems():
    with open(os.path.join(ROOT, "docs/architecture.md"), encoding="utf-8") as f:
        doc = f.read()
    if render_table() not in doc:
        return ["docs/architecture.md does not draw the table as it is: put in the output of "
                "scripts/check_layers.py --table"]
    return []


def main():
    if "--table" in sys.argv:
        print(render_table(), end="")
        return 0
    allowed = {m: set(deps) for m, deps in LAYERS}
    problems = table_problems() + doc_problems()
    graph = {}
    known_seen = set()
    found = edges()
    seen_rings = set()
    for ring in rings(found):
        seen_rings.add(ring)
        if ring not in ACCEPTED_RINGS and ring not in KNOWN_RINGS:
            problems.append(f"these units include each other in a ring: {ring}")
    for ring in sorted(KNOWN_RINGS - seen_rings):
        problems.append(f"the ring {ring} is broken now: take it off KNOWN_RINGS")
    for path, target in found:
        a, b = module_of(path), module_of(target)
        if a is None:
            problems.append(f"{path} is in no module")
            continue
        if b is None:
            problems.append(f"{path} includes {target}, which is in no module")
            continue
        if a == b:
            continue
        edge = f"{path} -> {target}"
        graph.setdefault((a, b), []).append(edge)
        if b in allowed.get(a, set()):
            continue
        if edge in KNOWN:
            known_seen.add(edge)
            continue
        problems.append(f"{a} must not include {b}: {path} includes {target}")
    for edge in sorted(KNOWN - known_seen):
        problems.append(f"{edge} is gone or allowed now: take it off the KNOWN list")
    if "--graph" in sys.argv:
        for (a, b), files in sorted(graph.items()):
            mark = "" if b in allowed.get(a, set()) else "  AGAINST THE MAP"
            print(f"{a} -> {b} ({len(files)}){mark}")
            if mark:
                for f in files:
                    print(f"    {f}")
        return 0
    for p in problems:
        print(f"layers: {p}")
    if problems:
        print(f"layers: {len(problems)} problem(s); the map is LAYERS in scripts/check_layers.py "
              "and its drawing in docs/architecture.md")
        return 1
    print(f"layers: every include follows the map ({len(KNOWN)} known edges and "
          f"{len(KNOWN_RINGS)} known rings left)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
