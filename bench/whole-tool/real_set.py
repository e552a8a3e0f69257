#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Whole-process time, peak RSS and PNG bytes of the engine (rawlayout.convert,
what raw2png runs) against libvips, Pillow, ImageMagick and ffmpeg, on a set
of real, untiled pictures of different kinds, in several layouts.

    bench/whole-tool/real_set.py --tesmo build/native/bin/tesmo --work DIR [--runs 3]

Run by bench/whole-tool/real.sh, which installs the peers. Every file written
is decoded and compared with the input picture. Time is the median of the
runs (tools alternated within a round); RSS is the child's ru_maxrss.
"""
import argparse, glob, os, resource, statistics, subprocess, sys, time
from PIL import Image

WORK = "."
CONVERT, FFMPEG, PYTHON, VIPS = "/usr/bin/convert", "/usr/bin/ffmpeg", "/usr/bin/python3", "/usr/bin/vips"
PILLOW = ("import sys\nfrom PIL import Image\nmode, raw, w, h, stride, src, dst = sys.argv[1:]\n"
          "data = open(src, 'rb').read()\n"
          "Image.frombuffer(mode, (int(w), int(h)), data, 'raw', raw, int(stride), 1).save(dst)\n")


def the_set():
    """(kind, name, picture as RGB or RGBA): real pictures at their own size, or a 4096 crop."""
    out = []
    def add(kind, path, crop=None, mode="RGB"):
        if not os.path.exists(path):
            return
        im = Image.open(path).convert(mode)
        if crop:
            im = im.crop((0, 0, min(crop, im.width), min(crop, im.height)))
        out.append((kind, os.path.basename(path).rsplit(".", 1)[0] + (f"@{crop}" if crop else ""), im))
    mate = "/usr/share/backgrounds/mate"
    add("photo", f"{mate}/nature/Dune.jpg")
    add("photo", f"{mate}/nature/LadyBird.jpg")
    add("photo", f"{mate}/abstract/Elephants_5640x3172.jpg", crop=1024)
    add("photo", f"{mate}/abstract/Elephants_5640x3172.jpg", crop=3172)
    add("flat artwork", "/usr/share/desktop-base/joy-theme/grub/grub-16x9.png")
    add("flat artwork", "/usr/share/desktop-base/emerald-theme/grub/grub-16x9.png")
    add("flat artwork", f"{mate}/desktop/Stripes.png")
    add("flat artwork", f"{mate}/abstract/Arc-Colors-Transparent-Wallpaper.png")
    shots = sorted(glob.glob("/usr/share/gimp/2.0/help/en/images/**/*.png", recursive=True), key=os.path.getsize)
    for path in shots[-2:]:
        add("screenshot", path)
    return out


def derived(kind_name_im):
    """Line art and grey scans made from the set's own pictures (said so in the table)."""
    out = []
    for kind, name, im in kind_name_im:
        if kind == "flat artwork" and name.startswith("grub"):
            out.append(("line art (threshold)", name, im.convert("L").point(lambda v: 255 if v > 96 else 0).convert("RGB")))
        if kind == "photo" and "Elephants" not in name:
            out.append(("grey scan (photo's luma)", name, im.convert("L").convert("RGB")))
    return out


def run(argv, stdin=None):
    """Wall time and peak RSS (KiB, by GNU time: a child forked from this process
    would count this process's pages until its exec)."""
    rss_file = os.path.join(WORK, "rss.txt")
    start = time.perf_counter()
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, stdin=f,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}\n{done.stderr.decode(errors='replace')}")
    return elapsed, int(open(rss_file).read().split()[-1])


def layouts(im):
    """(layout name, raw bytes, w, h, expected image, per-tool argv builders)."""
    w, h = im.size
    rgb = im.convert("RGB")
    grey = rgb.convert("L")
    rgba = im.convert("RGBA")
    bgr = bytes(rgb.tobytes("raw", "BGR"))
    return [
        ("24 RGB", rgb.tobytes(), 24, rgb, {}),
        ("8 grey", grey.tobytes(), 8, grey, {}),
        ("32 alpha", rgba.tobytes(), 32, rgba, {"alpha": "true"}),
        ("24 bgr", bgr, 24, rgb, {"bgr": "true"}),
    ]


