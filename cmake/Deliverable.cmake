# SPDX-License-Identifier: MIT
# How the 32-bit deliverable builds name their libraries. The native x86-64
# development build keeps CMake's ordinary names with RUNPATH $ORIGIN: these
# functions change nothing there.
#
# 32-bit Linux: the host loads lua-vormet.so from its working directory and
# luaqin.so from DIR = iuplua, its folder of IUP Lua modules one level up:
#
#   <dir>/lua-vormet.so   <dir>/tesmocpp.so   <dir>/tesmo
#   <dir>/../iuplua/luaqin.so
#
# The two host libraries carry those relative paths as their SONAME, so the
# linker records them verbatim in everything that links them (plug-in, runner,
# tests) and every program of the build loads the same two files from a
# working directory laid out so. A NEEDED entry holding a slash is opened
# relative to the working directory, never searched along a RUNPATH. The
# plug-in itself has no SONAME and no RUNPATH.
#
# Mac OS X: every library's install name is its bare file name, and lua-vormet
# re-exports LuaJIT, so the plug-in takes the Lua API from lua-vormet.dylib
# without naming a Lua library and without -undefined dynamic_lookup.
#
# The plug-in alone (TESMO_HOST off) compiles against include/ and LuaJIT's
# headers, and links the host's two libraries from TESMO_HOST_LIBRARY_DIR;
# without that folder it is compiled only, into bin/tesmocpp.o.
include_guard(GLOBAL)
set(TESMO_HOST_LIBRARY_DIR "" CACHE PATH
    "Without TESMO_HOST: the folder of the host's lua-vormet and luaqin libraries to link the plug-in to")

# Which deliverable this build makes: linux, macos, or "" for the native build.
# Worked out on each call: include_guard leaves no variables in later directories.
function(_tesmo_deliverable out)
  set(kind "")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(kind linux)
  elseif(APPLE AND CMAKE_OSX_ARCHITECTURES STREQUAL "i386")
    set(kind macos)
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# Which host library a target builds: lua-vormet or luaqin, by its file name.
function(_tesmo_host_library target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(NOT name MATCHES "^(lua-vormet|luaqin)$")
    message(FATAL_ERROR "${target} is not a host library")
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The Linux link name of a host library: a path from the working directory.
function(_tesmo_linux_link_name library out)
  if(library STREQUAL "lua-vormet")
    set(${out} "./lua-vormet.so" PARENT_SCOPE)
  else()
    set(${out} "../iuplua/luaqin.so" PARENT_SCOPE)
  endif()
endfunction()

# Install name = file name alone; no LC_RPATH either.
function(_tesmo_bare_install_name target)
  set_target_properties(${target} PROPERTIES
    MACOSX_RPATH OFF INSTALL_NAME_DIR "" BUILD_WITH_INSTALL_NAME_DIR ON
    INSTALL_RPATH "" SUFFIX ".dylib")
endfunction()

# The LuaJIT library file the macOS build links, for re-exporting it.
function(_tesmo_luajit_file out)
  if(LUAJIT_LIBRARY)
    set(${out} ${LUAJIT_LIBRARY} PARENT_SCOPE)
  elseif(LUAJIT_LINK_LIBRARIES)
    list(GET LUAJIT_LINK_LIBRARIES 0 file)
    set(${out} ${file} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "Set LUAJIT_LIBRARY to the i386 LuaJIT dylib")
  endif()
endfunction()

# tesmo_host_interface(): lua-vormet and luaqin as the plug-in alone sees
# them: the interface headers, and the host's own files where there are some.
function(tesmo_host_interface)
  foreach(library lua-vormet luaqin)
    add_library(${library} INTERFACE)
    target_include_directories(${library} INTERFACE ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${library} INTERFACE tesmo::lua_headers)
    if(TESMO_HOST_LIBRARY_DIR)
      set(file ${TESMO_HOST_LIBRARY_DIR}/${library}${CMAKE_SHARED_LIBRARY_SUFFIX})
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "TESMO_HOST_LIBRARY_DIR should be the folder of the host's libraries, "
                            "but ${TESMO_HOST_LIBRARY_DIR} holds no ${library}${CMAKE_SHARED_LIBRARY_SUFFIX}")
      endif()
      target_link_libraries(${library} INTERFACE ${file})
    endif()
  endforeach()
