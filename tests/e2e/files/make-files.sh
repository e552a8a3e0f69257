#!/usr/bin/env bash
# Makes the files of tests/e2e/test_files.lua: small pictures written by
# ImageMagick, netpbm, ffmpeg and Pillow in their own formats, each beside
# that program's own decoding of it as a PNG (FILE.ref.png), and files.txt,
# which lists them and says how the headerless ones (ffmpeg's raw video, a
# framebuffer dump) were written. The test reads every other file's layout
# from its header. Run once, by hand, as root: it installs the four programs, which
# the README's commands never do; what it makes is committed.
#
#   tests/e2e/files/make-files.sh            every file
#   tests/e2e/files/make-files.sh layouts    the files of palettes, tiles, gaps, columns and planes (layouts.txt)
set -euo pipefail
cd "$(dirname "$0")"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends imagemagick netpbm ffmpeg python3-pil tango-icon-theme \
    console-setup-linux >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Files of palettes, tiles, gaps, columns and planes. With a colour table,
# by ImageMagick and Pillow: BMP at 1, 4 and 8 bits, colour-mapped TGA, an
# ICO entry; two console fonts, whose sheet of glyphs Pillow draws from each
# one's header; netpbm's ILBM (bit planes by rows), read back by ilbmtoppm;
# ffmpeg's YUV4MPEG frames (a 6-byte header before each), its reference
# the frames stacked by ffmpeg's tile filter; and a picture ffmpeg wrote
# turned (its columns as rows), read back and turned by ffmpeg. Their list:
# layouts.txt.
layouts() {
    rm -f -- lay-* layouts.txt
    convert rose: "$work/rose.png"
    convert "$work/rose.png" -colors 2 -type Palette -compress none BMP3:lay-im-rose-1.bmp
    convert "$work/rose.png" -colors 16 -type Palette -compress none BMP3:lay-im-rose-4.bmp
    convert "$work/rose.png" -colors 200 -type Palette -compress none BMP3:lay-im-rose-8.bmp
    convert "$work/rose.png" -colors 64 -type Palette lay-im-rose-map.tga
    convert "$work/rose.png" -colors 16 -type Palette lay-im-rose.ico
    for f in lay-im-*; do convert "$f" -auto-orient -define png:exclude-chunks=date,time "PNG:$f.ref.png"; done
    zcat /usr/share/consolefonts/Lat15-Fixed16.psf.gz >lay-Lat15-Fixed16.psf
    zcat /usr/share/consolefonts/Lat15-Terminus20x10.psf.gz >lay-Lat15-Terminus20x10.psf
    /usr/bin/python3 - "$work" <<'EOF'
import struct, sys
from PIL import Image
rose = Image.open(sys.argv[1] + "/rose.png").convert("RGB")
rose.quantize(16).save("lay-pil-rose-8.bmp")
rose.convert("1").save("lay-pil-rose-1.bmp")
rose.quantize(200).save("lay-pil-rose-map.tga", compression=None)
# 64 wide: Pillow writes an ICO mask's rows unpadded and reads them padded to 4 bytes.
rose.crop((0, 0, 64, 46)).quantize(16).save("lay-pil-rose.ico", sizes=[(64, 46)], bitmap_format="bmp")
for name in ("lay-pil-rose-8.bmp", "lay-pil-rose-1.bmp", "lay-pil-rose-map.tga", "lay-pil-rose.ico"):
    Image.open(name).save(name + ".ref.png")
# A font's glyphs, 16 a row, each as its header sizes it (rows padded to a byte).
for name in ("lay-Lat15-Fixed16.psf", "lay-Lat15-Terminus20x10.psf"):
    data = open(name, "rb").read()
    if data[:2] == b"\x36\x04":
        count, height, width, header = 512 if data[2] & 1 else 256, data[3], 8, 4
    else:
        header, _, count, _, height, width = struct.unpack("<6I", data[8:32])
    row = (width + 7) // 8
    sheet = Image.new("1", (16 * 8 * row, count // 16 * height))
    for i in range(count):
        at = header + i * row * height
        glyph = Image.frombytes("1", (8 * row, height), data[at:at + row * height])
        sheet.paste(glyph, (i % 16 * 8 * row, i // 16 * height))
    sheet.save(name + ".ref.png")
EOF
    pngtopam "$work/rose.png" | pnmquant 16 2>/dev/null | ppmtoilbm -nocompress >lay-np-rose.ilbm 2>/dev/null
    ilbmtoppm lay-np-rose.ilbm 2>/dev/null | pnmtopng >lay-np-rose.ilbm.ref.png 2>/dev/null
    ffmpeg -hide_banner -loglevel error -y -loop 1 -i "$work/rose.png" -frames:v 4 -vf "crop=60:40:'n*3':'n*2'" \
        -pix_fmt gray -f yuv4mpegpipe lay-ff-rose.y4m
    ffmpeg -hide_banner -loglevel error -y -i lay-ff-rose.y4m -vf tile=1x4 -frames:v 1 lay-ff-rose.y4m.ref.png
    for f in lay-*; do
        case $f in *.ref.png) ;; *) echo "$f" >>layouts.txt ;; esac
    done
    ffmpeg -hide_banner -loglevel error -y -i "$work/rose.png" -vf transpose=0 -pix_fmt gray -f rawvideo \
        lay-ff-rose-columns.raw
    ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt gray -s 46x70 -i lay-ff-rose-columns.raw \
        -vf transpose=0 -frames:v 1 lay-ff-rose-columns.raw.ref.png
    echo "lay-ff-rose-columns.raw gray 70 46 columns" >>layouts.txt
}
if [ "${1:-}" = layouts ]; then
    layouts
    exit
fi
rm -f -- im-* np-* pil-* ff-* files.txt
layouts

# Two real pictures, neither as wide as a multiple of 4 or 8: ImageMagick's
# own photograph (70 x 46) and a Tango icon with its alpha, cut to 29 x 27.
convert rose: "$work/rose.png"
convert /usr/share/icons/Tango/32x32/apps/internet-web-browser.png -crop 29x27+1+2 +repage "$work/icon.png"

ffmpeg_quiet() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# ImageMagick: BMP at 1 (dithered, and a drawing on white whose palette
# starts with white), 16 (RGB565, RGB555, ARGB1555), 24 and 32 bits; TGA
# at 24 and 32 bits. Its own decoding is the reference.
convert "$work/rose.png" -colorspace gray -ordered-dither o4x4 -type bilevel BMP3:im-rose-1.bmp
convert -size 37x29 xc:white -fill black -draw "circle 18,14 18,3" -draw "rectangle 2,2 9,26" \
    -type bilevel BMP3:im-drawing-1.bmp
convert "$work/rose.png" -define bmp:subtype=RGB565 im-rose-565.bmp
convert "$work/rose.png" -define bmp:subtype=RGB555 im-rose-555.bmp
convert "$work/icon.png" -define bmp:subtype=ARGB1555 im-icon-1555.bmp
convert "$work/rose.png" BMP3:im-rose-24.bmp
convert "$work/icon.png" BMP:im-icon-32.bmp
convert "$work/rose.png" -compress none im-rose-24.tga
convert "$work/icon.png" -compress none im-icon-32.tga
# ImageMagick 6 writes a TGA's rows top first under a header that says bottom
# first, and reads them back as they lie, keeping the header's word apart as
# an orientation: its decoding that honours the header (-auto-orient, a no-op
# for BMP) is the reference, as the header is what raw2png's options follow.
# It reads a 1-bit alpha as 128 where the bit is set: the reference takes
# that alpha whole (255), as other readers of the layout do.
for f in im-*; do convert "$f" -auto-orient -define png:exclude-chunks=date,time "PNG:$f.ref.png"; done
convert im-icon-1555.bmp -channel A -threshold 0 +channel -define png:exclude-chunks=date,time PNG:im-icon-1555.bmp.ref.png

# netpbm: PGM at 8 and 16 bits, PPM, PBM; pnmtopng is its own decoding.
pngtopam "$work/rose.png" | ppmtopgm >np-rose-8.pgm
pamdepth 65535 np-rose-8.pgm | pamfunc -multiplier=0.9 >np-rose-16.pgm
pngtopam "$work/icon.png" | pamtopnm >np-icon.ppm
pngtopam "$work/rose.png" | ppmtopgm | pamditherbw -threshold | pamtopnm >np-rose.pbm
pngtopam "$work/icon.png" | ppmtopgm | pamditherbw -fs -randomseed=1 | pamtopnm >np-icon.pbm
for f in np-*; do pnmtopng "$f" >"$f.ref.png" 2>/dev/null; done

# ffmpeg: raw video frames in seven pixel formats, and framebuffer dumps
# with a pitch (rows padded past the picture), each decoded by ffmpeg
# itself from the raw bytes.
: >files.txt
raw() { # picture name pix_fmt [padded width]
    local picture=$1 name=$2 format=$3 padded=${4:-}
    local width height
    read -r width height < <(identify -format "%w %h\n" "$work/$picture.png")
    if [ -n "$padded" ]; then
        ffmpeg_quiet -i "$work/$picture.png" -vf "pad=$padded:$height:0:0:black" -pix_fmt "$format" -f rawvideo "$name.raw"
        ffmpeg_quiet -f rawvideo -pix_fmt "$format" -s "${padded}x$height" -i "$name.raw" -vf "crop=$width:$height:0:0" \
            -frames:v 1 "$name.raw.ref.png"
        echo "$name.raw $format $width $height $(( $(stat -c %s "$name.raw") / height ))" >>files.txt
    else
        ffmpeg_quiet -i "$work/$picture.png" -pix_fmt "$format" -f rawvideo "$name.raw"
        ffmpeg_quiet -f rawvideo -pix_fmt "$format" -s "${width}x$height" -i "$name.raw" -frames:v 1 "$name.raw.ref.png"
        echo "$name.raw $format $width $height" >>files.txt
    fi
}
for format in gray gray16le rgb24 bgr0 rgb565le rgb555le monow; do raw rose "ff-rose-$format" "$format"; done
for format in gray16le rgb565le monow; do raw icon "ff-icon-$format" "$format"; done
raw rose ff-rose-fb-bgr0 bgr0 80
raw icon ff-icon-fb-rgb565le rgb565le 40

# Pillow: BMP at 1 bit, TGA at 32 bits top row first and at 24 bits bottom
# row first; Pillow's decoding is the reference.
/usr/bin/python3 - "$work" <<'EOF'
import sys
from PIL import Image
work = sys.argv[1]
rose, icon = Image.open(work + "/rose.png"), Image.open(work + "/icon.png").convert("RGBA")
rose.convert("1").save("pil-rose-1.bmp")
icon.save("pil-icon-32.tga", orientation=1, compression=None)
rose.convert("RGB").save("pil-rose-24.tga", orientation=-1, compression=None)
for name in ("pil-rose-1.bmp", "pil-icon-32.tga", "pil-rose-24.tga"):
    Image.open(name).save(name + ".ref.png")
EOF

for f in im-* np-* pil-*; do
    case $f in *.ref.png) ;; *) echo "$f" >>files.txt ;; esac
done
ls -l
