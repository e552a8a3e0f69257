#!/usr/bin/env bash
# Builds the project and decodes every bundled raw sample into a PNG picture
# under build/native/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
build_native

out=build/native/demo
mkdir -p "$out"
# samples.txt: a raw file and the decoder's options a line.
while read -r file options; do
  [ -n "$file" ] || continue
  # shellcheck disable=SC2086 # the options are meant to split into words
  build/native/bin/raw2png "examples/samples/$file" "$out/${file%.raw}.png" $options
done < examples/samples/samples.txt
echo "The pictures are in $(pwd)/$out"
