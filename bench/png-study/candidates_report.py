#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Adds Pillow's default writer to the candidate lines and prints markdown tables.

    candidates_report.py LINES.tsv RAW_DIR

LINES.tsv: picture, size, bpp, encoder, bytes, seconds (tab-separated). Pillow
encodes each raw dump of RAW_DIR in its natural mode (RGB, L, 1).
"""
import collections
import glob
import io
import os
import sys
import time

from PIL import Image


def pillow_lines(raw_dir):
    for path in sorted(glob.glob(os.path.join(raw_dir, "*.raw"))):
        name, size, bpp = os.path.basename(path)[:-4].rsplit("-", 2)
        w, h = map(int, size.split("x"))
        data = open(path, "rb").read()
        im = Image.frombytes("RGB" if bpp == "24" else "L", (w, h), data)
        if bpp == "1":
            im = im.convert("1", dither=Image.NONE)
        best = None
        for _ in range(3):
            buf = io.BytesIO()
            start = time.perf_counter()
            im.save(buf, "PNG")
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        yield name, size, bpp, "Pillow (zlib 6, adaptive)", len(buf.getvalue()), best


def main():
    rows = collections.OrderedDict()
    encoders = []
    lines = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
    for name, size, bpp, enc, nbytes, secs in lines + list(pillow_lines(sys.argv[2])):
        rows.setdefault((name, size, bpp), {})[enc] = (int(nbytes), float(secs))
        if enc not in encoders:
            encoders.append(enc)
    print("Bytes written (and bytes ÷ Pillow's):\n")
    print("| picture | size | bpp | " + " | ".join(encoders) + " |")
    print("|" + "---|" * (3 + len(encoders)))
    for (name, size, bpp), by in rows.items():
        pillow = by.get("Pillow (zlib 6, adaptive)", (0, 0))[0]
        cells = [f"{by[e][0]} ({by[e][0] / pillow:.3f})" if e in by and pillow else "–" for e in encoders]
        print(f"| {name} | {size} | {bpp} | " + " | ".join(cells) + " |")
    print("\nEncoding time, seconds in one process (best of three):\n")
    print("| picture | size | bpp | " + " | ".join(encoders) + " |")
    print("|" + "---|" * (3 + len(encoders)))
    for (name, size, bpp), by in rows.items():
        cells = [f"{by[e][1]:.3f}" if e in by else "–" for e in encoders]
        print(f"| {name} | {size} | {bpp} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
