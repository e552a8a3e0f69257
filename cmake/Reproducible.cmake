# SPDX-License-Identifier: MIT
# TESMO_REPRODUCIBLE=ON (scripts/release.sh sets it): the binaries depend on
# the sources and the toolchain alone, not on the folders they were built in
# nor on the time. The source and build folders are mapped to fixed names
# wherever the compiler records a path (debug information, __FILE__), and the
# Windows linker writes no link time into the modules' headers (with
# SOURCE_DATE_EPOCH set, as the release sets it, the linker writes that time
# instead, and the compiler uses it for __DATE__ and __TIME__).
option(TESMO_REPRODUCIBLE "Build binaries that do not depend on their build folder or time" OFF)
if(TESMO_REPRODUCIBLE)
  # The build folder may lie inside the source folder: the longer prefix goes last, and wins.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=tesmocpp/ -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
  if(WIN32)
    add_link_options(LINKER:--no-insert-timestamp)
  endif()
endif()
