# Builds for manylinux_2_28 (glibc 2.28, x86_64) with zig's clang, which links
# against its own glibc 2.28 symbol lists instead of the build machine's glibc.
#
# zig's C++ standard library is LLVM's libc++, linked statically and kept out of
# the module's exports. vorla passes no C++ objects to other extension modules,
# and pybind11 keys its shared internals by compiler and standard library, so a
# module built here never shares them with modules built against libstdc++.
#
# CMAKE_SYSTEM_NAME stays unset: this is still a build for the host system, and
# setting it turns on cross-compiling, under which FindX11 and friends miss the
# host's headers and libraries.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "zig ranlib")
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
