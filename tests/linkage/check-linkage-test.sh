#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The linkage check against plug-ins made from the facts of real links: a
# Mac OS X dylib (linked-dylib.txt, the file written by yaml2obj), a Linux
# shared object and a Windows DLL (linked-so.txt, linked-dll.txt: linked here
# against stub host libraries; the DLL where mingw-w64 is installed).
# Each passes as linked, and each planted fault fails it with one message
# naming the symbol. Given a folder holding the Mac OS X object
# (bin/tesmocpp.o), also holds that object to the dylib's lists: the same
# imports less the linker's own, the same exports.
#
#   tests/linkage/check-linkage-test.sh [MACOS_OBJECT_BUILD_DIR]
#
# Exit status 77 (skipped) without LLVM's yaml2obj, llvm-nm and llvm-objdump.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
facts=$here/linked-dylib.txt

for tool in yaml2obj llvm-nm llvm-objdump c++filt cc c++; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (apt-get install llvm)"; exit 77; }
done
kinds="dylib so"
if command -v i686-w64-mingw32-gcc >/dev/null && command -v i686-w64-mingw32-objdump >/dev/null; then
    kinds+=" dll"
else
    echo "note: no mingw-w64 (apt-get install gcc-mingw-w64-i686): the DLL's cases are left out"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_check KIND NAME EDIT: the check on a plug-in of KIND (dylib, so, dll)
# made from its facts edited by the sed script EDIT; its output in
# $work/NAME.out, its status returned.
run_check() {
    local kind=$1 name=$2 edit=$3
    mkdir -p "$work/$name/bin"
    sed -e "$edit" "$here/linked-$kind.txt" >"$work/$name.txt"
    case $kind in
    dylib) "$here/make-dylib.sh" "$work/$name.txt" "$work/$name/bin/tesmocpp.dylib" ;;
    so) "$here/make-so.sh" "$work/$name.txt" "$work/$name" ;;
    dll) "$here/make-dll.sh" "$work/$name.txt" "$work/$name" ;;
    esac || return 99
    "$top/scripts/check-linkage.sh" "$work/$name" >"$work/$name.out" 2>&1
}

for kind in $kinds; do
    if run_check $kind $kind-as-linked ''; then
        echo "ok: $kind as linked passes"
    else
        echo "FAIL: $kind as linked does not pass:"; cat "$work/$kind-as-linked.out"; failures=$((failures + 1))
    fi
done

# Each planted fault: the kind of plug-in, its name, the sed script that
# plants it, and what the one failure it causes must say.
while IFS='|' read -r kind name edit message; do
    [[ " $kinds " == *" $kind "* ]] || continue
    id=$kind-${name// /-}
    run_check "$kind" "$id" "$edit"
    status=$?
    found=$(grep 'FAIL:' "$work/$id.out")
    if [ $status -eq 1 ] && [ "$(grep -c . <<<"$found")" -eq 1 ] && grep -qF -- "$message" <<<"$found"; then
        echo "ok: $kind, $name:$found"
    else
        echo "FAIL: $kind, $name: expected status 1 and one failure saying \"$message\", got status $status:"
        cat "$work/$id.out"
        failures=$((failures + 1))
    fi
done <<'EOF_FAULTS'
dylib|foreign import|$a import 1 __ZTI10FileHandle|imports _ZTI10FileHandle (typeinfo for FileHandle) from lua-vormet: not part of the host's interface on Mac OS X
dylib|an ELF linker's name|$a import 5 ___cxa_finalize|imports __cxa_finalize from libSystem: not part of the host's interface on Mac OS X
dylib|import bound to the wrong library|s/^import 1 _lua_tonumber$/import 2 _lua_tonumber/|imports lua_tonumber from luaqin, where it belongs to lua-vormet
dylib|C library bound to the C++ one|s/^import 5 ___bzero$/import 4 ___bzero/|imports __bzero from libstdc++, where it belongs to libSystem
dylib|extra export|$a export __TEXT,__text strong __ZN3Lua6recastI6HandleEEPT_i|exports _ZN3Lua6recastI6HandleEEPT_i (Handle* Lua::recast<Handle>(int)), which is not on the list
dylib|missing export|/ __ZTSP6Handle$/d|does not export _ZTSP6Handle (typeinfo name for Handle*)
dylib|C2 where C1 is in the contract|s/__ZN6StringC1Ei$/__ZN6StringC2Ei/|imports _ZN6StringC2Ei (String::String(int)) from lua-vormet: not part of the host's interface on Mac OS X
dylib|D2 where D1 is in the contract|s/__ZN16GeneralExceptionD1Ev$/__ZN16GeneralExceptionD2Ev/|imports _ZN16GeneralExceptionD2Ev (GeneralException::~GeneralException()) from lua-vormet
so|foreign import|$a host _ZTI10FileHandle|imports _ZTI10FileHandle (typeinfo for FileHandle) from host: not part of the host's interface on Linux
so|a Mach-O linker's name|$a host dyld_stub_binder|imports dyld_stub_binder from host: not part of the host's interface on Linux
so|C library name taken from the host|s/^runtime memset$/host memset/|imports memset from host, where it belongs to libc
so|extra export|$a export code _ZN5Tesmo5resetEv|exports _ZN5Tesmo5resetEv (Tesmo::reset()), which is not on the list
so|C2 where C1 is in the contract|s/ _ZN6StringC1Ei$/ _ZN6StringC2Ei/|imports _ZN6StringC2Ei (String::String(int)) from host: not part of the host's interface on Linux
dll|foreign import|$a import lua-vormet.dll _ZTI10FileHandle|imports _ZTI10FileHandle (typeinfo for FileHandle) from lua-vormet.dll: not part of the host's interface on Windows
dll|import from the wrong DLL|s/^import lua-vormet.dll lua_tonumber$/import luaqin.dll lua_tonumber/|imports lua_tonumber from luaqin.dll, where it belongs to lua-vormet.dll
dll|C++ run time taken from the host|$a import lua-vormet.dll __cxa_throw|imports __cxa_throw from lua-vormet.dll: not part of the host's interface on Windows
dll|a host's type record exported|$a export _ZTI4Base|exports _ZTI4Base (typeinfo for Base), which is not on the list
dll|C2 where C1 is in the contract|s/ _ZN6StringC1Ei$/ _ZN6StringC2Ei/|imports _ZN6StringC2Ei (String::String(int)) from lua-vormet.dll: not part of the host's interface on Windows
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
