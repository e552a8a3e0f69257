# SPDX-License-Identifier: MIT
# LuaJIT and zlib for the PNG writer: what the plug-in, the host and the tools
# build against. The tests' own (GoogleTest, stb_image) are found in tests/.
# A cross build may set LUAJIT_INCLUDE_DIR and LUAJIT_LIBRARY itself instead
# of asking pkg-config (the plug-in alone, TESMO_HOST off, needs the headers only).
if(NOT TARGET tesmo::luajit)
  add_library(tesmo::luajit INTERFACE IMPORTED)
  if(LUAJIT_INCLUDE_DIR AND (LUAJIT_LIBRARY OR NOT TESMO_HOST))
    target_include_directories(tesmo::luajit INTERFACE ${LUAJIT_INCLUDE_DIR})
    target_link_libraries(tesmo::luajit INTERFACE ${LUAJIT_LIBRARY})
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LUAJIT REQUIRED luajit)
    set(LUAJIT_INCLUDE_DIR ${LUAJIT_INCLUDE_DIRS})
    target_include_directories(tesmo::luajit INTERFACE ${LUAJIT_INCLUDE_DIRS})
    target_link_directories(tesmo::luajit INTERFACE ${LUAJIT_LIBRARY_DIRS})
    target_link_libraries(tesmo::luajit INTERFACE ${LUAJIT_LIBRARIES})
  endif()
endif()

# Only LuaJIT's headers: the plug-in takes the Lua API from the host at load time.
add_library(tesmo::lua_headers INTERFACE IMPORTED)
target_include_directories(tesmo::lua_headers INTERFACE ${LUAJIT_INCLUDE_DIR})

# zlib: Debian's shared library on Linux; linked into luaqin.dll on Windows,
# so that the Windows deliverable names no DLL beyond its own and the system's.
if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
if(TESMO_HOST)
  find_package(ZLIB REQUIRED)
endif()
