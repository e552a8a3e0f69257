#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""raw2png's YUV and Bayer formats against ffmpeg's and libvips' commands,
as a user runs them.

    bench/camera.py [--raw2png build/native/bin/raw2png] [--work DIR] [--runs 5]
                    [--picture PNG] [--cores 4-6] [--parts speed,memory]

speed   a real picture made 4096 x 4096 and written by ffmpeg as yuv420p, and
        that frame repacked as nv12: median wall time of --runs rounds of
        raw2png --pix-fmt and of ffmpeg -f rawvideo to PNG, alternated; their
        ratio (goal: at most 0.8)
memory  16384 x 16384 (the 4096 frame repeated, beyond ffmpeg's size
        limit): peak RSS (GNU time's %M) of raw2png in nv12, nv12 --luma and
        bayer_rggb8, and of vips rawload on the same grey plane (goal: at
        most libvips')
Every run is pinned to --cores with taskset.
"""
import argparse
import os
import statistics
import subprocess
import time

PICTURE = "/usr/share/desktop-base/emerald-theme/grub/grub-4x3.png"


def run(command, cores):
    subprocess.run(["taskset", "-c", cores] + command, check=True, stdout=subprocess.DEVNULL)


def timed(command, cores):
    start = time.perf_counter()
    run(command, cores)
    return time.perf_counter() - start


def peak(command, cores):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "taskset", "-c", cores] + command, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--raw2png", default="build/native/bin/raw2png")
    p.add_argument("--work", default="build/bench-camera")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--picture", default=PICTURE)
    p.add_argument("--cores", default="4-6")
    p.add_argument("--parts", default="speed,memory")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ffmpeg = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    # nv12 repacked from the yuv420p frame, so that both hold the same samples: swscale's own
    # RGB to nv12 rounds the chroma otherwise (V differed on half the samples, and deflated smaller).
    raws = {fmt: os.path.join(a.work, fmt + ".raw") for fmt in ("yuv420p", "nv12")}
    subprocess.run(ffmpeg + ["-i", a.picture, "-vf", "scale=4096:4096", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                             raws["yuv420p"]], check=True)
    subprocess.run(ffmpeg + ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "4096x4096", "-i", raws["yuv420p"],
                             "-f", "rawvideo", "-pix_fmt", "nv12", raws["nv12"]], check=True)
    out = os.path.join(a.work, "out.png")
    if "speed" in a.parts:
        print("| 4096² | raw2png s | ffmpeg s | ratio |\n|---|---|---|---|")
        for fmt, raw in raws.items():
            ours = [a.raw2png, raw, out, "--width", "4096", "--height", "4096", "--pix-fmt", fmt, "--quiet"]
            theirs = ffmpeg + ["-f", "rawvideo", "-pix_fmt", fmt, "-s", "4096x4096", "-i", raw, out]
            mine, other = [], []
            for _ in range(a.runs):
                mine.append(timed(ours, a.cores))
                other.append(timed(theirs, a.cores))
            m, o = statistics.median(mine), statistics.median(other)
            print(f"| {fmt} | {m:.3f} | {o:.3f} | {m / o:.2f} |")
    if "memory" in a.parts:
        big, grey = os.path.join(a.work, "big.raw"), os.path.join(a.work, "grey.raw")
        with open(raws["nv12"], "rb") as f:
            frame = f.read()
        luma, chroma = frame[:4096 * 4096], frame[4096 * 4096:]
        with open(big, "wb") as f:
            for r in range(16384):
                f.write(luma[(r % 4096) * 4096:(r % 4096 + 1) * 4096] * 4)
            for r in range(8192):
                f.write(chroma[(r % 2048) * 4096:(r % 2048 + 1) * 4096] * 4)
        with open(big, "rb") as f, open(grey, "wb") as g:
            g.write(f.read(16384 * 16384))
        size = ["--width", "16384", "--height", "16384", "--quiet"]
        print("| 16384² | peak RSS MB |\n|---|---|")
        for name, command in [
                ("raw2png nv12", [a.raw2png, big, out, "--pix-fmt", "nv12"] + size),
                ("raw2png nv12 --luma", [a.raw2png, big, out, "--pix-fmt", "nv12", "--luma"] + size),
                ("raw2png bayer_rggb8", [a.raw2png, grey, out, "--pix-fmt", "bayer_rggb8"] + size),
                ("vips rawload, the grey plane", ["vips", "rawload", grey, out, "16384", "16384", "1"])]:
            print(f"| {name} | {peak(command, a.cores):.1f} |")
        os.remove(big)
        os.remove(grey)


if __name__ == "__main__":
    main()
