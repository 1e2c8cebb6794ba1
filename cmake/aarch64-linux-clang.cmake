# Toolchain for the host double and the test suite built for 64-bit Arm Linux with clang and
# lld, against Debian's arm64 cross libraries, run under qemu-user: the build in which the
# arm64 slice of 64/mac.xpl, the code Apple Silicon Macs run, is executed. (Debian's
# gcc-aarch64-linux-gnu would remove g++-multilib, which the i386 build needs; clang does not.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PB_ARM64_SYSROOT /usr/aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES clang clang-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=lld)
endforeach()

# Libraries and headers from the cross sysroot; programs (the Mac cross tools, python) from
# this machine.
set(CMAKE_FIND_ROOT_PATH ${PB_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PB_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PB_QEMU_AARCH64} -L ${PB_ARM64_SYSROOT})
