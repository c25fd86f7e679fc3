# Builds for the wheels' glibc floor (VORLA_GLIBC, manylinux_2_28) with zig's
# clang, which links against its own symbol lists of that glibc instead of the
# build machine's glibc, for the
# machine whose GNU triplet VORLA_ZIG_TARGET holds (packaging/architectures;
# toolchain_env in packaging/architecture.sh sets it, and VORLA_SYSROOT for another
# machine than the build machine).
#
# zig's C++ standard library is LLVM's libc++, linked statically and kept out of
# the module's exports. vorla passes no C++ objects to other extension modules,
# and pybind11 keys its shared internals by compiler and standard library, so a
# module built here never shares them with modules built against libstdc++.
#
# CMAKE_SYSTEM_NAME stays unset: this is still a build for the host system, and
# setting it turns on cross-compiling, under which FindX11 and friends miss the
# host's headers and libraries. So for another machine CMake takes this for a
# native build: CMAKE_PREFIX_PATH must name its sysroot's usr
# (../sysroot/build.sh) for find_library to find its libGL and libX11 under
# lib/TRIPLET, and Python's extension suffix must be given, as the running
# interpreter's is the build machine's.
if(NOT DEFINED ENV{VORLA_ZIG_TARGET})
    message(FATAL_ERROR "packaging/toolchain/zig/toolchain.cmake builds for the machine VORLA_ZIG_TARGET names, "
                        "and it is not set: toolchain_env in packaging/architecture.sh sets it")
endif()
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "zig ranlib")
# The builds strip nothing: auditwheel strips every ELF file of a wheel once,
# on the build machine, with ./strip (scripts/wheel), the wheels built in the
# sid build root too. Left to itself CMake takes whichever strip PATH holds,
# and pybind11 runs it on the module: GNU strip fails on another machine's file.
set(CMAKE_STRIP "" CACHE FILEPATH "none: auditwheel strips with packaging/toolchain/zig/strip")
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{VORLA_ZIG_TARGET}")
set(CMAKE_LIBRARY_ARCHITECTURE $ENV{VORLA_ZIG_TARGET})
