#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints how the libraries of each build are linked and checks the plug-in
# against the names its host expects; exits non-zero on any difference.
#
#   scripts/check-linkage.sh [BUILD_DIR...]
#
# Without arguments: build/native, build/i386, build/mingw and build/macos,
# those that exist. The kind of a build comes from its plug-in file: an ELF
# tesmocpp.so (64-bit: the native development build; 32-bit: the Linux
# deliverable), a PE tesmocpp.dll (the Windows deliverable), a Mach-O
# tesmocpp.dylib (the Mac OS X deliverable) or tesmocpp.o (that deliverable
# compiled, not linked). The console shows a line a build and each
# difference; the whole listing is in build/logs/check-linkage.log.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
output_to_log
export LC_ALL=C

# A line for the log and the console.
say() { echo "$*"; echo "$*" >&3; }
failures=0
fail() { say "  FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "  ok: $*"; }

# --- The one table of names ------------------------------------------------
#
# Every name the plug-in may import or must export, exactly as the linker sees
# it (mangled, without a platform's leading underscore or a symbol version),
# and for each format where it is on the list, the library it binds to:
#   elf    host (no version: from whichever library of the host defines it),
#          weak (no version, may stay undefined), or the library whose symbol
#          versions it carries: libc, libstdc++, libgcc_s
#   macho  the library a two-level namespace binds it to, as nm -m names it
#   pe     the DLL it is imported from
# "-" where the format does not import it. An export line has "+" or "-" a
# format instead. Every build names only what its own format's column allows,
# and exports exactly what it marks.
TABLE=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' <<'EOF_TABLE'
# kind  name                                          elf       macho       pe
#
# The contract: the host framework's operations (tell and GetSize are
# virtual: no import), complete-object constructors and destructors alone.
import  _ZN3Lua4findEP9lua_State                      host      lua-vormet  lua-vormet.dll
import  _ZN3Lua4pushEPKci                             host      lua-vormet  lua-vormet.dll
import  _ZN3Lua8gettableEib                           host      lua-vormet  lua-vormet.dll
import  _ZN3Lua11declarefuncERK6StringPFiP9lua_StateEi host     lua-vormet  lua-vormet.dll
import  _ZN3Lua5errorERK6String                       host      lua-vormet  lua-vormet.dll
import  _ZN9LuaObject5getmeEP3Luai                    host      lua-vormet  lua-vormet.dll
import  _ZN4Base6printmEiPKcz                         host      lua-vormet  lua-vormet.dll
import  _ZN6Handle6readU8Ev                           host      lua-vormet  lua-vormet.dll
import  _ZN6StringC1EPKci                             host      lua-vormet  lua-vormet.dll
import  _ZN6StringC1Ei                                host      lua-vormet  lua-vormet.dll
import  _ZN6StringD1Ev                                host      lua-vormet  lua-vormet.dll
import  _ZNK6StringplERKS_                            host      lua-vormet  lua-vormet.dll
import  _ZplPKcRK6String                              host      lua-vormet  lua-vormet.dll
import  _ZN16GeneralExceptionC1ERK6String             host      lua-vormet  lua-vormet.dll
import  _ZN16GeneralExceptionD1Ev                     host      lua-vormet  lua-vormet.dll
# The contract: type records of the host's classes that the plug-in casts to
# or throws (the Windows toolchain copies them into the module instead).
import  _ZTI4Base                                     host      lua-vormet  -
import  _ZTI6Handle                                   host      lua-vormet  -
import  _ZTI16GeneralException                        host      lua-vormet  -
# The contract: the Lua API, as the host framework supplies it (lua_error and
# lua_pushstring raise a caught exception's message after the catch).
import  lua_gettop                                    host      lua-vormet  lua-vormet.dll
import  lua_settop                                    host      lua-vormet  lua-vormet.dll
import  lua_type                                      host      lua-vormet  lua-vormet.dll
import  lua_isnumber                                  host      lua-vormet  lua-vormet.dll
import  lua_isstring                                  host      lua-vormet  lua-vormet.dll
import  lua_isuserdata                                host      lua-vormet  lua-vormet.dll
import  lua_tonumber                                  host      lua-vormet  lua-vormet.dll
import  lua_pushstring                                host      lua-vormet  lua-vormet.dll
import  lua_error                                     host      lua-vormet  lua-vormet.dll
# The contract: the imaging library's Lua binding.
import  imlua_checkimage                              host      luaqin      luaqin.dll
#
# The run time: the C library (the Windows DLLs' other names are checked
# by their library alone, below).
import  memcpy                                        libc      libSystem   msvcrt.dll
import  memset                                        libc      libSystem   msvcrt.dll
import  __bzero                                       -         libSystem   -
import  __udivdi3                                     -         libSystem   -
import  __stack_chk_fail                              -         libSystem   -
import  __stack_chk_guard                             -         libSystem   -
# The run time: the C++ ABI's exceptions, casts and type-record tables
# (linked into the module on Windows).
import  _ZSt9terminatev                               libstdc++ libstdc++   -
import  __cxa_allocate_exception                      libstdc++ libstdc++   -
import  __cxa_free_exception                          libstdc++ libstdc++   -
import  __cxa_throw                                   libstdc++ libstdc++   -
import  __cxa_begin_catch                             libstdc++ libstdc++   -
import  __cxa_end_catch                               libstdc++ libstdc++   -
import  __gxx_personality_v0                          libstdc++ libstdc++   -
import  __dynamic_cast                                libstdc++ libstdc++   -
import  _ZTISt9exception                              libstdc++ libstdc++   -
import  _ZTVN10__cxxabiv117__class_type_infoE         libstdc++ libstdc++   -
import  _ZTVN10__cxxabiv120__si_class_type_infoE      libstdc++ libstdc++   -
import  _ZTVN10__cxxabiv121__vmi_class_type_infoE     libstdc++ libstdc++   -
# The run time: the unwinder (on Windows the one of the whole process, from
# lua-vormet.dll: the names of host/lua-vormet/shared-eh.def, added below).
import  _Unwind_Resume                                libgcc_s  libgcc_s    lua-vormet.dll
#
# The platform's linker: the ELF start files' weak hooks, and the lazy
# binder that ld64 adds to every Mac OS X 10.6 dylib.
import  __cxa_finalize                                libc      -           -
import  __gmon_start__                                weak      -           -
import  _ITM_deregisterTMCloneTable                   weak      -           -
import  _ITM_registerTMCloneTable                     weak      -           -
import  dyld_stub_binder                              -         libSystem   -
#
# The exports: the three entries, the plug-in's classes' members, its type
# records, and the instances of the framework's templates it builds in, which
# clang marks "automatically hidden" and ld64 leaves unexported.
export  init_plugin                                   +         +           +
export  luakor_init                                   +         +           +
export  Tesmo_functions                               +         +           +
export  _ZN5Tesmo11GetNextByteEP6Handle               +         +           +
export  _ZN10sLua_Tesmo21Tesmo_proceed_staticsEP3Luaii +        +           +
export  _ZN10sLua_Tesmo30function_TESMO_IMAGEFROMHANDLEEP9lua_State + +     +
export  _ZN8LuaTesmo11pushstaticsEP3Lua               +         +           +
export  _ZTI5Tesmo                                    +         +           +
export  _ZTS5Tesmo                                    +         +           +
export  _ZTSP6Handle                                  +         +           +
export  _ZN10LuaHelpersI5TesmoE8dispatchEiP9lua_StatePFiP3LuaiPS0_iEPFiS5_iiEP15lua_functypes_tb + - +
export  _ZN3Lua6recastI6HandleEEPT_i                  +         -           +
EOF_TABLE
)

