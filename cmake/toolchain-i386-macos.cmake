# SPDX-License-Identifier: MIT
# 32-bit x86 Mac OS X 10.6 and later. The preset builds the plug-in alone
# (TESMO_HOST off): the stand-in host does not build for this target.
#
# On a Mac with Apple's clang. The plug-in links the system's
# /usr/lib/libstdc++.6.dylib, so this needs an Xcode that still has i386 and
# libstdc++ (Xcode 9 and its MacOSX10.13 SDK are the last), LuaJIT's headers,
# and the host's lua-vormet.dylib and luaqin.dylib to link to:
#
#   cmake --preset macos -DCMAKE_OSX_SYSROOT=/path/to/MacOSX10.13.sdk \
#         -DLUAJIT_INCLUDE_DIR=/opt/luajit-i386/include/luajit-2.0 \
#         -DTESMO_HOST_LIBRARY_DIR=/path/to/the/host
#
# Elsewhere, with no SDK given (Debian's clang, no Mach-O linker for i386):
# the plug-in is compiled only, with the same flags, into bin/tesmocpp.o.
# glibc's C headers and libstdc++'s 32-bit C++ headers stand in for the SDK.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_OSX_ARCHITECTURES i386 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.6 CACHE STRING "")

# libc++ needs 10.7: the 10.6 C++ runtime is libstdc++.
set(CMAKE_CXX_FLAGS_INIT -stdlib=libstdc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libstdc++)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -stdlib=libstdc++)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -stdlib=libstdc++)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

if(NOT CMAKE_HOST_APPLE AND NOT CMAKE_OSX_SYSROOT)
  # Without -target, clang would ignore -arch and build ELF.
  set(CMAKE_C_COMPILER_TARGET i386-apple-macos10.6)
  set(CMAKE_CXX_COMPILER_TARGET i386-apple-macos10.6)
  # Nothing links here: the compiler checks make a static library.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_AR llvm-ar CACHE FILEPATH "")
  set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")

  execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE _tesmo_gcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[0-9]+" _tesmo_gcc "${_tesmo_gcc}")
  if(NOT _tesmo_gcc OR NOT EXISTS /usr/include/x86_64-linux-gnu/c++/${_tesmo_gcc}/32)
    message(FATAL_ERROR "The Mac OS X plug-in without an SDK needs libstdc++'s 32-bit headers: apt-get install g++-multilib")
  endif()
  execute_process(COMMAND clang -print-resource-dir OUTPUT_VARIABLE _tesmo_clang_resource
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The darwin target predefines __nonnull and its kin, which glibc uses for
  # its own ends; its off_t is 64-bit, which the mangled names of Handle show.
  set(_tesmo_sdk "-nostdlibinc -isystem ${_tesmo_clang_resource}/include -isystem /usr/include/x86_64-linux-gnu -isystem /usr/include -U__nonnull -U__nullable -U__null_unspecified -D_FILE_OFFSET_BITS=64")
  set(CMAKE_C_FLAGS_INIT "${_tesmo_sdk}")
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libstdc++ -nostdinc++ -isystem /usr/include/c++/${_tesmo_gcc} -isystem /usr/include/x86_64-linux-gnu/c++/${_tesmo_gcc}/32 ${_tesmo_sdk}")
endif()
