# SPDX-License-Identifier: MIT
# 32-bit x86 Windows with Debian's mingw-w64 cross compiler: GCC 12, win32
# thread model (no libwinpthread), DWARF-2 exceptions, msvcrt.dll. The
# programs of the build run here under wine, which the tests use as their
# emulator. LuaJIT comes from scripts/luajit-mingw.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TESMO_MINGW_PREFIX i686-w64-mingw32)
# The -win32 variants by name: the -posix ones would import libwinpthread-1.dll.
set(CMAKE_C_COMPILER ${TESMO_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TESMO_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${TESMO_MINGW_PREFIX}-windres)

# Every module carries its own C and C++ runtime, so a module names no
# libgcc_s_dw2-1.dll or libstdc++-6.dll, only KERNEL32.dll and msvcrt.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${TESMO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows LuaJIT: headers and the static library that lua-vormet.dll takes in whole.
set(TESMO_LUAJIT_MINGW ${CMAKE_CURRENT_LIST_DIR}/../build/luajit-mingw CACHE PATH
    "Output folder of scripts/luajit-mingw.sh")
set(LUAJIT_INCLUDE_DIR ${TESMO_LUAJIT_MINGW}/include CACHE PATH "LuaJIT headers for Windows")
set(LUAJIT_LIBRARY ${TESMO_LUAJIT_MINGW}/lib/libluajit.a CACHE FILEPATH "Static LuaJIT for Windows")

# The Windows-only parts of the build (cmake/Windows.cmake) are read right
# after project(), before any target exists, and finish once every target does.
set(CMAKE_PROJECT_tesmocpp_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
