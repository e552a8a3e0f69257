#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Which row-filter rule deflates smallest, on one half of the whole-tool set.

    bench/png-study/filter_rules.py --work DIR [--half tune] [--kinds photo,screenshot]

For every picture of the half (bench/whole-tool/picture_set.py) in the layout
it holds, the rows are filtered by each rule and deflated in one stream with
zlib 7 (Z_FILTERED for filtered rows, memLevel 9; Python's zlib has no
deflateTune, so sizes are compared with each other, not with raw2png's):
  none       no filter (libvips', ffmpeg's rows)
  msad4      of none, sub, up, Paeth the smallest sum of |signed bytes| (Pillow's rule)
  msad5      the same with average (libpng's rule, which ImageMagick writes)
  entropy5   of the five, the row whose bytes have the least Shannon entropy
Each line gives the bytes and each rule's ratio to the smallest.
"""
import argparse, os, sys, zlib
import numpy
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "whole-tool"))
import picture_set


def filtered(rows, bpp):
    """The five filters of every row: array [5, h, n] of uint8."""
    r = rows.astype(numpy.int16)
    above = numpy.vstack([numpy.zeros((1, r.shape[1]), numpy.int16), r[:-1]])
    left = numpy.hstack([numpy.zeros((r.shape[0], bpp), numpy.int16), r[:, :-bpp]])
    upleft = numpy.hstack([numpy.zeros((r.shape[0], bpp), numpy.int16), above[:, :-bpp]])
    p = left + above - upleft
    pa, pb, pc = abs(p - left), abs(p - above), abs(p - upleft)
    paeth = numpy.where((pa <= pb) & (pa <= pc), left, numpy.where(pb <= pc, above, upleft))
    out = [r, r - left, r - above, r - (left + above) // 2, r - paeth]
    return numpy.stack([(f & 0xFF).astype(numpy.uint8) for f in out])


def msad(f):
    return numpy.abs(f.astype(numpy.int8).astype(numpy.int32)).sum(axis=2)  # [5, h]


def entropy(f):
    k, h, n = f.shape
    out = numpy.zeros((k, h))
    for i in range(k):
        for y in range(h):
            c = numpy.bincount(f[i, y], minlength=256)
            c = c[c > 0] / n
            out[i, y] = -(c * numpy.log2(c)).sum()
    return out


def deflate(lines, filtered_rows):
    z = zlib.compressobj(7, zlib.DEFLATED, 15, 9, zlib.Z_FILTERED if filtered_rows else zlib.Z_DEFAULT_STRATEGY)
    return len(z.compress(lines) + z.flush())


def stream(f, choice):
    h = f.shape[1]
    chosen = f[choice, numpy.arange(h)]
    return numpy.hstack([choice.astype(numpy.uint8)[:, None], chosen]).tobytes()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--half", default="tune")
    ap.add_argument("--kinds")
    args = ap.parse_args()
    kinds = args.kinds.split(",") if args.kinds else None
    rules = ("none", "msad4", "msad5", "entropy5")
    print("| kind | picture | layout | " + " | ".join(rules) + " | " + " | ".join(f"{r} ÷ best" for r in rules) + " |")
    print("|" + "---|" * (3 + 2 * len(rules)))
    for kind, package, path, half, layout, im in picture_set.the_set(args.work, args.half):
        if (kinds and kind not in kinds) or layout == "1 bpp":
            continue
        a = numpy.asarray(im)
        bpp = 1 if a.ndim == 2 else a.shape[2]
        rows = a.reshape(a.shape[0], -1)
        f = filtered(rows, bpp)
        s = msad(f)
        four = s.copy()
        four[3] = numpy.iinfo(numpy.int32).max
        sizes = {
            "none": deflate(stream(f, numpy.zeros(rows.shape[0], int)), False),
            "msad4": deflate(stream(f, four.argmin(axis=0)), True),
            "msad5": deflate(stream(f, s.argmin(axis=0)), True),
            "entropy5": deflate(stream(f, entropy(f).argmin(axis=0)), True),
        }
        best = min(sizes.values())
        print(f"| {kind} | {os.path.basename(path)} | {layout} | " + " | ".join(str(sizes[r]) for r in rules) + " | " +
              " | ".join(f"{sizes[r] / best:.3f}" for r in rules) + " |", flush=True)


if __name__ == "__main__":
    main()
