#!/usr/bin/env bash
# Prints how the libraries of each build are linked and checks the plug-in
# against the names its host expects; exits non-zero on any difference.
#
#   scripts/check-linkage.sh [BUILD_DIR...]
#
# Without arguments: build/native, build/i386, build/mingw and build/macos,
# those that exist. The kind of a build comes from its plug-in file: a 64-bit
# ELF is the native development build, a 32-bit ELF the Linux deliverable, a
# PE DLL the Windows deliverable, a Mach-O dylib the Mac OS X deliverable.
set -uo pipefail
cd "$(dirname "$0")/.."

failures=0
fail() { echo "  FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "  ok: $*"; }

# A Lua library of its own (liblua5.1.so.0, libluajit-5.1.so.2, lua51.dll, ...),
# as opposed to the host framework lua-vormet.
is_lua_library() {
    [[ "${1##*/}" =~ ^(lib)?lua(jit)?-?[0-9.]*\.(so|dll|dylib)(\.[0-9]+)*$ ]]
}

# same_set LABEL EXPECTED ACTUAL: two newline-separated lists, order ignored.
same_set() {
    local label=$1 expected actual
    expected=$(sort <<<"$2" | sed '/^$/d')
    actual=$(sort <<<"$3" | sed '/^$/d')
    if [ "$expected" = "$actual" ]; then
        ok "$label: $(paste -sd' ' <<<"${actual:-(none)}")"
    else
        fail "$label: expected [$(paste -sd' ' <<<"$expected")], found [$(paste -sd' ' <<<"$actual")]"
    fi
}

# Besides its three entries, every build exports the plug-in's other global
# symbols: its classes' members and their run-time type records among them.
OWN_EXPORTS=(_ZN5Tesmo11GetNextByteEP6Handle _ZN10sLua_Tesmo21Tesmo_proceed_staticsEP3Luaii
             _ZN10sLua_Tesmo30function_TESMO_IMAGEFROMHANDLEEP9lua_State _ZN8LuaTesmo11pushstaticsEP3Lua
             _ZTI5Tesmo _ZTS5Tesmo)
# The export list of each deliverable checked, by build folder: they must agree.
declare -A DELIVERABLE_EXPORTS=()

check_own_exports() {
    local exports=$1 name missing=()
    for name in "${OWN_EXPORTS[@]}"; do
        grep -qx "$name" <<<"$exports" || missing+=("$name")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        ok "exports the plug-in's members and type records ($(wc -l <<<"$exports") names in all)"
    else
        fail "does not export ${missing[*]}"
    fi
}

no_lua_library() {
    local name
    while read -r name; do
        [ -n "$name" ] && is_lua_library "$name" && fail "names a Lua library: $name"
    done <<<"$1"
}

# --- ELF (Linux) -----------------------------------------------------------

elf_dynamic() { readelf -d "$1" 2>/dev/null | sed -n "s/.*($2) *[^[]*\[\(.*\)\]$/\1/p"; }

# The plug-in's entry points and data, as "name type" (W weak, T code, D/R/B data).
elf_entries() {
    nm -D --defined-only "$1" | awk '$3 ~ /^(init_plugin|luakor_init|Tesmo_functions)$/ { print $3, $2 }'
}

print_elf() {
    local file=$1
    echo "$file"
    elf_dynamic "$file" NEEDED | sed 's/^/    NEEDED  /'
    elf_dynamic "$file" SONAME | sed 's/^/    SONAME  /'
    elf_dynamic "$file" RUNPATH | sed 's/^/    RUNPATH /'
    elf_dynamic "$file" RPATH | sed 's/^/    RPATH   /'
}

check_elf_entries() {
    local entries
    entries=$(elf_entries "$1")
    echo "$entries" | sed 's/^/    export  /'
    grep -qx 'init_plugin W' <<<"$entries" || fail "init_plugin is not exported as a weak definition"
    grep -qx 'luakor_init T' <<<"$entries" || fail "luakor_init is not exported as code"
    grep -Eqx 'Tesmo_functions [DRBG]' <<<"$entries" || fail "Tesmo_functions is not exported as data"
}

check_elf_build() {
    local dir=$1 plugin=$1/bin/tesmocpp.so class needed
    class=$(readelf -h "$plugin" | awk '/Class:/ { print $2 }')
    for f in "$dir"/bin/tesmo "$dir"/bin/lua-vormet.so "$dir"/bin/luaqin.so "$dir"/iuplua/luaqin.so; do
        [ -f "$f" ] && print_elf "$f"
    done
    print_elf "$plugin"
    check_elf_entries "$plugin"
    local exports
    exports=$(nm -D --defined-only "$plugin" | awk '{ print $3 }')
    check_own_exports "$exports"
    needed=$(elf_dynamic "$plugin" NEEDED)
    no_lua_library "$needed"
    if [ "$class" = ELF32 ]; then
        echo "  (32-bit Linux deliverable)"
        DELIVERABLE_EXPORTS[$dir]=$exports
        same_set NEEDED $'./lua-vormet.so\n../iuplua/luaqin.so\nlibstdc++.so.6\nlibm.so.6\nlibgcc_s.so.1\nlibc.so.6' "$needed"
        same_set SONAME "" "$(elf_dynamic "$plugin" SONAME)"
        same_set "RUNPATH/RPATH" "" "$(elf_dynamic "$plugin" RUNPATH; elf_dynamic "$plugin" RPATH)"
        # The relative names resolve from the bin folder as working directory.
        [ -f "$dir/bin/./lua-vormet.so" ] && [ -f "$dir/bin/../iuplua/luaqin.so" ] \
            && ok "bin/lua-vormet.so and iuplua/luaqin.so are laid out for bin as working directory" \
            || fail "expected $dir/bin/lua-vormet.so and $dir/iuplua/luaqin.so"
    else
        echo "  (native development build)"
        local expected=$'lua-vormet.so\nluaqin.so\nlibstdc++.so.6\nlibgcc_s.so.1\nlibc.so.6'
        grep -qx libm.so.6 <<<"$needed" && expected+=$'\nlibm.so.6'
        same_set NEEDED "$expected" "$needed"
        same_set RUNPATH '$ORIGIN' "$(elf_dynamic "$plugin" RUNPATH)"
    fi
}

# --- PE (Windows) ----------------------------------------------------------

check_pe_build() {
    local plugin=$1/bin/tesmocpp.dll objdump=i686-w64-mingw32-objdump dump imports exports
    if ! command -v "$objdump" >/dev/null; then
        fail "$objdump is missing (apt-get install binutils-mingw-w64-i686)"
        return
    fi
    dump=$("$objdump" -p "$plugin")
    echo "$plugin  (32-bit Windows deliverable)"
    imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
    # Names of the export table: the lines after "[Ordinal/Name Pointer] Table".
    exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                   on && /^[[:space:]]*\[ *[0-9]+\]/ { print $NF; next }
                   on { on = 0 }' <<<"$dump")
    sed 's/^/    import  /' <<<"$imports"
    grep -Ex '(_?init_plugin|_?luakor_init|_?Tesmo_functions)(@[0-9]+)?' <<<"$exports" | sed 's/^/    export  /'
    same_set imports $'lua-vormet.dll\nluaqin.dll\nKERNEL32.dll\nmsvcrt.dll' "$imports"
    no_lua_library "$imports"
    local name
    for name in init_plugin luakor_init Tesmo_functions; do
        grep -qx "$name" <<<"$exports" || fail "$name is not exported under its plain name"
    done
    check_own_exports "$exports"
    # This toolchain copies the type records of classes it throws or casts
    # into the module; the host's and the standard library's stay unexported.
    local foreign
    foreign=$(grep -E '^_ZT[IS](4Base|6Handle|12MemoryHandle|10FileHandle|16GeneralException|3Lua|6String|9LuaObject|St)' <<<"$exports")
    [ -z "$foreign" ] || fail "exports type records of other modules' classes: $(paste -sd' ' <<<"$foreign")"
    DELIVERABLE_EXPORTS[$1]=$exports
}

# --- Mach-O (Mac OS X) -----------------------------------------------------

check_macho_build() {
    local plugin=$1/bin/tesmocpp.dylib id libs weak
    echo "$plugin  (Mac OS X deliverable)"
    if command -v otool >/dev/null; then
        id=$(otool -D "$plugin" | sed -n 2p)
        libs=$(otool -L "$plugin" | sed -n '2,$s/^[[:space:]]*\([^ ]*\) .*/\1/p' | grep -vx "$id")
    elif command -v llvm-objdump >/dev/null; then
        id=$(llvm-objdump --macho --dylib-id "$plugin" | sed -n 2p)
        libs=$(llvm-objdump --macho --dylibs-used "$plugin" | sed -n '2,$s/^[[:space:]]*\([^ ]*\) .*/\1/p' | grep -vx "$id")
    else
        fail "no Mach-O reader (otool or llvm-objdump)"
        return
    fi
    echo "    install name  $id"
    sed 's/^/    dylib   /' <<<"$libs"
    same_set "install name" tesmocpp.dylib "$id"
    same_set dylibs $'lua-vormet.dylib\nluaqin.dylib\n/usr/lib/libstdc++.6.dylib\n/usr/lib/libgcc_s.1.dylib\n/usr/lib/libSystem.B.dylib' "$libs"
    no_lua_library "$libs"
    weak=$(if command -v otool >/dev/null; then nm -m "$plugin"; else llvm-nm -m "$plugin"; fi)
    grep -Eq 'weak external _init_plugin$' <<<"$weak" || fail "_init_plugin is not a weak definition"
    grep -Eq '\(__TEXT,__text\) external _luakor_init$' <<<"$weak" || fail "_luakor_init is not exported"
    grep -Eq 'external _Tesmo_functions$' <<<"$weak" || fail "_Tesmo_functions is not exported"
}

check_build() {
    local dir=${1%/}
    echo "== $dir"
    if [ -f "$dir/bin/tesmocpp.so" ]; then check_elf_build "$dir"
    elif [ -f "$dir/bin/tesmocpp.dll" ]; then check_pe_build "$dir"
    elif [ -f "$dir/bin/tesmocpp.dylib" ]; then check_macho_build "$dir"
    else fail "no plug-in in $dir/bin"
    fi
}

dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
    for d in build/native build/i386 build/mingw build/macos; do
        [ -d "$d" ] && dirs+=("$d")
    done
fi
if [ ${#dirs[@]} -eq 0 ]; then
    echo "check-linkage: no build folder found" >&2
    exit 2
fi
for d in "${dirs[@]}"; do check_build "$d"; done

# The 32-bit deliverables export the same names.
if [ ${#DELIVERABLE_EXPORTS[@]} -gt 1 ]; then
    echo "== exports of the deliverables"
    first=
    for d in "${!DELIVERABLE_EXPORTS[@]}"; do
        if [ -z "$first" ]; then
            first=$d
        else
            same_set "$d as $first" "${DELIVERABLE_EXPORTS[$first]}" "${DELIVERABLE_EXPORTS[$d]}"
        fi
    done
fi

if [ "$failures" -ne 0 ]; then
    echo "check-linkage: $failures difference(s)"
    exit 1
fi
echo "check-linkage: every plug-in is linked as expected"
