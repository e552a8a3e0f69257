#!/usr/bin/env bash
# Prints how the libraries of each build are linked and checks the plug-in
# against the names its host expects; exits non-zero on any difference.
#
#   scripts/check-linkage.sh [BUILD_DIR...]
#
# Without arguments: build/native, build/i386, build/mingw, build/macos and
# build/macos-object, those that exist. The kind of a build comes from its
# plug-in file: a 64-bit ELF is the native development build, a 32-bit ELF the
# Linux deliverable, a PE DLL the Windows deliverable, a Mach-O dylib the Mac
# OS X deliverable, a Mach-O object that deliverable compiled but not linked.
# The console shows a line a build and each difference; the whole listing is
# in build/logs/check-linkage.log.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
output_to_log

# A line for the log and the console.
say() { echo "$*"; echo "$*" >&3; }
failures=0
fail() { say "  FAIL: $*"; failures=$((failures + 1)); }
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

# --- The contract: what a plug-in may take from outside itself --------------
#
# Everything the plug-in imports must be on this list, by its demangled name:
# the host framework's listed operations, nothing else of the stand-in host
# (no member, class or type record beyond these), so that it loads in any host
# that implements the interface.
CONTRACT=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' <<'EOF_CONTRACT'
# The host framework's operations (tell and GetSize are virtual: no import).
Lua::find(lua_State*)
Lua::push(char const*, int)
Lua::gettable(int, bool)
Lua::declarefunc(String const&, int (*)(lua_State*), int)
Lua::error(String const&)
LuaObject::getme(Lua*, int)
Base::printm(int, char const*, ...)
Handle::readU8()
String::String(char const*, int)
String::String(int)
String::~String()
String::operator+(String const&) const
operator+(char const*, String const&)
GeneralException::GeneralException(String const&)
GeneralException::~GeneralException()
# Type records of the host's classes that the plug-in casts to or throws.
typeinfo for Base
typeinfo for Handle
typeinfo for GeneralException
# The Lua API, as the host framework supplies it (lua_error and lua_pushstring
# raise a caught exception's message after the catch).
lua_gettop
lua_settop
lua_type
lua_isnumber
lua_isstring
lua_isuserdata
lua_tonumber
lua_pushstring
lua_error
# The imaging library's Lua binding.
imlua_checkimage
# The C and C++ run time.
memcpy
memset
__bzero
__udivdi3
__stack_chk_fail
__stack_chk_guard
std::terminate()
__cxa_allocate_exception
__cxa_free_exception
__cxa_throw
__cxa_begin_catch
__cxa_end_catch
__cxa_finalize
__gxx_personality_v0
_Unwind_Resume
__dynamic_cast
typeinfo for std::exception
vtable for __cxxabiv1::__class_type_info
vtable for __cxxabiv1::__si_class_type_info
vtable for __cxxabiv1::__vmi_class_type_info
__gmon_start__
_ITM_deregisterTMCloneTable
_ITM_registerTMCloneTable
EOF_CONTRACT
)
# On Windows one module holds the unwinder and the others import it: the
# names of host/lua-vormet/shared-eh.def are the shared run time there.
SHARED_EH=$(sed -n '/^EXPORTS/,$p' host/lua-vormet/shared-eh.def | sed -e '1d' -e 's/[[:space:]]*;.*//' -e '/^$/d')

# check_contract LABEL ALLOWED NAMES: every name (mangled as the linker sees
# it, without a platform's leading underscore or a version) demangles to one
# on the list ALLOWED.
check_contract() {
    local label=$1 allowed=$2 names=$3 name demangled outside=()
    while read -r name; do
        [ -n "$name" ] || continue
        demangled=$(c++filt <<<"$name")
        grep -qxF -- "$demangled" <<<"$allowed" || outside+=("$demangled")
    done <<<"$names"
    if [ ${#outside[@]} -eq 0 ]; then
        ok "$label: the host's listed operations and the run time only ($(grep -c . <<<"$names") names)"
    else
        local one
        for one in "${outside[@]}"; do fail "$label: $one is not part of the host's interface"; done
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
    check_contract imports "$CONTRACT" "$(nm -D --undefined-only "$plugin" | awk '{ print $NF }' | sed 's/@.*//')"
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
    # The names taken from the host's two DLLs (the system's DLLs are the C run time).
    local host_names
    host_names=$(awk '/DLL Name:/ { on = ($3 == "lua-vormet.dll" || $3 == "luaqin.dll"); next }
                      on && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' <<<"$dump")
    check_contract "imports from lua-vormet.dll and luaqin.dll" "$CONTRACT"$'\n'"$SHARED_EH" "$host_names"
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
    check_macho_symbols "$plugin"
}

# Mach-O names carry a leading underscore; the lists here are without it.
macho_nm() { if command -v otool >/dev/null; then nm "$@"; else llvm-nm "$@"; fi; }

# The entries, the plug-in's own exports and its imports, in a Mach-O
# library or object. ld64 hides the template instances that clang marks
# "weak external automatically hidden" (LuaHelpers<Tesmo>, Lua::recast,
# Lua::protect): a linked dylib exports 10 names where the other builds export 14.
check_macho_symbols() {
    local file=$1 symbols exports
    symbols=$(macho_nm -m "$file")
    grep -Eq 'weak external _init_plugin$' <<<"$symbols" || fail "_init_plugin is not a weak definition"
    grep -Eq '\(__TEXT,__text\) external _luakor_init$' <<<"$symbols" || fail "_luakor_init is not exported"
    grep -Eq '\(__DATA,__[a-z]+\) external _Tesmo_functions$' <<<"$symbols" || fail "_Tesmo_functions is not exported as data"
    exports=$(grep -v 'automatically hidden' <<<"$symbols" | grep -v non-external | grep -v '(undefined)' \
              | awk '/ external / { print $NF }' | sed 's/^_//')
    check_own_exports "$exports"
    check_contract imports "$CONTRACT" "$(macho_nm -u "$file" | awk '{ print $NF }' | sed 's/^_//')"
}

# The plug-in's source compiled for Mac OS X (scripts/macos-object.sh): what
# can be checked of that deliverable without Apple's linker.
check_macho_object() {
    local object=$1/bin/tesmocpp.o headers
    echo "$object  (Mac OS X deliverable, compiled, not linked)"
    headers=$(llvm-objdump --macho --private-headers "$object")
    grep -A1 '^ *magic' <<<"$headers" | grep -Eq 'MH_MAGIC +I386 .* OBJECT' \
        && ok "32-bit x86 Mach-O object" || fail "not a 32-bit x86 Mach-O object"
    grep -A2 LC_VERSION_MIN_MACOSX <<<"$headers" | grep -q 'version 10.6' \
        && ok "built for Mac OS X 10.6" || fail "no LC_VERSION_MIN_MACOSX 10.6"
    check_macho_symbols "$object"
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
    for d in build/native build/i386 build/mingw build/macos build/macos-object; do
        [ -d "$d" ] && dirs+=("$d")
    done
fi
if [ ${#dirs[@]} -eq 0 ]; then
    echo "check-linkage: no build folder found" >&3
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
    say "check-linkage: $failures difference(s); the listing is in $TESMO_LOG"
    exit 1
fi
say "check-linkage: every plug-in is linked as expected; the listing is in $TESMO_LOG"
