#!/usr/bin/env python3
"""Turns the JSON output of tesmo-bench into markdown: ns per pixel of every
path, the ratios, and how each goal stands.

    report.py RESULTS.json
"""
import json
import sys

PATHS = ["plugin", "floor", "raw", "lua", "ffi"]
PACKED = {1, 2, 4}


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


def main():
    context, ns, allocs = load(sys.argv[1])
    cases = sorted({k[1:] for k in ns}, key=lambda c: (c[0], c[1], c[2] != "off"))
    out = []
    out.append("| size | bpp | flips | plug-in | floor | raw C++ | plain Lua | FFI | plug-in / floor "
               "| Lua / plug-in | FFI / plug-in | allocs |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        v = {p: ns.get((p,) + case) for p in PATHS}
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            f"{case[0]}^2", case[1], case[2], cell(v["plugin"]), cell(v["floor"]), cell(v["raw"]),
            cell(v["lua"]), cell(v["ffi"]), cell(ratio(v["plugin"], v["floor"])),
            cell(ratio(v["lua"], v["plugin"]), 1), cell(ratio(v["ffi"], v["plugin"]), 1),
            cell(allocs.get(case), 0)))
    out.append("")
    out.append("ns per pixel (CPU time). Goals at 1024^2: plug-in / floor <= 1.15 at 8/24/32 bpp and "
               "<= 1.5 at 1/2/4; plain Lua / plug-in >= 20 at 1/2/4 and >= 3 at 8/24/32. "
               "At every depth: ns per pixel at 4096^2 <= 1.25 x at 256^2.")
    out.append("")
    out.append("| goal | bpp | flips | reached | limit | met |")
    out.append("|---|---|---|---|---|---|")
    for (size, bpp, flips) in [c for c in cases if c[0] == 1024]:
        plugin = ns.get(("plugin", size, bpp, flips))
        floor_ratio = ratio(plugin, ns.get(("floor", size, bpp, flips)))
        limit = 1.5 if bpp in PACKED else 1.15
        out.append(goal_row("plug-in / floor", bpp, flips, floor_ratio, limit, floor_ratio is not None and floor_ratio <= limit))
        lua_ratio = ratio(ns.get(("lua", size, bpp, flips)), plugin)
        need = 20 if bpp in PACKED else 3
        out.append(goal_row("plain Lua / plug-in", bpp, flips, lua_ratio, need, lua_ratio is not None and lua_ratio >= need))
    for (size, bpp, flips) in [c for c in cases if c[0] == 4096]:
        growth = ratio(ns.get(("plugin", 4096, bpp, flips)), ns.get(("plugin", 256, bpp, flips)))
        out.append(goal_row("4096^2 / 256^2", bpp, flips, growth, 1.25, growth is not None and growth <= 1.25))
    print("\n".join(out))
    if context:
        print(f"\n{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
              f"load {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}")


def goal_row(goal, bpp, flips, value, limit, met):
    return f"| {goal} | {bpp} | {flips} | {cell(value)} | {limit} | {'yes' if met else 'NO'} |"


if __name__ == "__main__":
    main()
