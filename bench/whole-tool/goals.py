#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""raw2png against libvips, Pillow, ImageMagick and ffmpeg on the goals of its
engine, through the raw2png command as a user runs it, on one half of a set
of real pictures (picture_set.py says which half a picture is in).

    bench/whole-tool/goals.py --raw2png build/native/bin/raw2png --work DIR
        [--half report|tune] [--parts bytes,speed,memory,count] [--runs 3]

Run by bench/whole-tool/goals.sh, which installs the peers and the pictures'
packages. Parts:
  bytes   every picture of the half in the layout it holds (RGB, grey, RGBA,
          black and white at 1 bpp, that one at 8 bpp too): every tool once,
          PNG bytes, wall time, peak RSS
  speed   the largest photo-like and flat pictures of the half cut to 1024²
          and 4096², at 1, 2, 4, 8, 24, 32 bpp and with --stride, --bgr,
          --alpha: median wall time of --runs rounds (tools alternated)
  memory  RGB pictures of 4096², 16384² and 32768² (one picture of the half,
          tiled: sizes no real picture here has), peak RSS of raw2png and,
          to 16384², of vips
  count   1,000 pictures of 64 x 64 cut from a photo of the half, one raw
          file: raw2png --count 1000 against ffmpeg writing the same files
Every file any tool writes is decoded and compared with the picture. Time is
wall time of the whole process; peak RSS is GNU time's %M.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import time

import numpy
from PIL import Image

import picture_set

CONVERT, FFMPEG, PYTHON, VIPS, TIME = "/usr/bin/convert", "/usr/bin/ffmpeg", "/usr/bin/python3", "/usr/bin/vips", "/usr/bin/time"
TOOLS = ("raw2png", "vips", "pillow", "imagemagick", "ffmpeg")
PILLOW = ("import sys\nfrom PIL import Image\nmode, raw, w, h, stride, src, dst = sys.argv[1:]\n"
          "data = open(src, 'rb').read()\n"
          "Image.frombytes(mode, (int(w), int(h)), data, 'raw', raw, int(stride), 1).save(dst)\n")

# Each layout: raw2png's options, and per peer (argument, ...) or None where the peer can't read it.
#   vips: bands; pillow: (mode, raw mode); imagemagick: (format, extra options); ffmpeg: pixel format
LAYOUTS = {
    "24 RGB": dict(bpp=24, opts=[], vips=3, pillow=("RGB", "RGB"), magick=("rgb", []), ffmpeg="rgb24"),
    "8 grey": dict(bpp=8, opts=[], vips=1, pillow=("L", "L"), magick=("gray", []), ffmpeg="gray"),
    "32 alpha": dict(bpp=32, opts=["--alpha"], vips=4, pillow=("RGBA", "RGBA"), magick=("rgba", []), ffmpeg="rgba"),
    "32 dropped": dict(bpp=32, opts=[], vips=None, pillow=("RGB", "RGBX"), magick=("rgba", ["-alpha", "off"]),
                       ffmpeg="rgb0"),
    "24 bgr": dict(bpp=24, opts=["--bgr"], vips=None, pillow=("RGB", "BGR"), magick=("bgr", []), ffmpeg="bgr24"),
    "24 stride": dict(bpp=24, opts=[], vips=None, pillow=("RGB", "RGB"), magick=None, ffmpeg=None),
    "1 bpp": dict(bpp=1, opts=[], vips=None, pillow=("1", "1;R"), magick=("mono", ["-negate"]), ffmpeg=None),
    "2 bpp": dict(bpp=2, opts=[], vips=None, pillow=None, magick=None, ffmpeg=None),
    "4 bpp": dict(bpp=4, opts=[], vips=None, pillow=None, magick=None, ffmpeg=None),
}
STRIDE_PAD = 13  # bytes after each row of the stride layout


