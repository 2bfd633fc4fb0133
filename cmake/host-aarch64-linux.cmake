# Toolchain for the host tests on AArch64: clang for aarch64-linux-gnu over Debian's arm64
# cross libraries (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross), linked by lld, run
# under qemu-user. The simulated firmware then loads the AArch64 images as the x64 tests load
# the x64 ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(HOST_CLANG NAMES clang clang-14 REQUIRED)
find_program(HOST_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${HOST_CLANG})
set(CMAKE_CXX_COMPILER ${HOST_CLANGXX})
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)

set(AARCH64_LIBRARY_ROOT /usr/aarch64-linux-gnu)
find_program(QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L ${AARCH64_LIBRARY_ROOT})

# Libraries and headers from the arm64 root only; programs (python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${AARCH64_LIBRARY_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