# format_column FORMAT: the table's column of that format.
format_column() {
    case $1 in elf) echo 3 ;; macho) echo 4 ;; pe) echo 5 ;; esac
}

# format_label FORMAT: the platform, as the messages name it.
format_label() {
    case $1 in elf) echo Linux ;; macho) echo "Mac OS X" ;; pe) echo Windows ;; esac
}

# allowed_imports FORMAT: "name library" of every import the format allows.
allowed_imports() {
    local column
    column=$(format_column "$1")
    awk -v c="$column" '$1 == "import" && $c != "-" { print $2, $c }' <<<"$TABLE"
    if [ "$1" = pe ]; then
        sed -n '/^EXPORTS/,$p' host/lua-vormet/shared-eh.def \
            | sed -e '1d' -e 's/[[:space:]]*;.*//' -e '/^$/d' -e 's/$/ lua-vormet.dll/'
    fi
}

# expected_exports FORMAT: the names the format exports.
expected_exports() {
    local column
    column=$(format_column "$1")
    awk -v c="$column" '$1 == "export" && $c == "+" { print $2 }' <<<"$TABLE"
}

# is_windows_system_dll DLL: the Windows system's own DLLs, whose names serve
# the statically linked C and C++ run time; which of those it takes moves with
# the toolchain, so they are checked by their library alone.
is_windows_system_dll() { [[ "$1" =~ ^(KERNEL32|msvcrt)\.dll$ ]]; }

