# SPDX-License-Identifier: MIT
# The commands a Markdown page shows as runnable, one a line: the line it
# starts on, the exit status expected and the command, separated by tabs.
# A command is a line starting "$ " in a fenced block whose info string is
# "console"; a line ending in "\" goes on on the next, joined as the shell
# joins it; "  # exit N" at its end is the status expected (0 without).
#   awk -f scripts/docs-commands.awk PAGE.md
function finish() {
  if (command == "") return
  expected = 0
  if (match(command, /  # exit [0-9]+$/)) {
    expected = substr(command, RSTART + 9)
    command = substr(command, 1, RSTART - 1)
  }
  printf "%d\t%d\t%s\n", line, expected, command
  command = ""
}
# A fence closes at a line of as many backticks or more, and a block inside a longer fence is text.
fence == "" && match($0, /^[[:space:]]*```+/) {
  fence = substr($0, RSTART, RLENGTH); sub(/^[[:space:]]*/, "", fence)
  inside = $0 ~ /^[[:space:]]*```+console[[:space:]]*$/
  next
}
fence != "" && $0 ~ /^[[:space:]]*```+[[:space:]]*$/ && index($0, fence) {
  finish(); fence = ""; inside = 0
  next
}
!inside { next }
going_on { sub(/^[[:space:]]+/, ""); command = command " " $0 }
!going_on && /^[[:space:]]*\$ / { line = NR; command = $0; sub(/^[[:space:]]*\$ /, "", command) }
!going_on && !/^[[:space:]]*\$ / { next }
{
  going_on = command ~ /\\$/
  if (going_on) sub(/[[:space:]]*\\$/, "", command)
  else finish()
}
END { finish() }
