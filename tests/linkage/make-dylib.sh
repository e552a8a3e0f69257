#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes an i386 Mach-O dylib holding the load commands and the symbol table
# a list of facts describes (linked-dylib.txt's form), through LLVM's yaml2obj:
#
#   tests/linkage/make-dylib.sh FACTS OUT.dylib
#
# The file carries what a linker's output shows the linkage check: install
# name, libraries, two-level namespace ordinals of the imports, weak and
# external definitions in their sections. It has no code.
set -euo pipefail
facts=$1 out=$2

awk '
function pad4(n) { return int((n + 3) / 4) * 4 }
# A dylib load command: its size and the zero bytes after the name.
function dylib_command(cmd, name,   size) {
    size = pad4(24 + length(name) + 1)
    commands = commands sprintf("  - cmd: %s\n    cmdsize: %d\n    dylib:\n      name: 24\n      timestamp: 0\n      current_version: 0\n      compatibility_version: 0\n    Content: \x27%s\x27\n    ZeroPadBytes: %d\n", cmd, size, name, size - 24 - length(name))
    ncmds++; sizeofcmds += size
}
function section(seg, sect, addr, flags) {
    return sprintf("      - sectname: %s\n        segname: %s\n        addr: 0x%X\n        size: 256\n        offset: 0x%X\n        align: 2\n        reloff: 0x0\n        nreloc: 0\n        flags: 0x%X\n        reserved1: 0x0\n        reserved2: 0x0\n", sect, seg, addr, addr, flags)
}
function segment(name, addr, nsects, sections,   size) {
    size = 56 + 68 * nsects
    commands = commands sprintf("  - cmd: LC_SEGMENT\n    cmdsize: %d\n    segname: %s\n    vmaddr: %d\n    vmsize: 4096\n    fileoff: %d\n    filesize: 4096\n    maxprot: 7\n    initprot: 5\n    nsects: %d\n    flags: 0\n    Sections:\n%s", size, name, addr, addr, nsects, sections)
    ncmds++; sizeofcmds += size
}
$1 == "dylib" { library[$2] = $3; libraries = $2 > libraries ? $2 : libraries }
$1 == "import" { nimports++; import_name[nimports] = $3; import_ordinal[nimports] = $2 }
$1 == "export" { nexports++; export_section[nexports] = $2; export_weak[nexports] = ($3 == "weak"); export_name[nexports] = $4 }
END {
    # Section numbers and addresses: __TEXT at 0, __DATA at 4096.
    number["__TEXT,__text"] = 1; address["__TEXT,__text"] = 1024
    number["__TEXT,__const"] = 2; address["__TEXT,__const"] = 2048
    number["__DATA,__data"] = 3; address["__DATA,__data"] = 4096
    number["__DATA,__const"] = 4; address["__DATA,__const"] = 4352
    segment("__TEXT", 0, 2, section("__TEXT", "__text", 1024, 2147484672) section("__TEXT", "__const", 2048, 0))
    segment("__DATA", 4096, 2, section("__DATA", "__data", 4096, 0) section("__DATA", "__const", 4352, 0))
    nsyms = nexports + nimports
    strings = "    - \x27\x27\n"; strx = 1
    for (i = 1; i <= nexports; i++) {
        sect = export_section[i]
        if (!(sect in number)) { print "make-dylib: unknown section " sect > "/dev/stderr"; exit 1 }
        names = names sprintf("    - n_strx: %d\n      n_type: 0xF\n      n_sect: %d\n      n_desc: %d\n      n_value: %d\n", strx, number[sect], export_weak[i] ? 128 : 0, address[sect] + 4 * i)
        strings = strings "    - " export_name[i] "\n"; strx += length(export_name[i]) + 1
    }
    for (i = 1; i <= nimports; i++) {
        names = names sprintf("    - n_strx: %d\n      n_type: 0x1\n      n_sect: 0\n      n_desc: %d\n      n_value: 0\n", strx, import_ordinal[i] * 256)
        strings = strings "    - " import_name[i] "\n"; strx += length(import_name[i]) + 1
    }
    symoff = 8192; stroff = symoff + 12 * nsyms; strsize = pad4(strx)
    commands = commands sprintf("  - cmd: LC_SEGMENT\n    cmdsize: 56\n    segname: __LINKEDIT\n    vmaddr: 8192\n    vmsize: 4096\n    fileoff: 8192\n    filesize: %d\n    maxprot: 7\n    initprot: 1\n    nsects: 0\n    flags: 0\n", stroff + strsize - 8192)
    ncmds++; sizeofcmds += 56
    commands = commands sprintf("  - cmd: LC_SYMTAB\n    cmdsize: 24\n    symoff: %d\n    nsyms: %d\n    stroff: %d\n    strsize: %d\n", symoff, nsyms, stroff, strsize)
    ncmds++; sizeofcmds += 24
    commands = commands sprintf("  - cmd: LC_DYSYMTAB\n    cmdsize: 80\n    ilocalsym: 0\n    nlocalsym: 0\n    iextdefsym: 0\n    nextdefsym: %d\n    iundefsym: %d\n    nundefsym: %d\n    tocoff: 0\n    ntoc: 0\n    modtaboff: 0\n    nmodtab: 0\n    extrefsymoff: 0\n    nextrefsyms: 0\n    indirectsymoff: 0\n    nindirectsyms: 0\n    extreloff: 0\n    nextrel: 0\n    locreloff: 0\n    nlocrel: 0\n", nexports, nexports, nimports)
    ncmds++; sizeofcmds += 80
    dylib_command("LC_ID_DYLIB", "tesmocpp.dylib")
    for (i = 1; i <= libraries; i++) dylib_command("LC_LOAD_DYLIB", library[i])
    # Mac OS X 10.6, as 0x000A0600.
    commands = commands "  - cmd: LC_VERSION_MIN_MACOSX\n    cmdsize: 16\n    version: 656896\n    sdk: 656896\n"
    ncmds++; sizeofcmds += 16
    # MH_NOUNDEFS | MH_DYLDLINK | MH_TWOLEVEL | MH_WEAK_DEFINES | MH_BINDS_TO_WEAK
    printf "--- !mach-o\nFileHeader:\n  magic: 0xFEEDFACE\n  cputype: 0x7\n  cpusubtype: 0x3\n  filetype: 0x6\n  ncmds: %d\n  sizeofcmds: %d\n  flags: 0x18085\nLoadCommands:\n%sLinkEditData:\n  NameList:\n%s  StringTable:\n%s", ncmds, sizeofcmds, commands, names, strings
}' "$facts" | yaml2obj -o "$out"
