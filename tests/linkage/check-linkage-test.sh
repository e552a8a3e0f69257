#!/usr/bin/env bash
# The linkage check against a linked Mac OS X dylib made from the facts of a
# real link (linked-dylib.txt): it passes as linked, and each planted fault
# fails it with one message naming the symbol. Given a folder holding the
# Mac OS X object (bin/tesmocpp.o), also holds that object to the dylib's
# lists: the same imports less the linker's own, the same exports.
#
#   tests/linkage/check-linkage-test.sh [MACOS_OBJECT_BUILD_DIR]
#
# Exit status 77 (skipped) without LLVM's yaml2obj, llvm-nm and llvm-objdump.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
facts=$here/linked-dylib.txt

for tool in yaml2obj llvm-nm llvm-objdump c++filt; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (apt-get install llvm)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_check NAME EDIT: the check on a dylib made from the facts edited by
# the sed script EDIT; its output in $work/NAME.out, its status returned.
run_check() {
    local name=$1 edit=$2
    mkdir -p "$work/$name/bin"
    sed -e "$edit" "$facts" >"$work/$name/facts.txt"
    "$here/make-dylib.sh" "$work/$name/facts.txt" "$work/$name/bin/tesmocpp.dylib" || return 99
    "$top/scripts/check-linkage.sh" "$work/$name" >"$work/$name.out" 2>&1
}

if run_check as-linked ''; then
    echo "ok: the linked dylib passes"
else
    echo "FAIL: the linked dylib does not pass:"; cat "$work/as-linked.out"; failures=$((failures + 1))
fi

# Each planted fault: its name, the sed script that plants it, and what the
# one failure it causes must say.
while IFS='|' read -r name edit message; do
    [ -n "$name" ] || continue
    run_check "$name" "$edit"
    status=$?
    found=$(grep 'FAIL:' "$work/$name.out")
    if [ $status -eq 1 ] && [ "$(grep -c . <<<"$found")" -eq 1 ] && grep -qF -- "$message" <<<"$found"; then
        echo "ok: $name: $found"
    else
        echo "FAIL: $name: expected status 1 and one failure saying \"$message\", got status $status:"
        cat "$work/$name.out"
        failures=$((failures + 1))
    fi
done <<'EOF_FAULTS'
foreign import|$a import 1 __ZTI10FileHandle|imports _ZTI10FileHandle (typeinfo for FileHandle) from lua-vormet: not part of the host's interface on Mac OS X
an ELF linker's name on Mac OS X|$a import 5 ___cxa_finalize|imports __cxa_finalize from libSystem: not part of the host's interface on Mac OS X
import bound to the wrong library|s/^import 1 _lua_tonumber$/import 2 _lua_tonumber/|imports lua_tonumber from luaqin, where it belongs to lua-vormet
C runtime bound to the C++ one|s/^import 5 ___bzero$/import 4 ___bzero/|imports __bzero from libstdc++, where it belongs to libSystem
extra export|$a export __TEXT,__text strong __ZN3Lua6recastI6HandleEEPT_i|exports _ZN3Lua6recastI6HandleEEPT_i (Handle* Lua::recast<Handle>(int)), which is not on the list
missing export|/ __ZTSP6Handle$/d|does not export _ZTSP6Handle (typeinfo name for Handle*)
C2 where C1 is in the contract|s/__ZN6StringC1Ei$/__ZN6StringC2Ei/|imports _ZN6StringC2Ei (String::String(int)) from lua-vormet: not part of the host's interface on Mac OS X
D2 where D1 is in the contract|s/__ZN16GeneralExceptionD1Ev$/__ZN16GeneralExceptionD2Ev/|imports _ZN16GeneralExceptionD2Ev (GeneralException::~GeneralException()) from lua-vormet
EOF_FAULTS

# The object's lists against the dylib's: what the link adds is ld64's lazy
# binder, what it drops are private externs and automatically hidden names.
if [ $# -gt 0 ]; then
    object=$1/bin/tesmocpp.o
    symbols=$(llvm-nm -m "$object")
    same() {
        if [ "$2" = "$3" ]; then echo "ok: the object's $1 are the linked dylib's"
        else echo "FAIL: the object's $1 differ from the linked dylib's:"; diff <(echo "$2") <(echo "$3"); failures=$((failures + 1)); fi
    }
    same imports "$(awk '$1 == "import" && $3 != "dyld_stub_binder" { print $3 }' "$facts" | sort)" \
                 "$(grep '(undefined)' <<<"$symbols" | awk '{ print $NF }' | sort)"
    same exports "$(awk '$1 == "export" { print $4 }' "$facts" | sort)" \
                 "$(grep -v '(undefined)' <<<"$symbols" | grep ' external ' \
                    | grep -Ev 'non-external|private external|automatically hidden' | awk '{ print $NF }' | sort)"
fi

[ $failures -eq 0 ] || { echo "check-linkage-test: $failures failure(s)"; exit 1; }
echo "check-linkage-test: passed"
