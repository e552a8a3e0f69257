#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release archives twice from the committed sources, in two build
# folders of different paths, the second later and under another umask, and
# checks that the two dist/ folders hold the same bytes. Exits 1 on any
# difference, naming the files that differ. One line a step; the output of
# both runs is in build/logs/check-release.log.
#
#   scripts/check-release.sh
#   TESMO_CHECK_DIR=dir   where both runs build (default build/release-check)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
check=$(realpath -m "${TESMO_CHECK_DIR:-build/release-check}")
rm -rf "$check"

step "building the archives, first run" env TESMO_RELEASE_BUILD="$check/a" TESMO_DIST="$check/dist-a" scripts/release.sh ||
  exit 1
step "building the archives, second run, in another folder and under umask 077" \
  sh -c 'umask 077 && exec env TESMO_RELEASE_BUILD="$1" TESMO_DIST="$2" scripts/release.sh' sh "$check/second/run" \
  "$check/dist-b" || exit 1

status=0
names=$( (cd "$check/dist-a" && ls; cd "$check/dist-b" && ls) | sort -u)
for name in $names; do
  if cmp -s "$check/dist-a/$name" "$check/dist-b/$name"; then
    echo "same bytes: $name"
  else
    echo "DIFFERS: $name" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-release: the two runs gave the same archives"
exit "$status"
