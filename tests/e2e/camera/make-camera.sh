#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the YUV files of tests/e2e/test_camera.lua: two real pictures
# written by ffmpeg as raw video in each YUV format (NAME.raw), beside
# ffmpeg's own accurate conversion of those bytes back to RGB (NAME.ref.png),
# and camera.txt, which lists them with the options that read them. Run
# once, by hand, as root: it installs ffmpeg, which the tests never need;
# what it makes is committed.
#
#   tests/e2e/camera/make-camera.sh
set -euo pipefail
cd "$(dirname "$0")"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends ffmpeg tango-icon-theme desktop-base >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f -- *.raw *.ref.png camera.txt

ffmpeg_quiet() { ffmpeg -hide_banner -loglevel error -y "$@"; }
ACCURATE=(-sws_flags accurate_rnd+full_chroma_int+bitexact)

# Four Tango icons side by side on grey, cut to an odd size (127 x 31):
# sharp coloured edges, where subsampled chroma differs most; and Debian's
# emerald artwork at 128 x 96: smooth shades.
icons=/usr/share/icons/Tango/32x32/apps
ffmpeg_quiet -f lavfi -i color=gray:s=128x32 -i $icons/internet-web-browser.png -i $icons/accessories-calculator.png \
    -i $icons/help-browser.png -i $icons/email.png -filter_complex \
    "[1][2][3][4]hstack=4[s];[0][s]overlay=format=rgb,crop=127:31:0:0" -frames:v 1 "$work/icons.png"
ffmpeg_quiet -i /usr/share/desktop-base/emerald-theme/grub/grub-4x3.png -vf scale=128:96:flags=area "$work/art.png"

# make NAME PICTURE W H FORMAT [MATRIX RANGE]: the raw bytes, the reference, a line of camera.txt.
make() {
  local name=$1 picture=$2 w=$3 h=$4 format=$5 matrix=${6:-} range=${7:-}
  local out=() in=() options="--pix-fmt $format"
  if [ -n "$matrix" ]; then
    out=(-vf "scale=out_color_matrix=$matrix:out_range=$range")
    in=(-vf "scale=in_color_matrix=$matrix:in_range=$range")
    options="$options --matrix ${matrix/bt470bg/bt601} --range ${range/tv/limited}"
    options=${options/--range pc/--range full}
  fi
  ffmpeg_quiet -i "$work/$picture.png" "${ACCURATE[@]}" "${out[@]}" -f rawvideo -pix_fmt "$format" "$name.raw"
  ffmpeg_quiet -f rawvideo -pix_fmt "$format" -s "${w}x$h" -i "$name.raw" "${ACCURATE[@]}" "${in[@]}" \
      -pix_fmt rgb24 "$name.ref.png"
  echo "$name.raw $w $h $options" >> camera.txt
}

for format in nv12 nv21 yuv420p yuv422p yuv444p yuyv422 uyvy422 yvyu422 p010le yuv420p10le; do
  make "$format-icons" icons 127 31 "$format"
  make "$format-art" art 128 96 "$format"
done
make yuv420p-icons-bt709-full icons 127 31 yuv420p bt709 pc
make nv12-art-bt2020 art 128 96 nv12 bt2020 tv
make yuv444p-icons-bt709 icons 127 31 yuv444p bt709 tv
