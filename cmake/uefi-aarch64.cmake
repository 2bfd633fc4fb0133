# Toolchain for freestanding PE32+ AArch64 UEFI images (Machine 0xAA64): clang emits COFF
# objects for the Windows-on-ARM target, lld-link writes the image. No C or C++ runtime is
# linked. AArch64 code addresses by PC-relative pairs, so the images' base relocations hold
# only absolute pointers (the records' function tables).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(UEFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${UEFI_CLANGXX})
set(CMAKE_LINKER ${UEFI_LLD_LINK})

# The per-architecture folders (platform/aarch64/, services/aarch64/) and the INFs'
# [Binaries.AARCH64] section.
set(UEFI_ARCH aarch64)
set(UEFI_INF_ARCH AARCH64)
set(UEFI_LINK_MACHINE arm64)

# long is 32 bits on this target; the firmware's natural width is 64 bits (UINTN). The
# AArch64 UEFI convention is the procedure-call standard itself: no red zone to turn off.
set(CMAKE_CXX_FLAGS_INIT
    "--target=aarch64-unknown-windows -ffreestanding -fno-stack-protector \
-mno-stack-arg-probe -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-unwind-tables \
-fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections")

set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_EXECUTABLE_SUFFIX ".efi")

# General registers only, as on x64: the UEFI specification has AArch64 firmware enable
# FP/SIMD (AAVMF and U-Boot do), but code that never touches a vector register leaves no
# secret in one. The SHA-256 instructions' file (services/aarch64/cpu_sha256.cpp) is compiled
# apart with these options instead: clang's <arm_neon.h> wants the whole file built for them,
# and its routines run only after CpuSha256Usable has asked the processor and the firmware.
set(UEFI_CPU_OPTIONS -mgeneral-regs-only)
set(UEFI_CPU_SHA256_OPTIONS -march=armv8-a+sha2)
