# SPDX-License-Identifier: MIT
# The Windows-only parts of the build. The mingw toolchain file has this read
# right after project(), before any target exists; the part that works on the
# targets runs once the top-level CMakeLists.txt has made all of them.
#
# One unwinder for the whole process. Every module links libgcc and libstdc++
# statically, and a DWARF-2 unwinder linked into each DLL keeps a frame
# registry of its own: an exception thrown in one module could then not pass
# through another or be caught there (the GeneralException that init_plugin
# throws to the runner, say), and the process aborts. So lua-vormet.dll takes
# in the unwinder and the C++ exception globals and exports them
# (host/lua-vormet/shared-eh.def), and every other module of the process
# resolves those names from its import library before the static runtime is
# searched: one -u per name, since the compiler driver appends libgcc_eh.a
# and libstdc++.a after everything on the command line. The weak reference
# to __register_frame_info in crtbegin.o then binds to the import as well, so
# each module registers its frames with lua-vormet's unwinder.
#
# LuaJIT is linked whole into lua-vormet.dll, which exports the Lua API
# (LuaJIT built with LUA_BUILD_AS_DLL); the other modules import it from there.
include_guard(GLOBAL)

set(TESMO_SHARED_EH_DEF ${CMAKE_CURRENT_LIST_DIR}/../host/lua-vormet/shared-eh.def)
get_filename_component(TESMO_SHARED_EH_DEF ${TESMO_SHARED_EH_DEF} ABSOLUTE)

if(NOT EXISTS ${LUAJIT_LIBRARY} OR NOT EXISTS ${LUAJIT_INCLUDE_DIR}/lua.hpp)
  message(FATAL_ERROR "No LuaJIT for Windows at ${TESMO_LUAJIT_MINGW}: run scripts/luajit-mingw.sh")
endif()

# LuaJIT's headers for every target; its library goes into lua-vormet.dll alone.
add_library(tesmo::luajit INTERFACE IMPORTED)
target_include_directories(tesmo::luajit INTERFACE ${LUAJIT_INCLUDE_DIR})

# The linker options that make a module take the shared names from lua-vormet.
function(_tesmo_shared_eh_options out)
  file(STRINGS ${TESMO_SHARED_EH_DEF} lines)
  set(options "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(name STREQUAL "" OR name MATCHES "^;" OR name STREQUAL "EXPORTS")
      continue()
    endif()
    # i686 C names carry a leading underscore at link level.
    list(APPEND options "LINKER:-u,_${name}")
  endforeach()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# Programs of the build run under wine, in a 32-bit prefix of the build's own,
# with no display and with only the loader's errors shown ("-all" alone would
# also hide a missing DLL: the program just exits 53).
function(_tesmo_wine_wrapper out)
  set(wrapper ${CMAKE_BINARY_DIR}/wine-run.sh)
  set(TESMO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wine-run.sh.in ${wrapper} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  set(${out} ${wrapper} PARENT_SCOPE)
endfunction()

# GoogleTest from Debian's source, built by the cross compiler inside this
# build; FindGTest then takes these targets (GTest::gtest, GTest::gtest_main).
function(_tesmo_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GCC 12's win32 thread model has no std::mutex or std::condition_variable.
  # GoogleTest needs them only for its Notification, which its hook header
  # may supply instead: cmake/googletest-hooks has one that waits on an
  # atomic flag.
  set(hooks ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/googletest-hooks)
  target_include_directories(gtest BEFORE PUBLIC ${hooks})
  set(GTEST_INCLUDE_DIR /usr/src/googletest/googletest/include CACHE PATH "GoogleTest headers")
  set(GTEST_LIBRARY GTest::gtest CACHE STRING "GoogleTest, built here")
  set(GTEST_MAIN_LIBRARY GTest::gtest_main CACHE STRING "GoogleTest's main, built here")
endfunction()

# Every executable and DLL of the build that is loaded into a process with
# lua-vormet.dll, found by what it links.
function(_tesmo_process_modules dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(modules "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" OR target STREQUAL "lua-vormet")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links AND ("lua-vormet" IN_LIST links OR "luaqin" IN_LIST links OR "tesmocpp" IN_LIST links))
      list(APPEND modules ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tesmo_process_modules(${sub} more)
    list(APPEND modules ${more})
  endforeach()
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

function(_tesmo_windows_finish)
  target_link_libraries(lua-vormet PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${LUAJIT_LIBRARY}>")
  target_link_options(lua-vormet PRIVATE ${TESMO_SHARED_EH_DEF})
  set_property(TARGET lua-vormet APPEND PROPERTY LINK_DEPENDS ${TESMO_SHARED_EH_DEF})
  # Consumers call the Lua API through the import table (LUA_API = dllimport).
  target_compile_definitions(lua-vormet INTERFACE LUA_BUILD_AS_DLL)
  # luaqin takes the Lua API from lua-vormet.dll too.
  target_link_libraries(luaqin PRIVATE lua-vormet)

  # The plug-in's other global symbols (its classes' members, the template
  # instances it builds in, its run-time type records) are exported as the
  # ELF and Mach-O builds export them, not only the three marked names. The
  # type records of the host's classes and of std::exception, which this
  # toolchain copies into every module that throws or casts them, stay with
  # their owners, as on the other builds.
  target_link_options(tesmocpp PRIVATE "LINKER:--export-all-symbols")
  foreach(class IN ITEMS 4Base 6Handle 16GeneralException St9exception)
    target_link_options(tesmocpp PRIVATE "LINKER:--exclude-symbols=_ZTI${class}" "LINKER:--exclude-symbols=_ZTS${class}")
  endforeach()

  _tesmo_shared_eh_options(shared_eh)
  _tesmo_process_modules(${CMAKE_SOURCE_DIR} modules)
  foreach(target IN LISTS modules)
    target_link_libraries(${target} PRIVATE lua-vormet)
    target_link_options(${target} PRIVATE ${shared_eh})
  endforeach()
  # Link maps show which archive members each module took in: the unwinder
  # (libgcc_eh.a(unwind-dw2*.o)) and eh_globals.o belong in lua-vormet alone.
  foreach(target IN LISTS modules ITEMS lua-vormet)
    target_link_options(${target} PRIVATE "LINKER:-Map,${CMAKE_BINARY_DIR}/maps/${target}.map")
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/maps)

  # The failure loops load the plug-in with dlopen and measure the heap with
  # mallinfo: POSIX only, so this build leaves them out.
  if(TARGET failure_loops)
    set_target_properties(failure_loops PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

_tesmo_wine_wrapper(wrapper)
set(CMAKE_CROSSCOMPILING_EMULATOR ${wrapper})
if(NOT DEFINED TESMO_TESTS OR TESMO_TESTS)
  _tesmo_googletest()
endif()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tesmo_windows_finish)
