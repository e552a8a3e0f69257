# SPDX-License-Identifier: MIT
# 32-bit x86 Linux on an x86-64 Debian machine: the multilib gcc with -m32 and
# the i386 multi-arch packages (scripts/deps-i386.sh installs them). The
# programs run here natively, so the test suite runs as it is.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# pkg-config reads the i386 .pc files only, so luajit resolves to libluajit-5.1:i386.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# No sysroot: headers and libraries come from the multi-arch paths of /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
