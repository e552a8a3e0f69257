# 32-bit x86 Mac OS X 10.6 and later, with Apple's clang. The plug-in links the
# system's /usr/lib/libstdc++.6.dylib, so this needs an Xcode that still has
# i386 and libstdc++ (Xcode 9 and its MacOSX10.13 SDK are the last), and an
# i386 LuaJIT dylib:
#
#   cmake --preset macos -DCMAKE_OSX_SYSROOT=/path/to/MacOSX10.13.sdk \
#         -DLUAJIT_INCLUDE_DIR=/opt/luajit-i386/include/luajit-2.0 \
#         -DLUAJIT_LIBRARY=/opt/luajit-i386/lib/libluajit-5.1.2.dylib
#
# (LuaJIT: make CC="clang -arch i386" MACOSX_DEPLOYMENT_TARGET=10.6.)
# lua-vormet re-exports that dylib, so the plug-in gets the Lua API from
# lua-vormet.dylib alone.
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
