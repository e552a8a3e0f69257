#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the JSON output of tesmo-bench into markdown: ns per pixel of every
path, the ratios, and how each goal stands over the cases it covers: the
plug-in against the protocol floor (the three calls per byte it must make),
and a plain Lua script against the plug-in.

    report.py RESULTS.json
"""
import json
import sys

PATHS = ["plugin", "floor", "raw", "lua"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    ns = {}  # (path, size, bpp, flips) -> ns per pixel
    allocs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        # Options such as "iterations:2" follow the four parts of the name.
        parts = [p for p in name.split("/") if ":" not in p]
        if len(parts) != 4 or parts[0] not in PATHS:
            continue
        key = (parts[0], int(parts[1]), int(parts[2]), parts[3])
        ns[key] = 1e9 / b["items_per_second"]
        if "allocs" in b:
            allocs[key[1:]] = b["allocs"]
    return data.get("context", {}), ns, allocs


def cell(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None else a / b


# Each goal: its name, the cases it covers, the figure of a case, the limit, and
# whether the figure must stay at most (True) or reach at least (False) the limit.
def goals(ns, allocs, cases):
    def v(path, case):
        return ns.get((path,) + case)

    def at(sizes, depths=None):
        return [c for c in cases if c[0] in sizes and (depths is None or c[1] in depths)]

    return [
        ("plug-in / protocol floor", at((256, 1024)), lambda c: ratio(v("plugin", c), v("floor", c)), 1.15, True),
        ("plain Lua / plug-in, 1 bpp", at((256, 1024), (1,)), lambda c: ratio(v("lua", c), v("plugin", c)), 20, False),
        ("plain Lua / plug-in, 32 bpp", at((256, 1024), (32,)), lambda c: ratio(v("lua", c), v("plugin", c)), 3, False),
        ("allocations per fill", cases, lambda c: allocs.get(c), 0, True),
    ]


def main():
    context, ns, allocs = load(sys.argv[1])
    cases = sorted({k[1:] for k in ns}, key=lambda c: (c[0], c[1], c[2] != "off"))
    out = []
    out.append("| size | bpp | flips | plug-in | protocol floor | raw C++ | plain Lua "
               "| plug-in / floor | plain Lua / plug-in | plug-in / raw | allocs |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        v = {p: ns.get((p,) + case) for p in PATHS}
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            f"{case[0]}^2", case[1], case[2], cell(v["plugin"]), cell(v["floor"]), cell(v["raw"]),
            cell(v["lua"]), cell(ratio(v["plugin"], v["floor"])), cell(ratio(v["lua"], v["plugin"]), 1),
            cell(ratio(v["plugin"], v["raw"]), 1), cell(allocs.get(case), 0)))
    out.append("")
    out.append("ns per pixel (CPU time); flips off = neither flip, on = flipx and flipy.")
    out.append("")
    out.append("| goal | limit | cases met | worst | worst case | misses |")
    out.append("|---|---|---|---|---|---|")
    for name, covered, figure, limit, at_most in goals(ns, allocs, cases):
        values = [(figure(c), c) for c in covered]
        values = [(x, c) for x, c in values if x is not None]
        if not values:
            continue
        ok = lambda x: x <= limit if at_most else x >= limit
        worst = max(values) if at_most else min(values)
        misses = [f"{c[0]}/{c[1]}/{c[2]} {x:.2f}" for x, c in values if not ok(x)]
        out.append(f"| {name} | {'<=' if at_most else '>='} {limit} | {len(values) - len(misses)} of {len(values)} "
                   f"| {worst[0]:.2f} | {worst[1][0]}^2 {worst[1][1]} bpp {worst[1][2]} | {', '.join(misses) or '-'} |")
    print("\n".join(out))
    if context:
        print(f"\n{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
              f"load {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}")


if __name__ == "__main__":
    main()