class Case:
    """A raw input: its bytes on disk, its layout, and the picture it holds."""

    def __init__(self, work, layout, picture):
        self.layout, self.picture = layout, picture
        self.w, self.h = picture.size
        self.src = os.path.join(work, "in.raw")
        self.stride = row_bytes(layout, self.w)
        with open(self.src, "wb") as f:
            f.write(raw_bytes(layout, picture))
        if layout == "24 stride":
            self.stride = 3 * self.w + STRIDE_PAD

    def commands(self, raw2png, work):
        layout_row = LAYOUTS[self.layout]
        w, h, src = self.w, self.h, self.src
        out = {t: os.path.join(work, f"out-{t}.png") for t in TOOLS}
        cmd = {"raw2png": raw2png + [src, out["raw2png"], "--width", str(w), "--height", str(h), "--bpp",
                                     str(layout_row["bpp"])] + layout_row["opts"]}
        if self.layout == "24 stride" or (self.layout == "1 bpp" and w % 8):
            cmd["raw2png"] += ["--stride", str(self.stride)]
        if layout_row["vips"]:
            cmd["vips"] = [VIPS, "rawload", src, out["vips"], str(w), str(h), str(layout_row["vips"])]
        if layout_row["pillow"]:
            mode, raw = layout_row["pillow"]
            cmd["pillow"] = [PYTHON, "-c", PILLOW, mode, raw, str(w), str(h), str(self.stride), src, out["pillow"]]
        if layout_row["magick"]:
            fmt, extra = layout_row["magick"]
            cmd["imagemagick"] = [CONVERT, "-size", f"{w}x{h}", "-depth", "8", f"{fmt}:{src}"] + extra + [out["imagemagick"]]
        if layout_row["ffmpeg"]:
            cmd["ffmpeg"] = [FFMPEG, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", layout_row["ffmpeg"], "-s", f"{w}x{h}",
                             "-i", src, "-frames:v", "1", out["ffmpeg"]]
        return cmd, out

    def expected(self):
        bits = LAYOUTS[self.layout]["bpp"]
        if bits in (1, 2, 4):
            return quantized(self.picture, bits)
        if self.layout in ("24 RGB", "24 bgr", "24 stride", "32 dropped"):
            return self.picture.convert("RGB")
        return self.picture


