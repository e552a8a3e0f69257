# SPDX-License-Identifier: MIT
# Sourced by the project's scripts: the Debian packages each needs, installed
# when missing, and steps that show one line each on the console while their
# output goes to a log.
#
# ensure_packages PKG...   installs each PKG not yet installed (PKG:i386 enables
#                          that architecture), without Recommends. Without root
#                          and without sudo: one line naming the missing packages
#                          and the command that installs them, exit 1, nothing touched.
# step TEXT COMMAND...     prints "TEXT…", runs COMMAND with its output in the
#                          log; on failure prints the log's path and its last lines
# test_step TEXT ARGS...   runs ctest ARGS as a step and prints CTest's summary; on
#                          failure, first the opening lines of each failed test's output
# output_to_log            from here on the script's output goes to the log, and
#                          descriptor 3 to the console
# build_native [-DX=Y...]  configures the native preset with those settings, builds it
# TESMO_JOBS               parallel build and test jobs (default: every core)
#
# The log is build/logs/SCRIPT.log (TESMO_LOG to change it), made at the first step.

TESMO_LOG=${TESMO_LOG:-build/logs/$(basename "$0" .sh).log}
TESMO_JOBS=${TESMO_JOBS:-$(nproc)}
_tesmo_script=$(basename "$0")

# What the demo builds: the plug-in, the host and the tools (zlib: the PNG writer's deflate).
BUILD_PACKAGES=(build-essential cmake pkg-config libluajit-5.1-dev zlib1g-dev)
# Real pictures the tests decode and compare: Debian's artwork and a set of icons.
# Without Recommends neither brings an init system, a display or a boot splash.
TEST_PICTURE_PACKAGES=(desktop-base tango-icon-theme)
# What the native test suite needs besides: GoogleTest, stb_image to read PNG back;
# help2man for the man pages, man and bash-completion to read and use what is installed.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libstb-dev libgtest-dev "${TEST_PICTURE_PACKAGES[@]}" help2man man-db
               bash-completion)
# The whole native build with its benchmarks, and valgrind, for the other scripts.
NATIVE_PACKAGES=("${TEST_PACKAGES[@]}" libbenchmark-dev valgrind)

_tesmo_log_ready() {
  if [ -z "${_tesmo_log_made:-}" ]; then
    mkdir -p "$(dirname "$TESMO_LOG")"
    : >"$TESMO_LOG"
    _tesmo_log_made=1
  fi
}

step() {
  local text=$1 status=0
  shift
  _tesmo_step_start "$text" "$text:" "$@"
  "$@" </dev/null >>"$TESMO_LOG" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$_tesmo_script: $text failed (exit $status); its output is in $TESMO_LOG, ending:" >&2
    tail -n 25 "$TESMO_LOG" | sed 's/^/    /' >&2
  fi
  return "$status"
}

# A step's line on the console (TEXT) and its heading in the log (the rest).
_tesmo_step_start() {
  _tesmo_log_ready
  printf '%s…\n' "$1"
  shift
  printf '\n=== %s\n' "$*" >>"$TESMO_LOG"
}

# The output of each failed test in CTest's output (--output-on-failure): its
# lines up to the next test's, without GoogleTest's progress lines or a Lua
# traceback; at most 10 lines a test, for the first 5 tests.
_tesmo_failed_tests() {
  awk -v logfile="$TESMO_LOG" '
    function close_test() {
      if (name != "" && shown >= 10 && more > 0) printf "      … %d more lines in %s\n", more, logfile
      name = ""
    }
    / Test +#[0-9]+: / && !/ Passed / {
      close_test()
      failed++
      if (failed > 5) next
      name = $0; sub(/^.* Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      printf "  %s:\n", name
      shown = 0; more = 0
      next
    }
    / Test +#[0-9]+: |^ +Start +[0-9]+: |tests passed, / { close_test(); next }
    name == "" { next }
    /^\[ *(RUN|OK|PASSED|-+|=+) *\]|^Note: Google Test filter|^Running main\(\) from|^Tesmo CPP acceleration module starting|^stack traceback:|^\t/ { next }
    /^\[  FAILED  \] [0-9]+ tests?, listed below|^ *[0-9]+ FAILED TESTS?$/ { next }
    /^[[:space:]]*$/ { next }
    { if (shown < 10) { print "      " $0; shown++ } else more++ }
    END {
      close_test()
      if (failed > 5) printf "  … and %d more failed tests, their output in %s\n", failed - 5, logfile
    }'
}

test_step() {
  local text=$1 status=0 out
  shift
  _tesmo_step_start "$text" "$text:" ctest "$@"
  out=$(mktemp)
  ctest --output-on-failure "$@" </dev/null >"$out" 2>&1 || status=$?
  cat "$out" >>"$TESMO_LOG"
  if [ "$status" -ne 0 ]; then
    echo "$_tesmo_script: $text failed (exit $status); the output is in $TESMO_LOG" >&2
    if grep -q 'tests passed, ' "$out"; then
      _tesmo_failed_tests <"$out" >&2
    else
      tail -n 25 "$out" | sed 's/^/    /' >&2
    fi
  fi
  sed -n '/tests passed, /,$p' "$out"
  rm -f "$out"
  return "$status"
}

output_to_log() {
  _tesmo_log_ready
  exec 3>&1 >>"$TESMO_LOG" 2>&1
}

# Installed in the package's own architecture or as "all"; name:i386 asks for i386.
_tesmo_installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -Eq "^($arch|all) ii"
}

_tesmo_has_i386() { dpkg --print-foreign-architectures | grep -qx i386; }

# Runs as root: directly, or through sudo, which may ask for a password here first.
_tesmo_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
_tesmo_can_be_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  command -v sudo >/dev/null 2>&1 || return 1
  sudo -n true 2>/dev/null && return 0
  [ -t 0 ] && sudo -v
}

ensure_packages() {
  local missing=() p add_i386=
  for p in "$@"; do
    _tesmo_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [[ " ${missing[*]}" == *:i386* ]] && ! _tesmo_has_i386 && add_i386=1

  local command="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
  [ -n "$add_i386" ] && command="dpkg --add-architecture i386 && $command"
  if ! _tesmo_can_be_root; then
    echo "$_tesmo_script: missing Debian packages: ${missing[*]}; as root, run: $command" >&2
    exit 1
  fi

  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)
  if [ -n "$add_i386" ]; then
    step "enabling the i386 architecture" _tesmo_root dpkg --add-architecture i386 || exit 1
  fi
  step "updating the package lists" _tesmo_root "${apt[@]}" update || exit 1
  # The count of what apt will install, the missing packages' dependencies included.
  local count
  count=$(apt-get -s -o DPkg::Lock::Timeout=600 install --no-install-recommends "${missing[@]}" 2>/dev/null |
          grep -c '^Inst ') || true
  step "installing ${count:-the} packages for ${missing[*]}" \
    _tesmo_root "${apt[@]}" install --no-install-recommends "${missing[@]}" || exit 1
}

# Configures the native preset (extra cache settings in the arguments) and builds it.
build_native() {
  step "configuring the native build" cmake --preset native "$@" || exit 1
  step "building" cmake --build --preset native -j "$TESMO_JOBS" || exit 1
}
