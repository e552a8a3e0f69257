#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Bytes of the host's PNG writer against Pillow's default writer on every
grub picture of desktop-base (and its 256-pixel logo), as RGB and as grey:

    bench/png-study/artwork_sizes.py [BUILD_DIR]      (default build/native)

Prints one line per file and the totals; exits 1 when any file of ours is
larger than Pillow's.
"""
import glob
import io
import os
import subprocess
import sys
import tempfile

from PIL import Image

build = sys.argv[1] if len(sys.argv) > 1 else "build/native"
pictures = sorted(glob.glob("/usr/share/desktop-base/*/grub/*.png")) + \
    ["/usr/share/desktop-base/debian-logos/logo-256.png"]
with tempfile.TemporaryDirectory() as work:
    pillow, raws = {}, []
    for path in pictures:
        theme = path.split("/")[4].replace("-theme", "")
        rgb = Image.open(path).convert("RGB")
        for mode, bpp in (("RGB", 24), ("L", 8)):
            im = rgb.convert(mode)
            name = f"{theme}_{os.path.basename(path)[:-4]}-{im.width}x{im.height}-{bpp}"
            raw = os.path.join(work, name + ".raw")
            with open(raw, "wb") as f:
                f.write(im.tobytes())
            buf = io.BytesIO()
            im.save(buf, "PNG")
            pillow[name] = len(buf.getvalue())
            raws.append(raw)
    lines = subprocess.run([os.path.join(build, "bin", "tesmo"), "bench/png-study/encode_time.lua", "host"] + raws,
                           check=True, capture_output=True, text=True).stdout.splitlines()
ours_total = pillow_total = larger = 0
for line in lines:
    picture, size, bpp, _, nbytes, _ = line.split("\t")
    name = f"{picture}-{size}-{bpp}"
    ours, theirs = int(nbytes), pillow[name]
    ours_total += ours
    pillow_total += theirs
    larger += ours > theirs
    print(f"{name}\t{ours}\t{theirs}\t{ours / theirs:.3f}")
print(f"{len(lines)} files: ours {ours_total} bytes, Pillow {pillow_total}; ours larger on {larger}")
sys.exit(1 if larger else 0)
