# SPDX-License-Identifier: MIT
# TESMO_SANITIZE=address|undefined|thread instruments every target of the build: the
# runner, both host libraries, the plug-in and the tests. The plug-in is
# dlopen'd by an instrumented executable, so the sanitizer runtime is always
# loaded first; LuaJIT stays uninstrumented (Debian's build, with its own
# mmap-based allocator), which ASan and UBSan both accept.
#
# TESMO_FUZZ adds libFuzzer's coverage to every library on top of ASan and
# UBSan, so that the fuzz target sees the plug-in's branches through the
# dlopen'd library; it needs clang.

set(_tesmo_sanitize "${TESMO_SANITIZE}")
if(TESMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESMO_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  if(NOT _tesmo_sanitize STREQUAL "")
    message(FATAL_ERROR "TESMO_FUZZ brings its own sanitizers; leave TESMO_SANITIZE empty")
  endif()
  set(_tesmo_sanitize "fuzz")
endif()

# Symbols and frame pointers keep the reports readable.
set(_tesmo_sanitize_common -fno-omit-frame-pointer -g)

if(_tesmo_sanitize STREQUAL "address")
  add_compile_options(-fsanitize=address ${_tesmo_sanitize_common})
  add_link_options(-fsanitize=address)
elseif(_tesmo_sanitize STREQUAL "undefined")
  # GCC leaves float-to-int overflow out of "undefined"; the configuration
  # reader converts arbitrary script numbers, so it is asked for by name.
  add_compile_options(-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all
                      ${_tesmo_sanitize_common})
  add_link_options(-fsanitize=undefined,float-cast-overflow)
elseif(_tesmo_sanitize STREQUAL "thread")
  # raw2png's engine runs the plug-in on worker threads, each in a Lua state
  # of its own; LuaJIT stays uninstrumented, which TSan accepts as long as no
  # Lua state is shared between threads.
  add_compile_options(-fsanitize=thread ${_tesmo_sanitize_common})
  add_link_options(-fsanitize=thread)
elseif(_tesmo_sanitize STREQUAL "fuzz")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow ${_tesmo_sanitize_common})
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(NOT _tesmo_sanitize STREQUAL "")
  message(FATAL_ERROR "TESMO_SANITIZE must be address, undefined, thread or empty")
endif()
