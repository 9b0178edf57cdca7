# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the libraries of Debian's arm64 packages,
# installed beside the host's through multiarch (scripts/setup.sh).
#
#   cmake -S . -B build/aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Tests run under qemu-user: ctest prefixes every test program with the
# emulator below. The emulator is the static one, so a library that a test
# preloads into the aarch64 program (LD_PRELOAD) is never offered to the
# emulator itself. It runs without a -L prefix: the arm64 packages put the
# loader and every library at the paths they have on the target, and one C
# library then serves the whole program (the cross compiler's sysroot copy,
# mixed in through a prefix, leaves threaded programs hanging).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TEE_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${TEE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TEE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TEE_CROSS_TRIPLE})

# The cross compiler's own sysroot, then the multiarch folders under /.
set(TEE_CROSS_SYSROOT /usr/${TEE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TEE_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never a library of the build machine's own architecture.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
     /usr/lib/x86_64-linux-gnu/cmake)

find_program(TEE_QEMU_AARCH64 NAMES qemu-aarch64-static)
if(TEE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TEE_QEMU_AARCH64})
endif()
