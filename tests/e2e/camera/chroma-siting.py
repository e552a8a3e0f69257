#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Measures where ffmpeg's accurate conversion to RGB (the reference of
# test_camera.lua) puts each chroma sample of a YUV picture, and the filter it
# reads them with: one raised U sample on a grey field, converted by ffmpeg,
# leaves a blob in the blue channel whose centroid is the sample's place and
# whose profile is the filter. Prints, per format, size and siting, the
# largest distance of an inner sample's centroid from where raw2png sites it
# (i r + s (r - 1), r = luma samples / chroma samples, s 1/2 in the middle of
# those it covers, 0 on the first), and the default siting's filter profile.
# Needs ffmpeg; run by hand, as make-camera.sh is.
#
#   tests/e2e/camera/chroma-siting.py
import subprocess

ACCURATE = ["-sws_flags", "accurate_rnd+full_chroma_int+bitexact"]
# ffmpeg's name, chroma subsampling (x, y), layout of the samples.
FORMATS = [("yuv420p", 2, 2, "planar"), ("nv12", 2, 2, "semi"), ("yuv422p", 2, 1, "planar"),
           ("yuyv422", 2, 1, "packed"), ("p010le", 2, 2, "semi16")]
# Our sitings as ffmpeg's source chroma positions (in 1/256 of a luma sample); None: ffmpeg's default.
SITINGS = [("default", None, (0.5, 0.5)), ("left", (0, 128), (0, 0.5)), ("topleft", (0, 0), (0, 0))]


def blue(fmt, w, h, u_at, position):
    sx, sy, kind = next((a, b, k) for n, a, b, k in FORMATS if n == fmt)
    cw, ch = -(-w // sx), -(-h // sy)
    u = [128] * (cw * ch)
    if u_at is not None:
        u[u_at[1] * cw + u_at[0]] += 80
    if kind == "planar":
        data = bytes([128] * (w * h) + u + [128] * (cw * ch))
    elif kind == "semi":
        data = bytes([128] * (w * h) + [s for c in u for s in (c, 128)])
    elif kind == "semi16":
        data = b"".join((v << 8).to_bytes(2, "little") for v in [128] * (w * h) + [s for c in u for s in (c, 128)])
    else:
        data = bytes(s for r in range(h) for i in range(cw) for s in (128, u[r * cw + i], 128, 128))
    scale = []
    if position:
        v = position[1] if sy > 1 else 0
        scale = ["-vf", "scale=in_h_chr_pos=%d:in_v_chr_pos=%d" % (position[0], v)]
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", fmt,
                          "-s", "%dx%d" % (w, h), "-i", "-"] + ACCURATE + scale +
                         ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"], input=data, capture_output=True, check=True).stdout
    return [[out[3 * (y * w + x) + 2] for x in range(w)] for y in range(h)]


def worst_offset(fmt, w, h, position, s):
    sx, sy = next((a, b) for n, a, b, _ in FORMATS if n == fmt)
    cw, ch = -(-w // sx), -(-h // sy)
    grey = blue(fmt, w, h, None, position)
    worst = 0.0
    for axis, m, n, sub, site in ((0, cw, w, sx, s[0]), (1, ch, h, sy, s[1])):
        if sub == 1:
            continue
        r = n / m
        for i in range(2, m - 2):  # inner samples: the filter is not cut by an edge
            at = (i, ch // 2) if axis == 0 else (cw // 2, i)
            b = blue(fmt, w, h, at, position)
            d = [[b[y][x] - grey[y][x] for x in range(w)] for y in range(h)]
            line = [sum(d[y][x] for y in range(h)) for x in range(w)] if axis == 0 else [sum(row) for row in d]
            centroid = sum(k * v for k, v in enumerate(line)) / sum(line)
            worst = max(worst, abs(centroid - (i * r + site * (r - 1))))
    return worst


for fmt, *_ in FORMATS:
    for w, h in ((24, 20), (23, 19)):
        print(fmt, "%dx%d" % (w, h), " ".join("%s %.2f" % (name, worst_offset(fmt, w, h, position, s))
                                            for name, position, s in SITINGS))
row = blue("yuv422p", 24, 1, (6, 0), None)[0]
peak = max(row)
print("filter, yuv422p at 24 x 1 (default siting): the blob's profile from its peak",
      " ".join("%.3f" % ((v - row[0]) / (peak - row[0])) for v in row[8:17]))
