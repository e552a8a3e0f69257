#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the demo needs (the build tools, LuaJIT, zlib), builds the
# plug-in, the host and the tools (not the tests or benchmarks), and decodes
# every bundled raw sample into a PNG picture under build/native/demo/.
# One line a step; the steps' output is in build/logs/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${BUILD_PACKAGES[@]}"
build_native -DTESMO_TESTS=OFF -DTESMO_BENCH=OFF

out=build/native/demo
# samples.txt: a raw file and the decoder's options a line.
decode_samples() {
  rm -rf "$out"
  mkdir -p "$out"
  local file options
  while read -r file options; do
    [ -n "$file" ] || continue
    # shellcheck disable=SC2086 # the options are meant to split into words
    build/native/bin/raw2png "examples/samples/$file" "$out/${file%.raw}.png" $options
  done < examples/samples/samples.txt
}
samples=$(grep -c . examples/samples/samples.txt)
step "decoding $samples samples" decode_samples || exit 1
echo "The pictures are in $out/; raw2png, rawscan, the runner and the plug-in in build/native/bin/."
