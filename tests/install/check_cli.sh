#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a command-line user meets in the tools component installed alone, run
# by the commands' names on PATH: each --help fits 80 columns and ends with
# its examples, each man page renders and is found by `man NAME`, and bash
# completes each command's options from the completion bash-completion finds
# in the prefix.
#
#   check_cli.sh BUILD OUT BINDIR MANDIR DATADIR
set -uo pipefail
build=$1 out=$2 bindir=$3 mandir=$4 datadir=$5
prefix=$out/prefix
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; }

rm -rf "$out"
mkdir -p "$out/elsewhere"
cmake --install "$build" --prefix "$prefix" --component tools >"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; exit 1; }
export PATH=$prefix/$bindir:/usr/bin:/bin
cd "$out/elsewhere" || exit 1
commands=(raw2png rawscan tesmo)

# --help: within 80 columns, its last section "Examples:" with two or three
# commands, each followed by what it does.
for command in "${commands[@]}"; do
  help=$("$command" --help) || fail "$command --help: exit $?"
  wide=$(awk 'length($0) > 80 { printf "%d columns: %s\n", length($0), $0 }' <<<"$help")
  [ -z "$wide" ] || fail "$command --help is wider than 80 columns:"$'\n'"$wide"
  examples=$(sed -n '/^Examples:$/,$p' <<<"$help" | tail -n +2)
  count=$(grep -Ec '^  (raw2png|rawscan|tesmo) ' <<<"$examples")
  others=$(grep -Evc '^  (raw2png|rawscan|tesmo) |^      [^ ]' <<<"$examples")
  if [ "$count" -lt 2 ] || [ "$count" -gt 3 ] || [ "$others" -ne 0 ]; then
    fail "$command --help does not end with two or three examples:"$'\n'"$examples"
  fi
done

# Man pages: rendered without a warning, with the sections help2man makes of
# --help, and found by name through PATH as man-db looks for them.
if [ ! -e "$build/man/raw2png.1" ]; then
  skip "the man pages (the build made none: no help2man, or a sanitizer build)"
elif ! command -v man >/dev/null; then
  skip "the man pages' rendering (man is not installed)"
else
  for command in "${commands[@]}"; do
    page=$prefix/$mandir/man1/$command.1
    text=$(MANWIDTH=80 LC_ALL=C man --warnings -l "$page" 2>"$out/man-warnings") ||
      fail "man -l $page: exit $?"
    [ ! -s "$out/man-warnings" ] || fail "man -l $page warns: $(cat "$out/man-warnings")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES; do
      grep -q "^$section\$" <<<"$text" || fail "man $command has no $section section"
    done
    grep -q "^ *$command \\[options\\]\\|^ *$command DUMP\\|^ *$command INPUT" <<<"$text" ||
      fail "man $command's synopsis is not its usage:"$'\n'"$text"
    found=$(man -w "$command" 2>&1)
    [ "$found" = "$page" ] || fail "man -w $command found \"$found\", not $page"
  done
fi

# Completion, loaded as bash-completion loads it for a command on PATH.
if [ ! -r /usr/share/bash-completion/bash_completion ]; then
  skip "the completion (bash-completion is not installed)"
else
  # typed COMMAND WORD...: the words typed, and what completes the last of them.
  # bash-completion looks in XDG_DATA_DIRS (by default /usr/local/share and
  # /usr/share) and in ~/.local/share: a prefix of the test's own is named.
  completed=$(env HOME="$out" XDG_DATA_DIRS="$prefix/$datadir" bash --norc --noprofile -c '
    . /usr/share/bash-completion/bash_completion
    typed() {
      local command=$1
      shift
      __load_completion "$command" || { echo "no completion for $command"; return; }
      COMP_WORDS=("$command" "$@")
      COMP_CWORD=$#
      COMP_LINE="$command $*"
      COMP_POINT=${#COMP_LINE}
      COMPREPLY=()
      local function
      function=$(complete -p "$command" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
      "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      echo "$command $*|${COMPREPLY[*]}"
    }
    : >LICENSE.txt
    typed raw2png --wi
    typed raw2png in.raw out.png --fl
    typed raw2png in.raw --width ""
    typed raw2png --width=
    typed raw2png LIC
    typed rawscan --s
    typed rawscan dump.raw --sheet LIC
    typed rawscan dump.raw -- --
    typed tesmo --entry ""
    typed tesmo --no
  ')
  expected="raw2png --wi|--width
raw2png in.raw out.png --fl|--flipx --flipy
raw2png in.raw --width |
raw2png --width=|
raw2png LIC|LICENSE.txt
rawscan --s|--segments --sheet
rawscan dump.raw --sheet LIC|LICENSE.txt
rawscan dump.raw -- --|
tesmo --entry |init_plugin luakor_init
tesmo --no|--no-plugin"
  [ "$completed" = "$expected" ] || fail "completion: got"$'\n'"$completed"$'\n'"expected"$'\n'"$expected"
  # Every option completion offers is one the command takes.
  for command in "${commands[@]}"; do
    options=$(bash --norc --noprofile -c ". /usr/share/bash-completion/bash_completion; _parse_help $command")
    for option in $options; do
      [ "$option" = -- ] && continue
      said=$("$command" "$option" </dev/null 2>&1)
      case $said in *"unknown option $option"*) fail "$command's --help lists $option, which it does not take" ;; esac
    done
  done
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "--help, man pages and completion of ${commands[*]}: as expected"