# shown NAME: the name, and what it demangles to where that differs.
shown() {
    local demangled
    demangled=$(c++filt -- "$1")
    if [ "$demangled" = "$1" ]; then echo "$1"; else echo "$1 ($demangled)"; fi
}

# check_imports FORMAT FOUND: FOUND is "name library" a line, the library as
# the format records it ("?" where a linked file records none, "*" for an
# object, which binds nothing yet). Each name must be on the format's list and
# bind where the list says.
check_imports() {
    local format=$1 found=$2 allowed name library expected bad=0 count=0
    allowed=$(allowed_imports "$format")
    while read -r name library; do
        [ -n "$name" ] || continue
        count=$((count + 1))
        expected=$(awk -v n="$name" '$1 == n { print $2; exit }' <<<"$allowed")
        if [ -z "$expected" ]; then
            if [ "$format" = pe ] && is_windows_system_dll "$library"; then continue; fi
            fail "imports $(shown "$name") from $library: not part of the host's interface on $(format_label "$format")"
            bad=1
        elif [ "$library" = "?" ]; then
            fail "imports $(shown "$name") bound to no library (flat namespace), where it belongs to $expected"
            bad=1
        elif [ "$library" != "*" ] && [ "$library" != "$expected" ]; then
            fail "imports $(shown "$name") from $library, where it belongs to $expected"
            bad=1
        fi
    done <<<"$found"
    [ $bad = 1 ] || ok "imports: the host's listed operations and the run time only ($count names)"
}

# check_exports FORMAT FOUND: exactly the format's exports, neither more nor fewer.
check_exports() {
    local format=$1 found expected name
    found=$(sort -u <<<"$2" | sed '/^$/d')
    expected=$(expected_exports "$format" | sort)
    for name in $(comm -13 <(echo "$expected") <(echo "$found")); do fail "exports $(shown "$name"), which is not on the list"; done
    for name in $(comm -23 <(echo "$expected") <(echo "$found")); do fail "does not export $(shown "$name")"; done
    [ "$expected" != "$found" ] || ok "exports: exactly the $(grep -c . <<<"$found") names of the list"
}

# A Lua library of its own (liblua5.1.so.0, libluajit-5.1.so.2, lua51.dll, ...),
# as opposed to the host framework lua-vormet.
is_lua_library() {
    [[ "${1##*/}" =~ ^(lib)?lua(jit)?-?[0-9.]*\.(so|dll|dylib)(\.[0-9]+)*$ ]]
}

no_lua_library() {
    local name
    while read -r name; do
        [ -n "$name" ] && is_lua_library "$name" && fail "names a Lua library: $name"
    done <<<"$1"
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

# --- ELF (Linux) -----------------------------------------------------------

elf_dynamic() { readelf -d "$1" 2>/dev/null | sed -n "s/.*($2) *[^[]*\[\(.*\)\]$/\1/p"; }

# The plug-in's entry points and data, as "name type" (W weak, T code, D/R/B data).
elf_entries() {
    nm -D --defined-only "$1" | awk '$3 ~ /^(init_plugin|luakor_init|Tesmo_functions)$/ { print $3, $2 }'
}

# The undefined dynamic symbols as "name library": the library whose version
# node the reference carries, "weak" for an unversioned weak one, "host" for
# any other unversioned one.
elf_imports() {
    nm -D --undefined-only "$1" | awk '{
        type = $1; name = $2; version = ""
        if (index(name, "@")) { version = substr(name, index(name, "@") + 1); sub(/@.*/, "", name) }
        sub(/^@/, "", version)
        if (version ~ /^GLIBC_/) library = "libc"
        else if (version ~ /^(GLIBCXX|CXXABI)_/) library = "libstdc++"
        else if (version ~ /^GCC_/) library = "libgcc_s"
        else if (version != "") library = "version:" version
        else if (type == "w" || type == "v") library = "weak"
        else library = "host"
        print name, library
    }'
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
    check_exports elf "$(nm -D --defined-only "$plugin" | awk '{ print $3 }')"
    check_imports elf "$(elf_imports "$plugin")"
    needed=$(elf_dynamic "$plugin" NEEDED)
    no_lua_library "$needed"
    if [ "$class" = ELF32 ]; then
        echo "  (32-bit Linux deliverable)"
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
    # Every imported name with its DLL: the rows under each "DLL Name:".
    check_imports pe "$(awk '/DLL Name:/ { dll = $3; next }
                             /Export Tables/ { dll = "" }
                             dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3, dll }' <<<"$dump")"
    check_exports pe "$exports"
}

