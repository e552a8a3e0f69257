#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""raw2png's palettes, tiles, columns and bit planes against the plain
decode of the same depth, through the raw2png command as a user runs it.

    bench/layouts.py [--raw2png build/native/bin/raw2png] [--work DIR] [--runs 5]
                     [--picture PNG] [--cores 9-10] [--parts speed,memory]

speed   a real picture made 4096 x 4096 (ImageMagick), dumped by rawmodel
        at 1, 4 and 8 bpp plain and in each arrangement: median wall time of
        --runs rounds, the arrangements and the plain decode alternated;
        their ratio to the plain decode (goal: at most 1.2, columns aside)
memory  16384 x 16384 of noise at 8 and 4 bpp, plain and with each option:
        peak RSS (GNU time's %M) and its excess over the plain decode (goal:
        at most 8 MB)
Every run is pinned to --cores with taskset.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

PICTURE = "/usr/share/desktop-base/emerald-theme/grub/grub-4x3.png"

# name, depth, options (beside --width, --height and the depth's), the plain case it is measured against
SPEED = [
    ("plain 8 bpp", 8, "--bpp 8", None),
    ("palette 8 bpp", 8, "--bpp 8 --palette {table}", "plain 8 bpp"),
    ("tiles 8x8, 8 bpp", 8, "--bpp 8 --tile 8x8", "plain 8 bpp"),
    ("tiles 64x64 with a gap, 8 bpp", 8, "--bpp 8 --tile 64x64 --gap 4", "plain 8 bpp"),
    ("columns, 8 bpp", 8, "--bpp 8 --columns", "plain 8 bpp"),
    ("plain 4 bpp", 4, "--bpp 4 --msb-first", None),
    ("palette 4 bpp", 4, "--bpp 4 --msb-first --palette {table}", "plain 4 bpp"),
    ("planes 4, by rows", 4, "--planes 4 --planar row --msb-first", "plain 4 bpp"),
    ("planes 4, whole", 4, "--planes 4 --planar picture --msb-first", "plain 4 bpp"),
    ("planes 4 in 8x8 tiles", 4, "--planes 4 --planar tile --tile 8x8 --msb-first", "plain 4 bpp"),
    ("plain 1 bpp", 1, "--bpp 1 --msb-first", None),
    ("tiles 8x16, 1 bpp", 1, "--bpp 1 --msb-first --tile 8x16", "plain 1 bpp"),
]
MEMORY = [
    ("plain 8 bpp", 8, "--bpp 8", None),
    ("palette 8 bpp", 8, "--bpp 8 --palette {table}", "plain 8 bpp"),
    ("tiles 16x16, 8 bpp", 8, "--bpp 8 --tile 16x16 --gap 2", "plain 8 bpp"),
    ("columns, 8 bpp", 8, "--bpp 8 --columns", "plain 8 bpp"),
    ("plain 4 bpp", 4, "--bpp 4", None),
    ("planes 4, by rows", 4, "--planes 4 --planar row", "plain 4 bpp"),
    ("planes 4, whole", 4, "--planes 4 --planar picture", "plain 4 bpp"),
]


def run(argv, cores, rss_file=None):
    pinned = ["taskset", "-c", cores] + argv
    if rss_file:
        pinned = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + pinned
    start = time.monotonic()
    done = subprocess.run(pinned, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("failed: " + " ".join(argv) + ": " + done.stderr)
    return time.monotonic() - start


def speed(args, rawmodel, table):
    big = os.path.join(args.work, "picture-4096.png")
    if not os.path.exists(big):
        subprocess.run(["/usr/bin/convert", args.picture, "-resize", "4096x4096!", big], check=True)
    cases = {}
    for name, depth, options, _ in SPEED:
        options = options.format(table=table)
        raw = os.path.join(args.work, name.replace(" ", "-").replace(",", "") + ".raw")
        if not os.path.exists(raw):
            model = options.replace("--palette " + table, "")
            subprocess.run([rawmodel, "dump", big, raw] + model.split(), check=True, stdout=subprocess.DEVNULL)
        cases[name] = [args.raw2png, raw, os.path.join(args.work, "out.png"), "--width", "4096", "--height", "4096",
                       "--quiet"] + options.split()
    times = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, argv in cases.items():
            times[name].append(run(argv, args.cores))
    print("| 4096² | median s | against the plain decode |")
    print("|---|---|---|")
    for name, _, _, plain in SPEED:
        t = statistics.median(times[name])
        ratio = "%.2f" % (t / statistics.median(times[plain])) if plain else ""
        print("| %s | %.3f | %s |" % (name, t, ratio))


def memory(args, table):
    raws = {}
    for depth in (8, 4):
        raw = os.path.join(args.work, "noise-16384-%d.raw" % depth)
        if not os.path.exists(raw):
            with open(raw, "wb") as f:
                f.write(os.urandom(16384 * 16384 * depth // 8))
        raws[depth] = raw
    rss_file = os.path.join(args.work, "rss.txt")
    peaks = {}
    for name, depth, options, _ in MEMORY:
        argv = [args.raw2png, raws[depth], os.path.join(args.work, "out.png"), "--width", "16384", "--height",
                "16384", "--quiet", "--allow-short"] + options.format(table=table).split()
        run(argv, args.cores, rss_file)
        peaks[name] = int(open(rss_file).read().split()[-1])
    print()
    print("| 16384² | peak RSS MB | over the plain decode, MB |")
    print("|---|---|---|")
    for name, _, _, plain in MEMORY:
        over = "%+.1f" % ((peaks[name] - peaks[plain]) / 1024) if plain else ""
        print("| %s | %.1f | %s |" % (name, peaks[name] / 1024, over))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--raw2png", default="build/native/bin/raw2png")
    p.add_argument("--rawmodel", default="build/native/bin/rawmodel")
    p.add_argument("--work", default="build/native/layouts-bench")
    p.add_argument("--picture", default=PICTURE)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", default="9-10")
    p.add_argument("--parts", default="speed,memory")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # A table of 256 colours, each entry's bytes unlike the others'.
    table = os.path.join(args.work, "table.bin")
    with open(table, "wb") as f:
        f.write(bytes((i * 73 + 11) % 256 for i in range(768)))
    parts = args.parts.split(",")
    if "speed" in parts:
        speed(args, args.rawmodel, table)
    if "memory" in parts:
        memory(args, table)


if __name__ == "__main__":
    main()
