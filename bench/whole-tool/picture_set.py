# SPDX-License-Identifier: MIT
"""The set of real pictures the whole-tool goals are measured on, and its halves.

Pictures of different kinds from Debian packages, each at its own size and
never tiled: photos, rendered wallpapers, flat artwork, screenshots, line art,
grey scans and game art. Each picture belongs to one half by a rule anyone can
re-run: the first byte of the SHA-256 of its path (as listed here), even for
the half the encoder was tuned on ("tune"), odd for the half it is reported
on ("report"). Pictures whose pixels equal another's (Debian's artwork has
copies under several names) are kept once, by their first path.

PACKAGES lists what bench/whole-tool/goals.sh installs; the data pictures of
scikit-image come from its package's archive, unpacked into the work folder
(the package itself, with its Python dependencies, is not installed).
"""
import glob
import hashlib
import os
import subprocess

from PIL import Image

PACKAGES = ["mate-backgrounds", "gnome-backgrounds", "sway-backgrounds", "desktop-base", "plymouth-themes",
            "gimp-help-en", "tuxpaint-data", "freeciv-data", "lincity-ng-data"]
SKIMAGE_PACKAGE = "python3-skimage"
SKIMAGE_DATA = "usr/lib/python3/dist-packages/skimage/data"

# (kind, package, glob or list of globs, how many of its largest pictures)
SOURCES = [
    ("photo", "mate-backgrounds", "/usr/share/backgrounds/mate/nature/*.jpg", 8),
    ("photo", "mate-backgrounds", "/usr/share/backgrounds/mate/abstract/*.jpg", 4),
    ("photo", "python3-skimage", "{sk}/{astronaut,coffee,chelsea,rocket,motorcycle_left,hubble_deep_field,retina}.*", 7),
    ("photo", "gimp-help-en", "/usr/share/gimp/2.0/help/en/images/tutorials/tone-mapping/*.jpg", 4),
    ("rendered wallpaper", "gnome-backgrounds", "/usr/share/backgrounds/gnome/*.webp", 12),
    ("rendered wallpaper", "gnome-backgrounds", "/usr/share/backgrounds/gnome/*.jpg", 4),
    ("flat artwork", "desktop-base", "/usr/share/desktop-base/*-theme/*/*.png", 10),
    ("flat artwork", "plymouth-themes", "/usr/share/plymouth/themes/*/*.png", 6),
    ("flat artwork", "sway-backgrounds", "/usr/share/backgrounds/sway/*.png", 4),
    ("flat artwork", "mate-backgrounds", "/usr/share/backgrounds/mate/desktop/*.png", 6),
    ("screenshot", "gimp-help-en", "/usr/share/gimp/2.0/help/en/images/{menus,preferences,dialogs,using}/**/*.png", 12),
    ("line art", "tuxpaint-data", "/usr/share/tuxpaint/starters/*.png", 8),
    ("line art", "python3-skimage", "{sk}/{horse,bw_text,checker_bilevel}.png", 3),
    ("grey scan", "python3-skimage", "{sk}/{page,text,camera,coins,moon,cell,microaneurysms,phantom}.png", 8),
    ("game art", "freeciv-data", "/usr/share/games/freeciv/*/*.png", 6),
    ("game art", "lincity-ng-data", "/usr/share/games/lincity-ng/images/*/*.png", 6),
]


def unpack_skimage(work):
    """The folder of scikit-image's data pictures, unpacked from its package's archive."""
    root = os.path.join(work, "skimage")
    data = os.path.join(root, SKIMAGE_DATA)
    if not os.path.isdir(data):
        os.makedirs(root, exist_ok=True)
        subprocess.run(["apt-get", "download", SKIMAGE_PACKAGE], cwd=root, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deb = [f for f in os.listdir(root) if f.endswith(".deb")][0]
        subprocess.run(["dpkg-deb", "-x", deb, "."], cwd=root, check=True)
    return data


def expand(pattern):
    """Brace lists, then a recursive glob."""
    if "{" in pattern:
        head, rest = pattern.split("{", 1)
        inner, tail = rest.split("}", 1)
        return [p for alt in inner.split(",") for p in expand(head + alt + tail)]
    return glob.glob(pattern, recursive=True)


def half_of(path):
    return "tune" if hashlib.sha256(path.encode()).digest()[0] % 2 == 0 else "report"


def natural(im):
    """The picture in the layout it holds: ("32 alpha", RGBA) with some transparency,
    ("1 bpp", L) for black and white, ("8 grey", L) for grey, else ("24 RGB", RGB)."""
    has_alpha = im.mode in ("RGBA", "LA", "PA") or (im.mode == "P" and "transparency" in im.info)
    if has_alpha:
        rgba = im.convert("RGBA")
        if rgba.getchannel("A").getextrema()[0] < 255:
            return "32 alpha", rgba
    rgb = im.convert("RGB")
    r, g, b = rgb.split()
    if r.tobytes() == g.tobytes() == b.tobytes():
        levels = {v for v, n in enumerate(r.histogram()) if n}
        return ("1 bpp" if levels <= {0, 255} else "8 grey"), r
    return "24 RGB", rgb


def the_set(work, half=None, limit_pixels=None):
    """[(kind, package, path, half, layout, picture)] in a fixed order."""
    sk = unpack_skimage(work)
    seen = set()
    out = []
    for kind, package, pattern, take in SOURCES:
        found = []
        for path in sorted(set(expand(pattern.replace("{sk}", sk)))):
            try:
                with Image.open(path) as im:
                    found.append((im.width * im.height, path))
            except OSError:
                continue
        found.sort(key=lambda t: (-t[0], t[1]))
        kept = 0
        for pixels, path in found:
            if kept == take:
                break
            if limit_pixels and pixels > limit_pixels:
                continue
            im = Image.open(path)
            im.load()
            digest = hashlib.sha256(im.tobytes()).digest()
            if digest in seen:
                continue
            seen.add(digest)
            kept += 1
            name = path.replace(sk, "skimage-data") if path.startswith(sk) else path
            h = half_of(name)
            if half and h != half:
                continue
            layout, picture = natural(im)
            out.append((kind, package, name, h, layout, picture))
    return out
