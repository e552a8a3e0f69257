#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Whole-process time and PNG bytes of raw2png against ImageMagick, Pillow and ffmpeg.

Run by bench/whole-tool/run.sh, which installs the peers and builds raw2png:

    bench/whole-tool/whole_tool.py --raw2png "build/native/bin/tesmo tools/raw2png.lua" --work DIR
                              [--sizes 96,1024,4096] [--runs 5] [--picture PNG]...

Each raw input is made from a real picture (resized to N x N up to its own
size, tiled beyond it) at every depth: 24 (RGB), 32 (RGB and a dropped
byte), 8 (grey), 1, 2 and 4 bpp (grey levels packed least significant bits
first). Every tool that reads a depth runs once per round, the tools one
after another, for a warm-up round and then --runs rounds; the table gives
each tool's median. Every file written is decoded and compared with the
input picture, so a fast wrong answer cannot win.
"""

import argparse
import io
import os
import shlex
import statistics
import subprocess
import sys
import time

from PIL import Image

CONVERT = "/usr/bin/convert"  # Debian's ImageMagick, by path: another convert may come first on PATH
FFMPEG = "/usr/bin/ffmpeg"
PYTHON = "/usr/bin/python3"

PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "mode, rawmode, w, h, src, dst = sys.argv[1:]\n"
    "data = open(src, 'rb').read()\n"
    "Image.frombytes(mode, (int(w), int(h)), data, 'raw', rawmode).save(dst)\n"
)


def picture_at(path, size):
    """The picture as an RGB image of size x size: resized, or tiled when larger than it."""
    src = Image.open(path).convert("RGB")
    if size <= min(src.size):
        return src.resize((size, size), Image.LANCZOS)
    out = Image.new("RGB", (size, size))
    for y in range(0, size, src.height):
        for x in range(0, size, src.width):
            out.paste(src, (x, y))
    return out


def pack_low_first(grey, bits):
    """Grey levels of an L image packed least significant bits first, continuing across rows
    (the width is a multiple of 8): Pillow packs most significant first, then each byte's
    pixels are put in the other order."""
    step = 255 // ((1 << bits) - 1)
    levels = grey.point(lambda v: (v + step // 2) // step)
    high_first = Image.frombytes("P", grey.size, levels.tobytes()).tobytes("raw", f"P;{bits}")
    per_byte, mask = 8 // bits, (1 << bits) - 1
    swap = bytes(sum(((b >> (bits * (per_byte - 1 - k))) & mask) << (bits * k) for k in range(per_byte))
                 for b in range(256))
    return high_first.translate(swap)


def make_inputs(picture, size, work):
    """Writes the raw inputs; returns {bpp: (path, expected image)}."""
    rgb = picture_at(picture, size)
    grey = rgb.convert("L")
    inputs = {}

    def put(bpp, data, expected):
        path = os.path.join(work, f"in-{size}-{bpp}.raw")
        with open(path, "wb") as f:
            f.write(data)
        inputs[bpp] = (path, expected)

    put(24, rgb.tobytes(), rgb)
    rgbx = rgb.convert("RGBA")
    rgbx.putalpha(Image.new("L", rgb.size, 0x5A))  # a fourth byte that must be dropped
    put(32, rgbx.tobytes(), rgb)
    put(8, grey.tobytes(), grey)
    for bits in (1, 2, 4):
        step = 255 // ((1 << bits) - 1)
        expected = grey.point(lambda v, s=step: (v + s // 2) // s * s)
        put(bits, pack_low_first(grey, bits), expected)
    return inputs


def commands(raw2png, bpp, size, src, out_dir):
    """{tool: (argv, output path)} for every tool that reads this depth."""
    wh = f"{size}x{size}"
    out = {t: os.path.join(out_dir, f"{t}-{size}-{bpp}.png") for t in ("raw2png", "imagemagick", "pillow", "ffmpeg")}
    cmds = {"raw2png": raw2png + [src, out["raw2png"], "--width", str(size), "--height", str(size),
                                  "--bpp", str(bpp)]}
    magick = {24: ["rgb:" + src], 32: ["rgba:" + src, "-alpha", "off"], 8: ["gray:" + src],
              1: ["mono:" + src, "-negate"]}
    pillow = {24: ("RGB", "RGB"), 32: ("RGB", "RGBX"), 8: ("L", "L"), 1: ("1", "1;R")}
    ffmpeg = {24: "rgb24", 32: "rgb0", 8: "gray"}
    if bpp in magick:
        cmds["imagemagick"] = [CONVERT, "-size", wh, "-depth", "8"] + magick[bpp] + [out["imagemagick"]]
    if bpp in pillow:
        mode, rawmode = pillow[bpp]
        cmds["pillow"] = [PYTHON, "-c", PILLOW_SCRIPT, mode, rawmode, str(size), str(size), src, out["pillow"]]
    if bpp in ffmpeg:
        cmds["ffmpeg"] = [FFMPEG, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", ffmpeg[bpp], "-s", wh,
                          "-i", src, "-frames:v", "1", out["ffmpeg"]]
    return {t: (argv, out[t]) for t, argv in cmds.items()}


def run_once(argv):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {shlex.join(argv)}\n{done.stderr.decode(errors='replace')}")
    return elapsed


def check_output(path, expected, tool):
    got = Image.open(path)
    got = got.convert(expected.mode)
    if got.size != expected.size or got.tobytes() != expected.tobytes():
        sys.exit(f"{tool} wrote a different picture: {path}")


def pillow_rgb_bytes(grey):
    """Bytes of Pillow's default writer for the grey picture stored as RGB."""
    buf = io.BytesIO()
    grey.convert("RGB").save(buf, "PNG")
    return len(buf.getvalue())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw2png", required=True, help="the raw2png command, before its arguments")
    ap.add_argument("--work", required=True)
    ap.add_argument("--sizes", default="96,1024,4096")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--picture", action="append")
    args = ap.parse_args()
    raw2png = shlex.split(args.raw2png)
    pictures = args.picture or ["/usr/share/desktop-base/joy-theme/grub/grub-16x9.png"]
    os.makedirs(args.work, exist_ok=True)
    tools = ("raw2png", "imagemagick", "pillow", "ffmpeg")

    print("| picture | size | bpp | " + " | ".join(f"{t} s" for t in tools) + " | " +
          " | ".join(f"{t} bytes" for t in tools) +
          " | raw2png time ÷ fastest peer | raw2png bytes ÷ Pillow | raw2png bytes ÷ Pillow's RGB file |")
    print("|" + "---|" * (3 + 2 * len(tools) + 3))
    for picture in pictures:
        name = os.path.basename(os.path.dirname(os.path.dirname(picture))).replace("-theme", "")
        for size in (int(s) for s in args.sizes.split(",")):
            inputs = make_inputs(picture, size, args.work)
            for bpp in (24, 32, 8, 4, 2, 1):
                src, expected = inputs[bpp]
                cmds = commands(raw2png, bpp, size, src, args.work)
                times = {t: [] for t in cmds}
                for round_ in range(args.runs + 1):
                    for tool, (argv, _) in cmds.items():
                        elapsed = run_once(argv)
                        if round_ > 0:
                            times[tool].append(elapsed)
                median = {t: statistics.median(v) for t, v in times.items()}
                size_of = {}
                for tool, (_, out) in cmds.items():
                    check_output(out, expected, tool)
                    size_of[tool] = os.path.getsize(out)
                peers = [median[t] for t in cmds if t != "raw2png"]
                cells = [name, f"{size}²", str(bpp)]
                cells += [f"{median[t]:.3f}" if t in median else "–" for t in tools]
                cells += [str(size_of[t]) if t in size_of else "–" for t in tools]
                cells.append(f"{median['raw2png'] / min(peers):.2f}" if peers else "–")
                cells.append(f"{size_of['raw2png'] / size_of['pillow']:.3f}" if "pillow" in size_of else "–")
                cells.append(f"{size_of['raw2png'] / pillow_rgb_bytes(expected):.3f}" if bpp != 24 and bpp != 32
                             else "–")
                print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