# --- Mach-O (Mac OS X) -----------------------------------------------------

# Apple's nm where there is one, LLVM's elsewhere: the same -m listing.
macho_nm() { if command -v otool >/dev/null; then nm "$@"; else llvm-nm "$@"; fi; }

# The symbols of a Mach-O file as nm -m lists them, without the platform's
# leading underscore.
macho_symbols() { macho_nm -m "$1" | sed -E 's/ _([^ ]+)( \(from [^)]*\))?$/ \1\2/'; }

check_macho_entries() {
    local symbols=$1
    grep -Eq 'weak external init_plugin$' <<<"$symbols" || fail "_init_plugin is not a weak definition"
    grep -Eq '\(__TEXT,__text\) external luakor_init$' <<<"$symbols" || fail "_luakor_init is not exported"
    grep -Eq '\(__DATA,__[a-z]+\) external Tesmo_functions$' <<<"$symbols" || fail "_Tesmo_functions is not exported as data"
}

# What the file exports: its external definitions, less the private externs
# and the definitions clang marks "automatically hidden", which ld64 keeps
# out of a linked image.
macho_exports() {
    grep -v '(undefined)' <<<"$1" | grep ' external ' \
        | grep -Ev 'non-external|private external|automatically hidden' | awk '{ print $NF }'
}

check_macho_build() {
    local plugin=$1/bin/tesmocpp.dylib id libs symbols imports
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
    symbols=$(macho_symbols "$plugin")
    check_macho_entries "$symbols"
    check_exports macho "$(macho_exports "$symbols")"
    # Two-level namespace: nm names the library each import binds to.
    imports=$(grep '(undefined)' <<<"$symbols" | sed -E -e 's/^.* ([^ ]+) \(from ([^)]*)\)$/\1 \2/' \
                                                        -e 's/^.*\) (weak )?external ([^ ]+)$/\2 ?/')
    check_imports macho "$imports"
}

# The plug-in compiled for Mac OS X, not linked (scripts/macos-object.sh):
# what can be checked of that deliverable without Apple's linker. An object
# binds no import to a library yet.
check_macho_object() {
    local object=$1/bin/tesmocpp.o headers symbols
    echo "$object  (Mac OS X deliverable, compiled, not linked)"
    headers=$(llvm-objdump --macho --private-headers "$object")
    grep -A1 '^ *magic' <<<"$headers" | grep -Eq 'MH_MAGIC +I386 .* OBJECT' \
        && ok "32-bit x86 Mach-O object" || fail "not a 32-bit x86 Mach-O object"
    grep -A2 LC_VERSION_MIN_MACOSX <<<"$headers" | grep -q 'version 10.6' \
        && ok "built for Mac OS X 10.6" || fail "no LC_VERSION_MIN_MACOSX 10.6"
    symbols=$(macho_symbols "$object")
    check_macho_entries "$symbols"
    check_exports macho "$(macho_exports "$symbols")"
    check_imports macho "$(grep '(undefined)' <<<"$symbols" | awk '{ print $NF, "*" }')"
}

check_build() {
    local dir=${1%/}
    echo "== $dir"
    echo "checking $dir…" >&3
    if [ -f "$dir/bin/tesmocpp.so" ]; then check_elf_build "$dir"
    elif [ -f "$dir/bin/tesmocpp.dll" ]; then check_pe_build "$dir"
    elif [ -f "$dir/bin/tesmocpp.dylib" ]; then check_macho_build "$dir"
    elif [ -f "$dir/bin/tesmocpp.o" ]; then check_macho_object "$dir"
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
    echo "check-linkage: no build folder found" >&3
    exit 2
fi
for d in "${dirs[@]}"; do check_build "$d"; done

if [ "$failures" -ne 0 ]; then
    say "check-linkage: $failures difference(s); the listing is in $TESMO_LOG"
    exit 1
fi
say "check-linkage: every plug-in is linked as expected; the listing is in $TESMO_LOG"