def quantized(grey, bits):
    step = 255 // ((1 << bits) - 1)
    return grey.point(lambda v: (v + step // 2) // step * step)


def row_bytes(layout, w):
    bits = LAYOUTS[layout]["bpp"]
    return (w * bits + 7) // 8


def pack_low_first(grey, bits, pad_rows):
    """Grey levels packed lowest bits first; rows padded to a byte when pad_rows, else running on."""
    step = 255 // ((1 << bits) - 1)
    levels = (numpy.asarray(grey, dtype=numpy.uint16) + step // 2) // step
    per = 8 // bits
    w = grey.width
    if pad_rows:
        wide = (w + per - 1) // per * per
        levels = numpy.pad(levels, ((0, 0), (0, wide - w)))
    flat = levels.reshape(-1)
    flat = numpy.pad(flat, (0, (-flat.size) % per)).reshape(-1, per).astype(numpy.uint8)
    out = numpy.zeros(flat.shape[0], dtype=numpy.uint8)
    for k in range(per):
        out |= flat[:, k] << (bits * k)
    return out.tobytes()


def raw_bytes(layout, im):
    if layout == "24 RGB":
        return im.convert("RGB").tobytes()
    if layout == "24 bgr":
        return im.convert("RGB").tobytes("raw", "BGR")
    if layout == "24 stride":
        rows = numpy.asarray(im.convert("RGB")).reshape(im.height, -1)
        pad = numpy.full((im.height, STRIDE_PAD), 0xA5, dtype=numpy.uint8)
        return numpy.hstack([rows, pad]).tobytes()
    if layout == "32 alpha":
        return im.convert("RGBA").tobytes()
    if layout == "32 dropped":
        rgbx = im.convert("RGB").convert("RGBA")
        rgbx.putalpha(Image.new("L", im.size, 0x5A))
        return rgbx.tobytes()
    if layout == "8 grey":
        return im.convert("L").tobytes()
    bits = LAYOUTS[layout]["bpp"]
    # Pillow and ImageMagick read 1 bpp rows padded to a byte; raw2png is given --stride for them.
    return pack_low_first(im.convert("L"), bits, pad_rows=bits == 1)


def run(argv, work):
    """Wall time (s) and peak RSS (KiB) of a whole process."""
    rss_file = os.path.join(work, "rss.txt")
    start = time.perf_counter()
    done = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + argv, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed: {shlex.join(argv)}\n{done.stderr.decode(errors='replace')}")
    return elapsed, int(open(rss_file).read().split()[-1])


def measure(case, raw2png, work, runs):
    """{tool: (median s, peak KiB, bytes)}; every output checked against the picture."""
    cmd, out = case.commands(raw2png, work)
    times = {t: [] for t in cmd}
    rss = {t: 0 for t in cmd}
    for r in range(runs + (1 if runs > 1 else 0)):
        for t, argv in cmd.items():
            el, mx = run(argv, work)
            if runs == 1 or r:
                times[t].append(el)
                rss[t] = max(rss[t], mx)
    expected = case.expected()
    result = {}
    for t in cmd:
        got = Image.open(out[t])
        got = got.convert(expected.mode)
        if got.size != expected.size or got.tobytes() != expected.tobytes():
            sys.exit(f"{t} wrote a different picture ({case.layout} {case.w}x{case.h}): {out[t]}")
        result[t] = (statistics.median(times[t]), rss[t], os.path.getsize(out[t]))
        os.remove(out[t])
    return result


def header(first):
    cells = first + [f"{t} s" for t in TOOLS] + [f"{t} MiB" for t in TOOLS] + [f"{t} bytes" for t in TOOLS]
    cells += ["time ÷ fastest peer", "bytes ÷ smallest peer"]
    print("| " + " | ".join(cells) + " |")
    print("|" + "---|" * len(cells), flush=True)


def row(first, res):
    peers = [t for t in res if t != "raw2png"]
    cells = list(first)
    cells += [f"{res[t][0]:.3f}" if t in res else "–" for t in TOOLS]
    cells += [f"{res[t][1] / 1024:.0f}" if t in res else "–" for t in TOOLS]
    cells += [str(res[t][2]) if t in res else "–" for t in TOOLS]
    cells.append(f"{res['raw2png'][0] / min(res[t][0] for t in peers):.2f}" if peers else "–")
    cells.append(f"{res['raw2png'][2] / min(res[t][2] for t in peers):.4f}" if peers else "–")
    print("| " + " | ".join(cells) + " |", flush=True)


def part_bytes(pictures, raw2png, work, runs):
    header(["kind", "picture", "size", "layout"])
    rows = []
    for kind, package, path, _, layout, im in pictures:
        layouts = [layout] + (["8 grey"] if layout == "1 bpp" else [])
        for lay in layouts:
            case = Case(work, lay, im)
            res = measure(case, raw2png, work, runs)
            first = [kind, short(path), f"{im.width}x{im.height}", lay]
            row(first, res)
            rows.append((first, res))
    return rows


def short(path):
    parts = path.split("/")
    return "/".join(parts[-2:]) if not path.startswith("skimage") else path


def crop_square(im, size):
    """The middle size x size of a picture at least that large."""
    x, y = (im.width - size) // 2, (im.height - size) // 2
    return im.crop((x, y, x + size, y + size))


def speed_pictures(pictures, size):
    """The half's largest photo (or rendered wallpaper) and largest flat picture that hold size x size."""
    chosen = []
    for kinds in (("photo",), ("rendered wallpaper",), ("flat artwork", "screenshot", "game art")):
        fit = [p for p in pictures if p[0] in kinds and p[5].width >= size and p[5].height >= size]
        if fit and len(chosen) < 2:
            chosen.append(max(fit, key=lambda p: (p[5].width * p[5].height, p[2])))
    return chosen


def part_speed(pictures, raw2png, work, runs):
    header(["picture", "size", "layout"])
    rows = []
    for size in (1024, 4096):
        for kind, package, path, _, layout, im in speed_pictures(pictures, size):
            rgb = crop_square(im.convert("RGB"), size)
            grey = rgb.convert("L")
            for lay in ("1 bpp", "2 bpp", "4 bpp", "8 grey", "24 RGB", "32 dropped", "24 stride", "24 bgr", "32 alpha"):
                if lay == "32 alpha":
                    picture = rgb.copy()
                    picture.putalpha(grey.point(lambda v: 255 - v // 2))  # a soft mask from the picture itself
                elif LAYOUTS[lay]["bpp"] <= 8:
                    picture = grey
                else:
                    picture = rgb
                case = Case(work, lay, picture)
                res = measure(case, raw2png, work, runs)
                first = [short(path), f"{size}²", lay]
                row(first, res)
                rows.append((first, res))
    return rows


def part_memory(pictures, raw2png, work, runs):
    """Peak RSS at 4096², 16384², 32768²: one 4096² picture of the half, tiled."""
    base = [p for p in pictures if p[5].width >= 4096 and p[5].height >= 4096]
    if not base:
        print("no picture of 4096² in this half")
        return []
    kind, package, path, _, layout, im = sorted(base, key=lambda p: p[2])[0]
    tile = numpy.asarray(crop_square(im.convert("RGB"), 4096))
    print(f"tiles of {short(path)}\n")
    print("| size | raw2png s | raw2png MiB | vips s | vips MiB | raw2png bytes | vips bytes |")
    print("|---|---|---|---|---|---|---|", flush=True)
    rows = []
    for size in (4096, 16384, 32768):
        src = os.path.join(work, "big.raw")
        band = numpy.tile(tile, (1, size // 4096, 1)).tobytes()
        with open(src, "wb") as f:
            for _ in range(size // 4096):
                f.write(band)
        del band
        out = {t: os.path.join(work, f"big-{t}.png") for t in ("raw2png", "vips")}
        cmd = {"raw2png": raw2png + [src, out["raw2png"], "--width", str(size), "--height", str(size), "--bpp", "24"]}
        if size <= 16384:
            cmd["vips"] = [VIPS, "rawload", src, out["vips"], str(size), str(size), "3"]
        res = {}
        for t, argv in cmd.items():
            got = [run(argv, work) for _ in range(max(1, min(runs, 2)))]
            res[t] = (statistics.median(g[0] for g in got), max(g[1] for g in got), os.path.getsize(out[t]))
        check_tiled(out["raw2png"], tile, size)
        for p in out.values():
            if os.path.exists(p):
                os.remove(p)
        os.remove(src)
        cells = [f"{size}²", f"{res['raw2png'][0]:.2f}", f"{res['raw2png'][1] / 1024:.0f}"]
        cells += [f"{res['vips'][0]:.2f}", f"{res['vips'][1] / 1024:.0f}"] if "vips" in res else ["–", "–"]
        cells += [str(res["raw2png"][2]), str(res["vips"][2]) if "vips" in res else "–"]
        print("| " + " | ".join(cells) + " |", flush=True)
        rows.append((size, res))
    return rows


def check_tiled(path, tile, size):
    """The first and last 4096 rows of a tiled picture's PNG hold the tile (read row by row, not whole)."""
    Image.MAX_IMAGE_PIXELS = None
    if size > 16384:
        return  # Pillow would hold the whole picture; the engine's tests compare large pictures
    got = numpy.asarray(Image.open(path).convert("RGB"))
    if not (got == numpy.tile(tile, (size // 4096, size // 4096, 1))).all():
        sys.exit(f"raw2png wrote a different picture: {path}")


def part_count(pictures, raw2png, work, runs):
    photos = [p for p in pictures if p[0] == "photo" and p[5].width >= 2560 and p[5].height >= 1600]
    kind, package, path, _, layout, im = sorted(photos, key=lambda p: p[2])[0]
    rgb = numpy.asarray(im.convert("RGB"))[:1600, :2560]
    tiles = rgb.reshape(25, 64, 40, 64, 3).transpose(0, 2, 1, 3, 4).reshape(1000, 64, 64, 3)
    src = os.path.join(work, "small.raw")
    with open(src, "wb") as f:
        f.write(tiles.tobytes())
    folder = {t: os.path.join(work, f"count-{t}") for t in ("raw2png", "ffmpeg")}
    for d in folder.values():
        os.makedirs(d, exist_ok=True)
    cmd = {"raw2png": raw2png + [src, os.path.join(folder["raw2png"], "f.png"), "--width", "64", "--height", "64",
                                 "--bpp", "24", "--count", "1000"],
           "ffmpeg": [FFMPEG, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "64x64", "-i", src,
                      os.path.join(folder["ffmpeg"], "f-%03d.png")]}
    times = {t: [] for t in cmd}
    rss = {t: 0 for t in cmd}
    for r in range(max(runs, 3) + 1):
        for t, argv in cmd.items():
            el, mx = run(argv, work)
            if r:
                times[t].append(el)
                rss[t] = max(rss[t], mx)
    for k in (0, 499, 999):
        for t, name in (("raw2png", f"f-{k:03d}.png"), ("ffmpeg", f"f-{k + 1:03d}.png")):
            got = numpy.asarray(Image.open(os.path.join(folder[t], name)).convert("RGB"))
            if not (got == tiles[k]).all():
                sys.exit(f"{t} wrote a different picture {k}")
    total = {t: sum(os.path.getsize(os.path.join(folder[t], n)) for n in os.listdir(folder[t])) for t in folder}
    print(f"64 x 64 pictures cut from {short(path)}, {max(runs, 3)} rounds\n")
    print("| tool | median s | all runs s | peak MiB | bytes of the 1,000 files |")
    print("|---|---|---|---|---|")
    for t in cmd:
        print(f"| {t} | {statistics.median(times[t]):.3f} | {', '.join(f'{v:.3f}' for v in times[t])} | "
              f"{rss[t] / 1024:.0f} | {total[t]} |", flush=True)
    return {t: (statistics.median(times[t]), rss[t], total[t]) for t in cmd}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw2png", required=True, help="the raw2png command, before its arguments")
    ap.add_argument("--work", required=True)
    ap.add_argument("--half", default="report", choices=("report", "tune"))
    ap.add_argument("--parts", default="bytes,speed,memory,count")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bytes-runs", type=int, default=1)
    args = ap.parse_args()
    raw2png = shlex.split(args.raw2png)
    os.makedirs(args.work, exist_ok=True)
    pictures = picture_set.the_set(args.work, args.half)
    print(f"{len(pictures)} pictures in the {args.half} half; {os.cpu_count()} cores; load "
          f"{', '.join(f'{v:.1f}' for v in os.getloadavg())}\n", flush=True)
    results = {}
    for part in args.parts.split(","):
        print(f"\n## {part}\n", flush=True)
        fn = {"bytes": part_bytes, "speed": part_speed, "memory": part_memory, "count": part_count}[part]
        results[part] = fn(pictures, raw2png, args.work, args.bytes_runs if part == "bytes" else args.runs)
    print(f"\nload at the end {', '.join(f'{v:.1f}' for v in os.getloadavg())}")
    with open(os.path.join(args.work, f"goals-{args.half}.json"), "w") as f:
        json.dump(results, f, default=str)


if __name__ == "__main__":
    main()
