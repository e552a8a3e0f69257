#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every command the docs show as runnable and checks its exit status.
# Run from any folder, after scripts/demo.sh and scripts/test.sh.
#
#   scripts/check-docs.sh [PAGE.md...]     (default: README.md and docs/*.md)
#
# A runnable command is a line starting "$ " in a fenced block whose info
# string is "console"; a line ending in "\" goes on on the next one; the
# lines that follow a command are its output, shown and not compared. A
# command must exit 0, or N where it ends in "  # exit N". Each page runs in
# a scratch copy of its own of the clone (the files git knows or would add,
# and build/native), its commands in order from the top of the copy, with
# HOME a folder of the copy. One line a page; the commands and their output
# are in build/logs/check-docs.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh

pages=("$@")
[ ${#pages[@]} -gt 0 ] || pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  [ -f "$page" ] || { echo "check-docs: no page $page (pages are named from the top of the clone)" >&2; exit 2; }
done
[ -d build/native/bin ] || { echo "check-docs: no build/native/bin: run scripts/demo.sh and scripts/test.sh first" >&2; exit 2; }

# The page's commands: line, status expected and command, tab-separated.
commands_of() { awk -f scripts/docs-commands.awk "$1"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# copy_clone DIR: the clone as a user has it after the two commands.
copy_clone() {
  mkdir -p "$1/build" "$1/.home"
  local file
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [ ! -e "$file" ] || cp --parents -a "$file" "$1"
  done
  cp -a build/native "$1/build/"
}

# check_page PAGE: runs its commands; prints a line for the page, and one for each command that fails.
check_page() {
  local page=$1 copy=$scratch/${1//\//_} line expected command status failed=0 count=0
  commands_of "$page" >"$scratch/commands"
  if [ ! -s "$scratch/commands" ]; then
    echo "$page: no runnable commands"
    return 0
  fi
  copy_clone "$copy"
  while IFS=$'\t' read -r line expected command; do
    count=$((count + 1))
    printf '\n--- %s:%s (exit %s expected)\n$ %s\n' "$page" "$line" "$expected" "$command" >>"$TESMO_LOG"
    status=0
    (cd "$copy" && HOME=$copy/.home timeout 900 bash -c "$command") </dev/null >"$scratch/out" 2>&1 || status=$?
    cat "$scratch/out" >>"$TESMO_LOG"
    if [ "$status" != "$expected" ]; then
      failed=$((failed + 1))
      echo "  $page:$line: exit $status, expected $expected: $command" >&2
      tail -n 5 "$scratch/out" | sed 's/^/      /' >&2
    fi
  done <"$scratch/commands"
  rm -rf "$copy"
  if [ "$failed" -gt 0 ]; then
    echo "$page: $failed of $count commands did not exit as the page says" >&2
    return 1
  fi
  echo "$page: $count commands ran as written"
}

_tesmo_log_ready
status=0
for page in "${pages[@]}"; do
  check_page "$page" || status=1
done
[ "$status" -eq 0 ] || echo "check-docs: a command failed; the commands and their output are in $TESMO_LOG" >&2
exit "$status"
