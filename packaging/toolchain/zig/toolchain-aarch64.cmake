# Builds for manylinux_2_28 on 64-bit ARM (glibc 2.28, aarch64) with zig's
# clang, on an x86_64 build machine: toolchain.cmake, with the aarch64
# compilers and arm64's library folders.
#
# CMAKE_SYSTEM_NAME stays unset for the reason toolchain.cmake gives, so
# CMake takes this for a native build: CMAKE_PREFIX_PATH must name the arm64
# sysroot's usr (../sysroot/build.sh) for find_library to find arm64's libGL
# and libX11 under lib/aarch64-linux-gnu, and Python's extension suffix must
# be given, as the running interpreter's is x86_64's.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/aarch64-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/aarch64-c++)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