endfunction()

# tesmo_deliverable_host_library(target...): lua-vormet and luaqin.
function(tesmo_deliverable_host_library)
  _tesmo_deliverable(TESMO_DELIVERABLE)
  foreach(target IN LISTS ARGN)
    _tesmo_host_library(${target} library)
    if(TESMO_DELIVERABLE STREQUAL "linux")
      _tesmo_linux_link_name(${library} link_name)
      set_target_properties(${target} PROPERTIES NO_SONAME ON)
      target_link_options(${target} PRIVATE "LINKER:-soname,${link_name}")
      if(library STREQUAL "luaqin")
        # ../iuplua from the folder of the programs and of lua-vormet.
        get_target_property(bin ${target} LIBRARY_OUTPUT_DIRECTORY)
        get_filename_component(top ${bin} DIRECTORY)
        set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${top}/iuplua)
      endif()
    elseif(TESMO_DELIVERABLE STREQUAL "macos")
      _tesmo_bare_install_name(${target})
      if(library STREQUAL "lua-vormet")
        _tesmo_luajit_file(luajit)
        target_link_options(${target} PRIVATE "LINKER:-reexport_library,${luajit}")
      endif()
    endif()
  endforeach()
endfunction()

# tesmo_deliverable_plugin(target): the plug-in library.
function(tesmo_deliverable_plugin target)
  _tesmo_deliverable(TESMO_DELIVERABLE)
  if(NOT TESMO_HOST AND NOT TESMO_HOST_LIBRARY_DIR)
    # Compiled only: the one object, copied out where the linkage check
    # looks for it, stands for the library (rules of this directory alone).
    set_target_properties(${target} PROPERTIES SUFFIX ".o")
    set(CMAKE_CXX_CREATE_SHARED_LIBRARY "<CMAKE_COMMAND> -E copy <OBJECTS> <TARGET>" PARENT_SCOPE)
    return()
  endif()
  if(TESMO_DELIVERABLE STREQUAL "linux")
    # Debian links --as-needed by default, which would drop libm.so.6 from the names.
    set_target_properties(${target} PROPERTIES NO_SONAME ON INSTALL_RPATH "")
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE m)
  elseif(TESMO_DELIVERABLE STREQUAL "macos")
    _tesmo_bare_install_name(${target})
    # Apple's clang names no libgcc_s for 10.6 and later; the plug-in records it.
    target_link_libraries(${target} PRIVATE gcc_s.1)
    target_link_options(${target} PRIVATE "LINKER:-undefined,error")
  endif()
endfunction()

# tesmo_link_plugin(consumer plugin): links a program (a test) to the plug-in.
# On 32-bit Linux the plug-in has no SONAME, so a consumer would record the
# path it was linked by; linked by file name from its folder instead, the
# consumer records "tesmocpp.so" and finds it along its own RUNPATH.
function(tesmo_link_plugin consumer plugin)
  _tesmo_deliverable(TESMO_DELIVERABLE)
  if(TESMO_DELIVERABLE STREQUAL "linux")
    add_dependencies(${consumer} ${plugin})
    target_link_directories(${consumer} PRIVATE $<TARGET_FILE_DIR:${plugin}>)
    target_link_libraries(${consumer} PRIVATE -l:$<TARGET_FILE_NAME:${plugin}>)
    set_property(TARGET ${consumer} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${plugin}>)
  else()
    target_link_libraries(${consumer} PRIVATE ${plugin})
  endif()
endfunction()