def commands(tesmo, script, name, bpp, opts, w, h, src, work):
    out = {t: os.path.join(work, f"{t}.png") for t in ("raw2png", "vips", "pillow", "imagemagick", "ffmpeg")}
    alpha, bgr = "alpha" in opts, "bgr" in opts
    cmds = {"raw2png": [tesmo, "-v", "-1", script, src, out["raw2png"], str(w), str(h), str(bpp)] +
                       [f"{k}={v}" for k, v in opts.items()]}
    if not bgr:
        cmds["vips"] = [VIPS, "rawload", src, out["vips"], str(w), str(h), str(bpp // 8)]
    mode, raw, size = {24: ("RGB", "BGR" if bgr else "RGB", 3), 8: ("L", "L", 1), 32: ("RGBA", "RGBA", 4)}[bpp]
    cmds["pillow"] = [PYTHON, "-c", PILLOW, mode, raw, str(w), str(h), str(w * size), src, out["pillow"]]
    magick = {24: "bgr" if bgr else "rgb", 8: "gray", 32: "rgba"}[bpp]
    cmds["imagemagick"] = [CONVERT, "-size", f"{w}x{h}", "-depth", "8", f"{magick}:{src}", out["imagemagick"]]
    pix = {24: "bgr24" if bgr else "rgb24", 8: "gray", 32: "rgba"}[bpp]
    cmds["ffmpeg"] = [FFMPEG, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix, "-s", f"{w}x{h}", "-i", src,
                      "-frames:v", "1", out["ffmpeg"]]
    return cmds, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tesmo", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    global WORK
    WORK = args.work
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "convert.lua")
    os.makedirs(args.work, exist_ok=True)
    tools = ("raw2png", "vips", "pillow", "imagemagick", "ffmpeg")
    print("| kind | picture | size | layout | " + " | ".join(f"{t} s" for t in tools) + " | " +
          " | ".join(f"{t} MiB" for t in tools) + " | " + " | ".join(f"{t} bytes" for t in tools) +
          " | time ÷ fastest peer | bytes ÷ smallest peer |")
    print("|" + "---|" * (4 + 3 * len(tools) + 2))
    pictures = the_set()
    for kind, name, im in pictures + derived(pictures):
        w, h = im.size
        for lname, data, bpp, expected, opts in layouts(im):
            if kind.startswith(("line", "grey")) and bpp != 8:
                continue
            src = os.path.join(args.work, "in.raw")
            with open(src, "wb") as f:
                f.write(data)
            cmds, outs = commands(args.tesmo, script, name, bpp, opts, w, h, src, args.work)
            times = {t: [] for t in cmds}
            rss = {t: 0 for t in cmds}
            for r in range(args.runs + 1):
                for t, argv in cmds.items():
                    el, mx = run(argv)
                    if r:
                        times[t].append(el)
                        rss[t] = max(rss[t], mx)
            size = {}
            for t, path in outs.items():
                if t not in cmds:
                    continue
                got = Image.open(path).convert(expected.mode)
                if got.tobytes() != expected.tobytes():
                    sys.exit(f"{t} wrote a different picture for {name} {lname}")
                size[t] = os.path.getsize(path)
            med = {t: statistics.median(v) for t, v in times.items()}
            peers = [t for t in cmds if t != "raw2png"]
            cells = [kind, name, f"{w}x{h}", lname]
            cells += [f"{med[t]:.3f}" if t in med else "–" for t in tools]
            cells += [f"{rss[t] / 1024:.0f}" if t in rss else "–" for t in tools]
            cells += [str(size[t]) if t in size else "–" for t in tools]
            cells.append(f"{med['raw2png'] / min(med[t] for t in peers):.2f}")
            cells.append(f"{size['raw2png'] / min(size[t] for t in peers):.3f}")
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
